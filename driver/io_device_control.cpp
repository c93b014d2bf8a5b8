#include "driver/io_device_control.h"

#include <algorithm>
#include <cstring>

#include "driver/bus_list.h"
#include "driver/client_table.h"
#include "driver/control_records.h"
#include "driver/debug_log.h"
#include "driver/driver_events.h"
#include "driver/local_id.h"
#include "driver/server_records.h"
#include "driver/tcp_bus.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/kernel_registry.h"
#include "platform/kernel/kernel_time.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/ucx_controller.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdf_request.h"

namespace {

using namespace control;

// Requests being handled; one at a time, except client exit and abort-all.
KSPIN_LOCK uiActiveNumLock = 0;
LONG uiActiveNum = 0;                           // under uiActiveNumLock
constexpr LONGLONG kActiveWaitStep = -200'000;  // 20 ms, relative

// The computer name is read by the first request after load. The flag and the read sit under one
// mutex, so that no request sets the identifier before the name is in place and overwrites it.
volatile LONG computerNamePending = 1;
KMUTEX& localIdMutex() {
  static KMUTEX* mutex = [] {
    static KMUTEX storage;
    KeInitializeMutex(&storage, 0);
    return &storage;
  }();
  return *mutex;
}

class LocalIdGuard {
 public:
  LocalIdGuard() { KeWaitForSingleObject(&localIdMutex(), Executive, KernelMode, FALSE_B, nullptr); }
  ~LocalIdGuard() { KeReleaseMutex(&localIdMutex(), FALSE_B); }
  LocalIdGuard(const LocalIdGuard&) = delete;
  LocalIdGuard& operator=(const LocalIdGuard&) = delete;
};

constexpr char16_t kComputerNamePath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
constexpr size_t kComputerNameBlock = 16 + 2 * 256;  // partial information of a name of 255 characters

ULONG le32(const UCHAR* at) {
  return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
         static_cast<ULONG>(at[3]) << 24;
}
void putLe32(UCHAR* at, ULONG value) {
  at[0] = static_cast<UCHAR>(value);
  at[1] = static_cast<UCHAR>(value >> 8);
  at[2] = static_cast<UCHAR>(value >> 16);
  at[3] = static_cast<UCHAR>(value >> 24);
}
ULONG ipOf(const UCHAR* at) {
  ULONG ip;
  std::memcpy(&ip, at, sizeof ip);  // kept in network order
  return ip;
}

}  // namespace

void enterControlTurn() {
  int waits = 0;
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&uiActiveNumLock, &irql);
    const LONG active = uiActiveNum;
    if (active <= 0) {
      ++uiActiveNum;
      KeReleaseSpinLock(&uiActiveNumLock, irql);
      return;
    }
    KeReleaseSpinLock(&uiActiveNumLock, irql);
    ++waits;
    printd("wait cnt:%d uiActiveNum:%d", waits, static_cast<int>(active));
    LARGE_INTEGER interval;
    interval.QuadPart = kActiveWaitStep;
    KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
  }
}

void leaveControlTurn() {
  KIRQL irql;
  KeAcquireSpinLock(&uiActiveNumLock, &irql);
  --uiActiveNum;
  KeReleaseSpinLock(&uiActiveNumLock, irql);
}

namespace {

// The outcome of one handled request.
struct Result {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG bytes = 0;
};

// The request's one system buffer (input followed by zeros, max(in, out) bytes) or null when both
// lengths are zero.
UCHAR* systemBuffer(WDFREQUEST request, size_t inLength, size_t outLength) {
  PVOID buffer = nullptr;
  NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
  if (inLength > 0) {
    status = WdfRequestRetrieveInputBuffer(request, 0, &buffer, nullptr);
  } else if (outLength > 0) {
    status = WdfRequestRetrieveOutputBuffer(request, 0, &buffer, nullptr);
  }
  return NT_SUCCESS(status) ? static_cast<UCHAR*>(buffer) : nullptr;
}

// A bus found by address, with its reference given back when the holder goes.
class BusRef {
 public:
  explicit BusRef(ULONG serverIp) : bus_(getBusByIp(serverIp)) {}
  ~BusRef() {
    if (bus_ != nullptr) bus_->decRef("mbusHandleDeviceControl", __LINE__);
  }
  BusRef(const BusRef&) = delete;
  BusRef& operator=(const BusRef&) = delete;
  TcpBus* operator->() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }

