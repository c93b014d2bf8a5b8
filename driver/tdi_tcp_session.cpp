#include "driver/tdi_tcp_session.h"

#include "driver/debug_log.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/ws2def.h"

namespace {

constexpr LONG kNotConnected = static_cast<LONG>(0xFFFFFFFF);
constexpr LONG kShortReceive = -2;
constexpr LONGLONG kTicksPerMillisecond = 10'000;

const WSK_PROVIDER_CONNECTION_DISPATCH* connectionDispatch(const WSK_SOCKET* socket) {
  return static_cast<const WSK_PROVIDER_CONNECTION_DISPATCH*>(socket->Dispatch);
}

}  // namespace

TdiTCPSession::TdiTCPSession() {
  KeInitializeMutex(&stateMutex_, 0);
  KeInitializeSpinLock(&callLock_);
  KeInitializeEvent(&providerLeft_, NotificationEvent, 0);
  clientDispatch_.Version = MAKE_WSK_VERSION(1, 0);
  clientNpi_.ClientContext = nullptr;
  clientNpi_.Dispatch = &clientDispatch_;
  NTSTATUS status = WskRegister(&clientNpi_, &registration_);
  if (!NT_SUCCESS(status)) {
    printd("WskRegister err:%08X", static_cast<unsigned>(status));
    return;
  }
  registered_ = 1;
  status = WskCaptureProviderNPI(&registration_, WSK_INFINITE_WAIT, &providerNpi_);
  if (!NT_SUCCESS(status)) {
    if (status == STATUS_NOINTERFACE) {
      printd("WskCaptureProviderNPI err:STATUS_NOINTERFACE");
    } else if (status == STATUS_DEVICE_NOT_READY) {
      printd("WskCaptureProviderNPI err:STATUS_DEVICE_NOT_READY");
    } else {
      printd("WskCaptureProviderNPI err:%08X", static_cast<unsigned>(status));
    }
    providerNpi_ = WSK_PROVIDER_NPI{};
    return;
  }
  captured_ = 1;
}

TdiTCPSession::~TdiTCPSession() {
  if (state_.load() == kConnected) disconnect();
  for (Channel* channel : {&sending_, &receiving_}) {
    if (channel->call.irp != nullptr) IoFreeIrp(channel->call.irp);
  }
  if (captured_) WskReleaseProviderNPI(&registration_);
  if (registered_) WskDeregister(&registration_);
}

TdiTCPSession::State TdiTCPSession::state() const {
  return state_.load();
}

void TdiTCPSession::lockState() {
  KeWaitForSingleObject(&stateMutex_, Executive, KernelMode, 0, nullptr);
}

void TdiTCPSession::unlockState() {
  KeReleaseMutex(&stateMutex_, 0);
}

