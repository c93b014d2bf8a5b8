#include "driver/tcp_bus.h"

#include <algorithm>
#include <cstring>

#include "driver/bus_list.h"
#include "driver/bus_reaper.h"
#include "driver/bus_seams.h"
#include "driver/debug_log.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/object_manager.h"

namespace {

constexpr ULONG kBusTag = kernel::poolTag("TBus");
constexpr KPRIORITY kBusThreadPriority = 31;

struct BusThread {
  PKSTART_ROUTINE routine;
  const char* creationFailure;
};

void raisePriority() {
  KeSetPriorityThread(KeGetCurrentThread(), kBusThreadPriority);
}

}  // namespace

NTSTATUS TcpBus::create(const IpPort& server, const UCHAR mac[kMacLength], const char* name, ULONG nameLength,
                        ULONG announceValue) {
  TcpBus* bus = new (NonPagedPool, kBusTag) TcpBus(server.ip, mac, name, nameLength, announceValue);
  if (bus == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Nothing runs yet, so a bus that cannot get going is destroyed here, the same way as a reaped one.
  if (!bus->takeFirstSession() || !BusReaper::admit()) {
    delete bus;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Held until the threads are started, so that a main thread that ends at once cannot destroy the bus
  // under our feet.
  bus->incRef("TcpBus::create", __LINE__);
  linkBus(bus);
  const NTSTATUS status = bus->startThreads();
  bus->decRef("TcpBus::create", __LINE__);
  return status;
}

TcpBus::TcpBus(ULONG serverIp, const UCHAR mac[kMacLength], const char* name, ULONG nameLength,
               ULONG announceValue)
    : TCPTunnel(serverIp), announceValue_(announceValue) {
  KeInitializeEvent(&stopEvent_, NotificationEvent, FALSE_B);
  KeInitializeEvent(&workEvent_, NotificationEvent, FALSE_B);
  KeInitializeEvent(&hostCmdEvent_, NotificationEvent, FALSE_B);
  KeInitializeEvent(&controlWorkEvent_, SynchronizationEvent, FALSE_B);
  KeInitializeEvent(&specialEvent_, NotificationEvent, FALSE_B);
  KeInitializeEvent(&isocWorkEvent_, NotificationEvent, FALSE_B);
  KeInitializeMutex(&showMutex_, 0);
  std::memcpy(mac_, mac, kMacLength);
  nameLength_ = std::min(nameLength, kNameCapacity - 1);
  if (nameLength_ != 0) std::memcpy(name_, name, nameLength_);
}

TcpBus::~TcpBus() {
  printd("Tcpbus %08X dtor", serverIp());
  printd("Tcpbus dtor:wait thread");
  for (PKTHREAD& thread : threads_) {
    if (thread == nullptr) continue;
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE_B, nullptr);
    ObDereferenceObject(thread);
    thread = nullptr;
  }
  // A bus that never ran its special-command thread (one built by a test without threads) may still
  // hold finished requests; a bus that never ran deleteBus still holds its devices.
  runSpecialCommands(true);
  _cleanupUnsentIRPList();
  _cleanupDevices();
  if (!busSeams().deleteServerRecord(key())) printd("Tcpbus dtor: assert! no ipRecord");
  printd("Tcpbus dtor:fin");
  // The session goes with TCPTunnel.
}

NTSTATUS TcpBus::startThreads() {
  static constexpr BusThread kThreads[kThreadCount] = {
      {&_tcpBusMainThreadProc, "create thread:_tcpBusMainThreadProc error"},
      {&_ThreadIrpSenderProc, "create thread:_ThreadIrpSenderProc error"},
      {&_usbSoftwareThreadAckSenderProc, "create thread:_usbSoftwareThreadAckSenderProc error"},
      {&_ThreadSendIsocWriteDataProc, "create thread:_ThreadSendIsocWriteDataProc error"},
      {&_isocIrpCompleteThreadProc, "create thread:_isocIrpCompleteThreadProc error"},
      {&_specialCommandThreadProc, "create thread:_specialCommandThreadProc error"},
  };
  for (size_t i = 0; i < kThreadCount; ++i) {
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           kThreads[i].routine, this);
    if (NT_SUCCESS(status)) {
      PVOID object = nullptr;
      status =
          ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
      ZwClose(handle);
      threads_[i] = static_cast<PKTHREAD>(object);
    }
    if (NT_SUCCESS(status)) continue;
    printd("%s", kThreads[i].creationFailure);
    // A bus without one of its threads cannot work. With the main thread running, stopping makes it end
    // the bus as usual; without it, the bus is ended here in its place.
    if (i == 0) {
      deleteBus();
    } else {
      requestStop();
    }
    return status;
  }
  return STATUS_SUCCESS;
}

LONG TcpBus::incRef(const char*, int) {
  return InterlockedIncrement(&refCount_);
}

LONG TcpBus::decRef(const char* caller, int line) {
  const LONG count = InterlockedDecrement(&refCount_);
  if (count == 0) {
    BusReaper::handOver(this);  // from here on the bus may be gone
  } else if (count < 0) {
    printd("TcpBus %p: reference count %d after decRef by %s:%d", static_cast<void*>(this), count, caller,
           line);
  }
  return count;
}

void TcpBus::disconnectSession() {
  requestStop();
}

void TcpBus::deleteBus() {
  InterlockedExchange(&tunnelUp_, 0);
  KeSetEvent(&stopEvent_, 0, FALSE_B);
  requestStop();
  if (!unlinkBus(this)) printd("ERROR! bus not found in list");
  _cleanupUnsentIRPList();
  _cleanupAllDeviceQueues();
  _cleanupDevices();
  decRef("TcpBus::deleteBus", __LINE__);
}