 private:
  TcpBus* bus_;
};

// A device operation's result: 1 success; a negative value is the completion status itself.
NTSTATUS deviceResultStatus(LONG result, const char* failureFormat) {
  if (result == 1) return STATUS_SUCCESS;
  printd(failureFormat, static_cast<ULONG>(result));
  return result < 0 ? static_cast<NTSTATUS>(result) : STATUS_UNSUCCESSFUL;
}

Result setLocalId(const UCHAR* in, size_t inLength) {
  if (inLength < 1) return {STATUS_INVALID_BUFFER_SIZE};
  const size_t length = std::min<size_t>(in[0], kLocalIdMaximum);
  if (inLength < length + 1) return {STATUS_INVALID_BUFFER_SIZE};
  const LocalIdGuard guard;
  setLocalID(in + 1, static_cast<ULONG>(length));
  return {};
}

Result getVersion(UCHAR* out, size_t outLength) {
  if (outLength < 4) return {STATUS_INVALID_BUFFER_SIZE};
  putLe32(out, kVersionRecordSize);
  if (outLength < kVersionRecordSize) return {STATUS_SUCCESS, 4};
  out[4] = kVersionMajor;
  out[5] = kVersionMinor;
  out[6] = kVersionBuild;
  return {STATUS_SUCCESS, kVersionRecordSize};
}

Result addWanServer(const UCHAR* in, size_t inLength) {
  if (inLength < kServerIpRequestSize) return {STATUS_INVALID_BUFFER_SIZE};
  const ULONG serverIp = ipOf(in);
  bool exists = false;
  bool inserted = false;
  {
    KIRQL irql;
    KeAcquireSpinLock(&gServerRecordLock, &irql);
    if (findIpRecord(serverRecordKey(serverIp)) != nullptr) {
      exists = true;
    } else if (ipRecord* record = insertIP2Table(serverRecordKey(serverIp)); record != nullptr) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      record->firstSeenTime = now.QuadPart;
      record->location = kLocationWideArea;
      std::memcpy(record->name, kWanServerName, sizeof kWanServerName);
      record->nameLen = sizeof kWanServerName;
      inserted = true;
    }
    KeReleaseSpinLock(&gServerRecordLock, irql);
  }
  if (exists) {
    printd("ADD wan server ip %08X already exist.", serverIp);
    return {};
  }
  printd("ADD wan server :create bus %08X .", serverIp);
  if (!inserted) {
    printd("%s %d error", "mbusHandleDeviceControl", __LINE__);
    return {};
  }
  if (const BusRef bus(serverIp); bus) {
    printd("ADD wan server : bus exist");
  } else {
    const UCHAR noMac[kServerMacLength] = {};
    // Logs "Malloc new tcpbus error" and drops the record when the bus cannot be had.
    createBusIfAbsent(serverIp, noMac, kWanServerName, sizeof kWanServerName, kWanServerAnnounceValue);
  }
  postBusListChanged();
  return {};
}

Result delWanServer(const UCHAR* in, size_t inLength) {
  if (inLength < kServerIpRequestSize) return {STATUS_INVALID_BUFFER_SIZE};
  const BusRef bus(ipOf(in));
  if (!bus) {
    printd("DEL wan server : bus not exist");
    return {};
  }
  bus->disconnectSession();
  postBusListChanged();
  return {};
}