NTSTATUS TdiTCPSession::completeCall(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // The caller waits only for a call that returned STATUS_PENDING; it frees the IRP itself.
  if (irp->PendingReturned) KeSetEvent(static_cast<KEVENT*>(context), 0, 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool TdiTCPSession::armCall(PendingCall& call) {
  KIRQL irql;
  KeAcquireSpinLock(&callLock_, &irql);
  const bool armed = armCallLocked(call);
  KeReleaseSpinLock(&callLock_, irql);
  return armed;
}

bool TdiTCPSession::armCallLocked(PendingCall& call) {
  const bool armed = !cancelled_;
  if (armed) {
    if (!call.linked) {
      call.next = calls_;
      call.previous = nullptr;
      if (calls_ != nullptr) calls_->previous = &call;
      calls_ = &call;
      call.linked = true;
    }
    // Under the lock, so a cancel() that found the IRP completed between two calls is not wiped out:
    // it set cancelled_ first, and this call would not be armed.
    IoReuseIrp(call.irp, STATUS_UNSUCCESSFUL);
  }
  return armed;
}

void TdiTCPSession::disarmCall(PendingCall& call) {
  KIRQL irql;
  KeAcquireSpinLock(&callLock_, &irql);
  if (call.linked) {
    if (call.previous != nullptr) call.previous->next = call.next;
    if (call.next != nullptr) call.next->previous = call.previous;
    if (calls_ == &call) calls_ = call.next;
    call.linked = false;
  }
  KeReleaseSpinLock(&callLock_, irql);
}

bool TdiTCPSession::cancelRequested() {
  KIRQL irql;
  KeAcquireSpinLock(&callLock_, &irql);
  const bool cancelled = cancelled_;
  KeReleaseSpinLock(&callLock_, irql);
  return cancelled;
}

void TdiTCPSession::cancel() {
  KIRQL irql;
  KeAcquireSpinLock(&callLock_, &irql);
  cancelled_ = true;
  // Every linked IRP stays allocated until its owner has unlinked it under this lock.
  for (PendingCall* call = calls_; call != nullptr; call = call->next) IoCancelIrp(call->irp);
  KeReleaseSpinLock(&callLock_, irql);
}

bool TdiTCPSession::waitForCall(NTSTATUS issued, PIRP irp, KEVENT* done, ULONG timeoutMs) {
  if (issued != STATUS_PENDING) return false;
  if (timeoutMs != 0) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * kTicksPerMillisecond;
    if (KeWaitForSingleObject(done, Executive, KernelMode, 0, &timeout) != STATUS_TIMEOUT) return false;
    IoCancelIrp(irp);
  }
  KeWaitForSingleObject(done, Executive, KernelMode, 0, nullptr);
  return timeoutMs != 0;
}

NTSTATUS TdiTCPSession::connect(const IpPort& address, ULONG timeoutMs) {
  static const char* const kName = "TdiTCPSession::connect";
  if (providerNpi_.Dispatch == nullptr) {
    printd("TdiTCPSession::connect no wskProviderNpi.Dispatch");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (providerNpi_.Dispatch->WskSocketConnect == nullptr) {
    printd("TdiTCPSession::connect no wskProviderNpi.Dispatch->WskSocketConnect");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIRP irp = IoAllocateIrp(1, 0);
  PIRP closeIrp = IoAllocateIrp(1, 0);
  if (irp == nullptr || closeIrp == nullptr || !takeIrps()) {
    printd("%s malloc error", kName);
    if (irp != nullptr) IoFreeIrp(irp);
    if (closeIrp != nullptr) IoFreeIrp(closeIrp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  SOCKADDR_IN local{};
  local.sin_family = AF_INET;
  SOCKADDR_IN remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = address.port;
  remote.sin_addr.s_addr = address.ip;

  NTSTATUS status = STATUS_CANCELLED;
  WSK_SOCKET* socket = nullptr;
  PendingCall call{irp};
  if (armCall(call)) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, 0);
    IoSetCompletionRoutine(irp, completeCall, &done, 1, 1, 1);
    const NTSTATUS issued = providerNpi_.Dispatch->WskSocketConnect(
        providerNpi_.Client, SOCK_STREAM, IPPROTO_TCP, reinterpret_cast<PSOCKADDR>(&local),
        reinterpret_cast<PSOCKADDR>(&remote), 0, nullptr, nullptr, irp);
    waitForCall(issued, irp, &done, timeoutMs);
    disarmCall(call);
    status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) socket = reinterpret_cast<WSK_SOCKET*>(irp->IoStatus.Information);
  }
  IoFreeIrp(irp);

  if (socket != nullptr) {
    lockState();
    // A cancel() that came while the connect was completing still wins; so does an earlier connect.
    if (cancelRequested()) {
      status = STATUS_CANCELLED;
    } else if (state_.load() == kConnected) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
      KIRQL irql;
      KeAcquireSpinLock(&callLock_, &irql);
      socket_ = socket;
      state_.store(kConnected);
      KeReleaseSpinLock(&callLock_, irql);
      closeIrp_ = closeIrp;
      socket = nullptr;
      closeIrp = nullptr;
    }
    unlockState();
    if (socket != nullptr) {
      closeSocket(socket, closeIrp);
      closeIrp = nullptr;
    }
  }
  if (closeIrp != nullptr) IoFreeIrp(closeIrp);

  if (status == STATUS_SUCCESS) {
    printd("TdiTCPSession::connect ok");
    return STATUS_SUCCESS;
  }
  if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;  // success without a socket
  printd("TdiTCPSession::connect failed:%08X", static_cast<unsigned>(status));
  return status;
}

bool TdiTCPSession::takeIrps() {
  if (sending_.call.irp != nullptr) return true;  // kept from an earlier connect
  PIRP send = IoAllocateIrp(1, 0);
  PIRP receive = IoAllocateIrp(1, 0);
  if (send == nullptr || receive == nullptr) {
    if (send != nullptr) IoFreeIrp(send);
    if (receive != nullptr) IoFreeIrp(receive);
    return false;
  }
  sending_.call.irp = send;
  receiving_.call.irp = receive;
  return true;
}

LONG TdiTCPSession::send(const void* buffer, ULONG length, ULONG timeoutMs) {
  return transfer("TdiTCPSession::send", sending_, &buffer, &length, 1, timeoutMs, true, Mode::kExact);
}

LONG TdiTCPSession::sendGathered(const void* head, ULONG headLength, const void* body, ULONG bodyLength,
                                 ULONG timeoutMs) {
  const void* buffers[2] = {head, body};
  const ULONG lengths[2] = {headLength, bodyLength};
  return transfer("TdiTCPSession::send", sending_, buffers, lengths, 2, timeoutMs, true, Mode::kExact);
}

LONG TdiTCPSession::sendPieces(const void* const* buffers, const ULONG* lengths, ULONG count,
                               ULONG timeoutMs) {
  if (count > kMaxPieces) return STATUS_INVALID_PARAMETER;
  return transfer("TdiTCPSession::send", sending_, buffers, lengths, count, timeoutMs, true, Mode::kExact);
}

LONG TdiTCPSession::receive(void* buffer, ULONG length, ULONG timeoutMs) {
  const void* buffers[1] = {buffer};
  return transfer("TdiTCPSession::receive", receiving_, buffers, &length, 1, timeoutMs, false, Mode::kExact);
}

LONG TdiTCPSession::receiveSome(void* buffer, ULONG capacity, ULONG timeoutMs) {
  const void* buffers[1] = {buffer};
  return transfer("TdiTCPSession::receive", receiving_, buffers, &capacity, 1, timeoutMs, false, Mode::kSome);
}

NTSTATUS TdiTCPSession::transferOnce(Channel& channel, ULONG offset, ULONG count, bool sending, ULONG flags,
                                     ULONG timeoutMs, ULONG* moved) {
  *moved = 0;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  // The provider takes an offset into the first descriptor of the chain only: start at the one that
  // holds the offset (a send resumed past a gathered message's header).
  PMDL first = channel.mdls;
  while (first->Next != nullptr && offset >= MmGetMdlByteCount(first)) {
    offset -= MmGetMdlByteCount(first);
    first = first->Next;
  }
  WSK_BUF wskBuffer{first, offset, count};
  // The socket is taken under the call lock and counted as entered, so a disconnect closes it only once
  // this thread is out of the provider again; the calls return at once and complete later.
  WSK_SOCKET* socket = nullptr;
  NTSTATUS refusal = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&callLock_, &irql);
  if (state_.load() != kConnected || socket_ == nullptr) {
    refusal = STATUS_CONNECTION_ABORTED;  // closed by another thread between two calls
  } else if (!armCallLocked(channel.call)) {
    refusal = STATUS_CANCELLED;
  } else {
    socket = socket_;
    ++entering_;
  }
  KeReleaseSpinLock(&callLock_, irql);
  if (refusal != STATUS_SUCCESS) return refusal;
  IoSetCompletionRoutine(channel.call.irp, completeCall, &done, 1, 1, 1);
  const WSK_PROVIDER_CONNECTION_DISPATCH* dispatch = connectionDispatch(socket);
  const NTSTATUS issued = sending ? dispatch->WskSend(socket, &wskBuffer, flags, channel.call.irp)
                                  : dispatch->WskReceive(socket, &wskBuffer, flags, channel.call.irp);
  KeAcquireSpinLock(&callLock_, &irql);
  const bool wakeCloser = --entering_ == 0 && closeWaiting_;
  if (wakeCloser) closeWaiting_ = false;
  KeReleaseSpinLock(&callLock_, irql);
  if (wakeCloser) KeSetEvent(&providerLeft_, 0, 0);
  const bool timedOut = waitForCall(issued, channel.call.irp, &done, timeoutMs);
  NTSTATUS status = channel.call.irp->IoStatus.Status;
  const ULONG_PTR information = channel.call.irp->IoStatus.Information;
  *moved = information > count ? count : static_cast<ULONG>(information);
  // Our own time-out shows as a cancelled IRP; cancel() keeps the cancellation status.
  if (timedOut && status == STATUS_CANCELLED && !cancelRequested()) status = STATUS_IO_TIMEOUT;
  return status;
}