// ---------------------------------------------------------------------------------------------------
// Send serialisation
//
// The send lock is the send mutex alone: with the sender clearing its work event only under the
// unsent-list lock, a busy flag and idle event beside the mutex would guard nothing and could lose a wake-up.

void TcpBus::acquireSendLock() {
  KeWaitForSingleObject(&sendMutex_, Executive, KernelMode, FALSE_B, nullptr);
}

bool TcpBus::tryAcquireSendLock() {
  LARGE_INTEGER now;
  now.QuadPart = 0;
  return KeWaitForSingleObject(&sendMutex_, Executive, KernelMode, FALSE_B, &now) == STATUS_SUCCESS;
}

// Before it lets go, the holder writes what writers that found the lock taken left on their lists (see
// markUnwritten); their requests complete after the mutex is released, as a single writer's do. A mark
// set after the last look belongs to a writer whose try came after the release (and wins the lock), or
// to one that saw the lock still held: this thread looks again after the release and takes the lock
// back for it when nobody else has.
void TcpBus::releaseSendLock() {
  for (int round = 0;; ++round) {
    Gather gather;
    writeUnwrittenLocked(gather);
    KeReleaseMutex(&sendMutex_, FALSE_B);
    finishGather(gather);
    if (unwrittenSummary_.load() == 0) return;
    if (round + 1 == kMaxGatherRounds) {
      // Enough written for others: the IRP sender thread takes over.
      KeSetEvent(&workEvent_, 0, FALSE_B);
      return;
    }
    if (!tryAcquireSendLock()) return;
  }
}

// ---------------------------------------------------------------------------------------------------
// Receive loop

void TcpBus::dispatchFunc() {
  receiveThread_ = KeGetCurrentThread();
  for (;;) {
    UCHAR op;
    if (!fillBuf(&op, 1)) {
      printd("dispatchThread: recv op error");
      return;
    }
    if (op >= wire::kTransferFlag) {
      wire::CallbackSource source(
          [this](uint8_t* dst, size_t n) { return n <= MAXLONG && fillBuf(dst, static_cast<ULONG>(n)); });
      wire::CompletionHeader header;
      if (const wire::WireStatus status =
              wire::decodeCompletionHeader(op, source, agreed(wire::TUNNEL_OPTION_STREAMS), header);
          !status) {
        // The decoder names the field the stream ended in: `funcEP`, or `streamID` with its reserved bytes.
        const bool inFuncEP = status.detail.find("funcEP") != std::string::npos;
        printd("dispatchThread: recv %s error", inFuncEP ? "funcEP" : "streamID");
        return;
      }
      if (!busSeams().handleTransferCompletion(*this, header)) return;
      continue;
    }
    switch (op) {
      case wire::USB_IN_KEEP_ALIVE:
        break;
      case wire::USB_IN_SPECIAL_EVENT:
        if (!skipBytes(wire::kSpecialEventSize)) return;
        break;
      default:
        if (!wire::serverMessageFixedSize(op)) {
          // The length of an undefined message is unknown: its bytes cannot be told from the next
          // message's, so the stream is lost.
          printd("Dispatch OP error, op = 0x%02X!", op);
          return;
        }
        if (!busSeams().handleServerMessage(*this, op)) return;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Threads

void TcpBus::_tcpBusMainThreadProc(PVOID context) {
  raisePriority();
  static_cast<TcpBus*>(context)->start();
}

void TcpBus::_ThreadIrpSenderProc(PVOID context) {
  raisePriority();
  static_cast<TcpBus*>(context)->_sendIrpThreadProc();
}

void TcpBus::_usbSoftwareThreadAckSenderProc(PVOID context) {
  raisePriority();
  static_cast<TcpBus*>(context)->_sendAckThreadProc();
}

void TcpBus::_ThreadSendIsocWriteDataProc(PVOID context) {
  raisePriority();
  static_cast<TcpBus*>(context)->_sendIsocWriteDataThreadProc();
}

void TcpBus::_isocIrpCompleteThreadProc(PVOID context) {
  raisePriority();
  static_cast<TcpBus*>(context)->_isocIrpCompleteThread();
}

void TcpBus::_specialCommandThreadProc(PVOID context) {
  raisePriority();
  static_cast<TcpBus*>(context)->_specialCommandThread();
}

void TcpBus::_sendAckThreadProc() {
  // Keep-alives belong to the message stream: none before the handshake is complete, and the first
  // one 3 s after it.
  PVOID events[2] = {&stopEvent_, &tunnelUpEvent_};
  if (KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE_B, nullptr, nullptr) !=
      STATUS_WAIT_0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -3 * 10'000'000LL;
    PVOID work[2] = {&stopEvent_, &controlWorkEvent_};
    for (;;) {
      const NTSTATUS status =
          KeWaitForMultipleObjects(2, work, WaitAny, Executive, KernelMode, FALSE_B, &interval, nullptr);
      if (status == STATUS_WAIT_0) break;
      if (status == STATUS_WAIT_1) {
        sendUnwantedReleases();
      } else {
        sendKeepAlive();
        sendUnwantedReleases();  // any a lack of memory held back
      }
    }
  }
  printd("_sendAckThreadProc exit");
}

// _sendIsocWriteDataThreadProc and _isocIrpCompleteThread are in isochronous.cpp,
// _specialCommandThread in special_commands.cpp.