Result getDeviceList(UCHAR* buffer, size_t inLength, size_t outLength) {
  if (inLength < kServerIpRequestSize || outLength < 4) return {STATUS_INVALID_BUFFER_SIZE};
  const ULONG serverIp = ipOf(buffer);
  const BusRef bus(serverIp);
  if (!bus) {
    printd("USBUS_GET_DEVICE_LIST_CODE: no bus, ip:%08X buf:%p", serverIp, static_cast<void*>(buffer));
    return {STATUS_INVALID_BUFFER_SIZE};
  }
  Result result;
  result.status = bus->_handleGetDeviceListRequest(buffer, static_cast<ULONG>(outLength), &result.bytes);
  result.bytes = std::min<ULONG>(result.bytes, static_cast<ULONG>(outLength));
  return result;
}

Result claimDevice(const UCHAR* in, size_t inLength) {
  if (inLength < kDeviceRequestSize) return {STATUS_INVALID_BUFFER_SIZE};
  const ULONG serverIp = ipOf(in);
  const BusRef bus(serverIp);
  if (!bus) {
    printd("USBUS_CLAIM_DEVICE_CODE no bus, targetIp:%08X", serverIp);
    return {STATUS_INVALID_BUFFER_SIZE};
  }
  return {
      deviceResultStatus(bus->_claimOccupiedDevice(in[kDevNoOffset]), "USBUS_CLAIM_DEVICE_CODE status=%08X")};
}

Result releaseDevice(const UCHAR* in, size_t inLength) {
  if (inLength < kDeviceRequestSize) return {STATUS_INVALID_BUFFER_SIZE};
  const BusRef bus(ipOf(in));
  if (!bus) {
    printd("USBUS_RELEASE_DEVICE_CODE no bus");
    return {STATUS_INVALID_BUFFER_SIZE};
  }
  return {deviceResultStatus(bus->_releaseDevice(in[kDevNoOffset]), "USBUS_RELEASE_DEVICE_CODE status=%08X")};
}

// Time and type of a lock or unlock as the input's length allows: both from 10 bytes on (a longer
// record keeps the fields where they are), the time alone from 9 bytes, neither below.
void lockFields(const UCHAR* in, size_t inLength, ULONG* time, UCHAR* type) {
  *time = 0;
  *type = kDefaultLockType;
  if (inLength >= kLockWithTimeSize) *time = le32(in + kLockTimeOffset);
  if (inLength >= kLockDeviceRequestSize) *type = in[kLockTypeOffset];
}

Result lockDevice(const UCHAR* in, size_t inLength) {
  printd("USBUS_IOCTL_LOCK_DEVICE called");
  if (inLength < kDeviceRequestSize) return {STATUS_INVALID_BUFFER_SIZE};
  const ULONG serverIp = ipOf(in);
  const BusRef bus(serverIp);
  if (!bus) {
    printd("USBUS_LOCK_DEVICE no bus, ip:%08X", serverIp);
    return {STATUS_INVALID_BUFFER_SIZE};
  }
  ULONG time;
  UCHAR type;
  lockFields(in, inLength, &time, &type);
  const LONG result = bus->_lockDevice(in[kDevNoOffset], time, type) ? 1 : 0;
  return {deviceResultStatus(result, "USBUS_LOCK_DEVICE status=%08X")};
}

Result unlockDevice(const UCHAR* in, size_t inLength) {
  if (inLength < kDeviceRequestSize) {
    printd("USBUS_UNLOCK_DEVICE err: inBuf too small");
    return {STATUS_INVALID_BUFFER_SIZE};
  }
  const BusRef bus(ipOf(in));
  if (!bus) {
    printd("USBUS_UNLOCK_DEVICE no bus");
    return {STATUS_INVALID_BUFFER_SIZE};
  }
  ULONG time;
  UCHAR type;
  lockFields(in, inLength, &time, &type);
  const LONG result = bus->_unlockDevice(in[kDevNoOffset], time, type) ? 1 : 0;
  return {deviceResultStatus(result, "USBUS_UNLOCK_DEVICE status=%08X")};
}