LONG TdiTCPSession::transfer(const char* name, Channel& channel, const void* const* buffers,
                             const ULONG* lengths, ULONG pieces, ULONG timeoutMs, bool sending, Mode mode) {
  bool connected = false;
  const char* missing = nullptr;
  {
    KIRQL irql;
    KeAcquireSpinLock(&callLock_, &irql);
    connected = state_.load() == kConnected;
    const WSK_PROVIDER_CONNECTION_DISPATCH* dispatch =
        socket_ != nullptr ? connectionDispatch(socket_) : nullptr;
    if (connected && socket_ == nullptr) {
      missing = "%s no pSocket error";
    } else if (connected && dispatch == nullptr) {
      missing = "%s no dispatch error";
    } else if (connected && sending && dispatch->WskSend == nullptr) {
      missing = "%s no dispatch->WskSend error";
    } else if (connected && !sending && dispatch->WskReceive == nullptr) {
      missing = "%s no dispatch->WskReceive error";
    }
    KeReleaseSpinLock(&callLock_, irql);
  }
  if (!connected) return kNotConnected;
  if (missing != nullptr) {
    printd(missing, name);
    disconnect();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The count is returned as a signed 32-bit value; larger requests cannot be reported.
  ULONG length = 0;
  for (ULONG i = 0; i < pieces; ++i) {
    if (lengths[i] > static_cast<ULONG>(MAXLONG) - length || (buffers[i] == nullptr && lengths[i] != 0))
      return STATUS_INVALID_PARAMETER;
    length += lengths[i];
  }
  if (length == 0) return 0;
  if (channel.call.irp == nullptr) {
    printd("%s malloc error", name);
    disconnect();
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // The channel's own descriptors, chained over the pieces that hold bytes.
  PMDL* link = nullptr;
  ULONG used = 0;
  for (ULONG i = 0; i < pieces; ++i) {
    if (lengths[i] == 0) continue;
    PMDL mdl = &channel.mdls[used++];
    MmInitializeMdl(mdl, const_cast<void*>(buffers[i]), lengths[i]);
    MmProbeAndLockPages(mdl, KernelMode, sending ? IoReadAccess : IoWriteAccess);
    if (link != nullptr) *link = mdl;
    link = &mdl->Next;
  }

  // A time-out limits idleness, not the length of the call: a receive goes on call after call while
  // bytes keep coming, and a send whose period ran out goes on with the rest when the peer took some
  // of it in that period. Only a whole period without a byte moved ends the transfer. Without a time-out
  // an exact receive waits for all its bytes; otherwise a receive takes what comes.
  const bool idleLimit = timeoutMs != 0;
  const ULONG flags =
      sending ? WSK_FLAG_NODELAY : (!idleLimit && mode == Mode::kExact ? WSK_FLAG_WAITALL : 0);
  ULONG total = 0;
  NTSTATUS status = STATUS_SUCCESS;
  while (total < length) {
    ULONG moved = 0;
    // A send goes in bounded pieces, each counted once taken, so that a long send to a slow peer shows
    // its progress to the threads waiting behind it while bytes still move, not only at its end.
    const ULONG rest = length - total;
    const ULONG count = sending && rest > kSendPiece ? kSendPiece : rest;
    status = transferOnce(channel, total, count, sending, flags, timeoutMs, &moved);
    total += moved;
    if (sending) sentBytes_.fetch_add(moved, std::memory_order_relaxed);
    if (sending && status == STATUS_IO_TIMEOUT && moved != 0) {
      status = STATUS_SUCCESS;
      continue;
    }
    if (!NT_SUCCESS(status) || moved == 0 || mode == Mode::kSome || (!idleLimit && !sending)) break;
  }
  disarmCall(channel.call);
  for (ULONG i = 0; i < used; ++i) MmUnlockPages(&channel.mdls[i]);

  if (!NT_SUCCESS(status)) {
    printd("%s failed:%08X", name, static_cast<unsigned>(status));
    disconnect();
    return status;
  }
  if (mode == Mode::kSome ? total == 0 : total != length) {
    printd("%s len not match %d/%d", name, static_cast<int>(total), static_cast<int>(length));
    disconnect();
    return sending ? static_cast<LONG>(total) : kShortReceive;
  }
  return static_cast<LONG>(total);
}

NTSTATUS TdiTCPSession::disconnect() {
  lockState();
  if (state_.load() != kConnected) {
    unlockState();
    return STATUS_SUCCESS;
  }
  // Only a disconnect sets the event, and disconnects are serialised by the state mutex.
  KeClearEvent(&providerLeft_);
  KIRQL irql;
  KeAcquireSpinLock(&callLock_, &irql);
  state_.store(kIdle);
  WSK_SOCKET* socket = socket_;
  socket_ = nullptr;
  const bool wait = entering_ != 0;
  closeWaiting_ = wait;
  KeReleaseSpinLock(&callLock_, irql);
  // A thread still entering the provider with this socket is out within a moment: the calls never block.
  if (wait) KeWaitForSingleObject(&providerLeft_, Executive, KernelMode, 0, nullptr);
  PIRP irp = closeIrp_;
  closeIrp_ = nullptr;
  unlockState();
  return closeSocket(socket, irp);
}

NTSTATUS TdiTCPSession::closeSocket(WSK_SOCKET* socket, PIRP irp) {
  static const char* const kName = "TdiTCPSession::disconnect";
  if (socket == nullptr) {
    printd("%s no wskSocket error", kName);
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const WSK_PROVIDER_CONNECTION_DISPATCH* dispatch = connectionDispatch(socket);
  if (dispatch == nullptr || dispatch->Basic.WskCloseSocket == nullptr) {
    printd("%s no dispatch->Basic.WskCloseSocket error", kName);
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IoReuseIrp(irp, STATUS_UNSUCCESSFUL);
  IoSetCompletionRoutine(irp, completeCall, &done, 1, 1, 1);
  waitForCall(dispatch->Basic.WskCloseSocket(socket, irp), irp, &done, 0);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  if (!NT_SUCCESS(status)) printd("%s close socket failed:%08X", kName, static_cast<unsigned>(status));
  return status;
}