Result requestToUse(const UCHAR* in, size_t inLength) {
  if (inLength < kRequestToUseMinimumSize) return {STATUS_INVALID_BUFFER_SIZE};
  const UCHAR cmd = in[kRequestToUseCmdOffset];
  if (cmd == kRequestToUseCmdRemote && inLength < kRequestToUseSize) return {STATUS_INVALID_BUFFER_SIZE};
  if (cmd == kRequestToUseCmdSeveral && inLength < kRequestToUseWithDevicesSize)
    return {STATUS_INVALID_BUFFER_SIZE};
  const BusRef bus(ipOf(in));
  if (!bus) return {STATUS_INVALID_BUFFER_SIZE};
  const UCHAR devNO = in[kDevNoOffset];
  const ULONG remoteIp = cmd == kRequestToUseCmdRemote ? ipOf(in + kRequestToUseRemoteIpOffset) : 0;
  const bool sent =
      cmd == kRequestToUseCmdSeveral
          ? bus->_requestToUseMutipleDevice(cmd, devNO, remoteIp, in + kRequestToUseDevicesOffset)
          : bus->_requestToUseDevice(cmd, devNO, remoteIp);
  return {sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL};
}

// Handles a code of the serialised kind; false when the code is not one of them.
bool handleSerialised(WDFREQUEST request, UCHAR* buffer, size_t inLength, size_t outLength, ULONG code,
                      Result* result) {
  switch (code) {
    case USBUS_GET_BUS_LIST_CODE:
      if (outLength < 4) {
        *result = {STATUS_INVALID_BUFFER_SIZE};
      } else {
        *result = {STATUS_SUCCESS, _handleGetBusListRequest(buffer, outLength)};
      }
      return true;
    case USBUS_RESERVED_801_CODE:
    case USBUS_RESERVED_804_CODE:
    case USBUS_RESERVED_805_CODE:
    case USBUS_RESERVED_80F_CODE:
    case USBUS_RESERVED_8F0_CODE:
      *result = {};
      return true;
    case USBUS_RESERVED_802_CODE:
      *result = {STATUS_INVALID_BUFFER_SIZE};
      return true;
    case USBUS_SET_LOCAL_ID_CODE:
      *result = setLocalId(buffer, inLength);
      return true;
    case USBUS_UDP_PACKET_CODE:
      *result = {handleUdpPacket(buffer, inLength)};
      return true;
    case USBUS_GET_VERSION_CODE:
      *result = getVersion(buffer, outLength);
      return true;
    case USBUS_ADD_WAN_SERVER_CODE:
      *result = addWanServer(buffer, inLength);
      return true;
    case USBUS_DEL_WAN_SERVER_CODE:
      *result = delWanServer(buffer, inLength);
      return true;
    case USBUS_GET_DEVICE_LIST_CODE:
      *result = getDeviceList(buffer, inLength, outLength);
      return true;
    case USBUS_CLAIM_DEVICE_CODE:
    case USBUS_CLAIM_DEVICE2_CODE:
      *result = claimDevice(buffer, inLength);
      return true;
    case USBUS_RELEASE_DEVICE_CODE:
      *result = releaseDevice(buffer, inLength);
      return true;
    case USBUS_IOCTL_LOCK_DEVICE:
      *result = lockDevice(buffer, inLength);
      return true;
    case USBUS_UNLOCK_DEVICE:
      *result = unlockDevice(buffer, inLength);
      return true;
    case USBUS_REQUEST_TO_USE_DEVICE_CODE:
      *result = requestToUse(buffer, inLength);
      return true;
    default:
      (void)request;
      return false;
  }
}

void readComputerNameOnce() {
  const LocalIdGuard guard;
  if (InterlockedExchange(&computerNamePending, 0) == 0) return;
  _getComputerNameAndSetLocalID();
}

}  // namespace

bool _getComputerNameAndSetLocalID() {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kComputerNamePath);
  HANDLE key = nullptr;
  UCHAR block[kComputerNameBlock];
  ULONG resultLength = 0;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &path);
  if (NT_SUCCESS(status)) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"ComputerName");
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, block, sizeof block, &resultLength);
    ZwClose(key);
  }
  KEY_VALUE_PARTIAL_INFORMATION info{};
  if (NT_SUCCESS(status)) std::memcpy(&info, block, sizeof info);
  constexpr size_t kDataOffset = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  if (!NT_SUCCESS(status) || (info.Type != REG_SZ && info.Type != REG_EXPAND_SZ) ||
      info.DataLength > sizeof block - kDataOffset) {
    printd("_getComputerNameAndSetLocalID failed");
    return false;
  }
  // The ANSI text: ASCII characters as they are, anything else as '?', up to the first terminator.
  UCHAR text[kLocalIDCapacity] = {};
  ULONG length = 0;
  const size_t units = info.DataLength / 2;
  for (size_t i = 0; i < units && length < kLocalIDCapacity - 1; ++i) {
    const UCHAR* at = block + kDataOffset + 2 * i;
    const auto unit = static_cast<char16_t>(at[0] | at[1] << 8);
    if (unit == 0) break;
    if (unit >= 0xDC00 && unit < 0xE000) continue;  // the second half of a pair already gave its '?'
    text[length++] = unit < 0x80 ? static_cast<UCHAR>(unit) : '?';
  }
  setLocalID(text, length);
  return true;
}

void armComputerNameRead() {
  const LocalIdGuard guard;
  InterlockedExchange(&computerNamePending, 1);
}

bool mbusHandleDeviceControl(WDFQUEUE, WDFREQUEST request, size_t outputBufferLength,
                             size_t inputBufferLength, ULONG ioControlCode) {
  readComputerNameOnce();
  UCHAR* buffer = systemBuffer(request, inputBufferLength, outputBufferLength);
  // The transport guarantees a buffer for any non-zero length; treat its absence as no bytes at all.
  if (buffer == nullptr) inputBufferLength = outputBufferLength = 0;

  // These stop the buses before they wait for their turn (client_table.h).
  if (ioControlCode == USBUS_CLIENT_EXIT_CODE || ioControlCode == IOCTL_ABORT_ALL) {
    if (ioControlCode == USBUS_CLIENT_EXIT_CODE) {
      handleClientExit(WdfRequestGetRequestorProcessId(request));
    } else {
      handleAbortAll();
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    return true;
  }

  enterControlTurn();
  Result result;
  const bool handled =
      handleSerialised(request, buffer, inputBufferLength, outputBufferLength, ioControlCode, &result);
  leaveControlTurn();
  if (!handled) {
    printd("Mbus fdo dc: DeviceControl not handled, IoControlCode = 0x%08X", ioControlCode);
    return false;
  }
  WdfRequestCompleteWithInformation(request, result.status, result.bytes);
  return true;
}

void IoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode) {
  if (UcxIoDeviceControl(WdfIoQueueGetDevice(queue), request, outputBufferLength, inputBufferLength,
                         ioControlCode)) {
    printd("IoDeviceControl: %08X handled by UcxIoDeviceControl", ioControlCode);
    return;
  }
  if (mbusHandleDeviceControl(queue, request, outputBufferLength, inputBufferLength, ioControlCode)) return;
  printd(
      "IoDeviceControl : Queue 0x%p, Request 0x%p OutputBufferLength %d InputBufferLength %d IoControlCode "
      "%d",
      static_cast<void*>(queue), static_cast<void*>(request), static_cast<int>(outputBufferLength),
      static_cast<int>(inputBufferLength), static_cast<int>(ioControlCode));
  WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}
