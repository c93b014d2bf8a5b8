#include "driver/device_commands.h"
#include "driver/lock_hold.h"

#include <cstring>

#include "driver/bus_seams.h"
#include "driver/debug_log.h"
#include "driver/device_hold.h"
#include "driver/device_table.h"
#include "driver/tcp_bus.h"
#include "driver/transfer_completion.h"
#include "driver/usb_device.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/pool.h"

namespace {

constexpr USBD_STATUS kUsbdErrorBusy = usbdStatus(0x80000400);
constexpr ULONG kStreamMaximumTransferSize = 65536;

bool isStreamOpRequest(USHORT function) {
  return function == URB_FUNCTION_OPEN_STATIC_STREAMS || function == URB_FUNCTION_CLOSE_STATIC_STREAMS;
}

ULONG asHex(LONG value) {
  return static_cast<ULONG>(value);
}

// A command message in non-paged pool: counted by the pool and failing as any pool allocation can, so
// a command without memory fails on its own instead of throwing on a system thread.
class CommandMessage {
 public:
  static constexpr ULONG kTag = device_commands::kCommandMessageTag;

  CommandMessage()
      : bytes_(
            static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, wire::kMaxCommandMessageSize, kTag))),
        buffer_(bytes_, wire::kMaxCommandMessageSize) {}
  ~CommandMessage() {
    if (bytes_ != nullptr) ExFreePoolWithTag(bytes_, kTag);
  }
  CommandMessage(const CommandMessage&) = delete;
  CommandMessage& operator=(const CommandMessage&) = delete;

  // False, logged as an allocation failure of `who`, when there is no memory for the message.
  bool allocated(const char* who, int line) const {
    if (bytes_ == nullptr) printd("%s %d malloc failed", who, line);
    return bytes_ != nullptr;
  }
  wire::MessageBuffer& buffer() { return buffer_; }

 private:
  uint8_t* bytes_;
  wire::MessageBuffer buffer_;
};

}  // namespace

// -----------------------------------------------------------------------------------------------------
// Sending and waiting

LONG TcpBus::sendCommand(const wire::MessageBuffer& message) {
  if (message.empty()) return STATUS_INSUFFICIENT_RESOURCES;  // the encoder had no room or refused
  // As long as the writer ahead moves bytes the command waits: a slow bulk write is no failed bus.
  if (!acquireSendLockForData()) {
    printd("sendCommand: send lock not had");
    return STATUS_IO_TIMEOUT;
  }
  LONG result = 0;
  const bool sent = sendLocked(message.data(), static_cast<ULONG>(message.size()), result);
  releaseSendLock();
  if (sent) return STATUS_SUCCESS;
  // A tunnel that is down sends nothing: reported as the session reports a transfer when not connected.
  return result == 0 ? static_cast<LONG>(0xFFFFFFFF) : result;
}

TcpBus::WaitOutcome TcpBus::sendAndWait(USBDevice& device, USBDevice::PendingCommand kind,
                                        const wire::MessageBuffer& message, const char* what,
                                        LONG* sendResult) {
  using Pending = USBDevice::PendingCommand;
  device.pendingCommand = kind;
  KeClearEvent(&device.commandEvent);
  // A removal that came before the clear would otherwise be missed until the time-out.
  if (device.removed.load()) {
    device.pendingCommand = Pending::kNone;
    return WaitOutcome::kEnded;
  }
  if (const LONG result = sendCommand(message); result != STATUS_SUCCESS) {
    device.pendingCommand = Pending::kNone;
    if (sendResult != nullptr) *sendResult = result;
    return WaitOutcome::kSendFailed;
  }
  PVOID objects[2] = {&stopEvent_, &device.commandEvent};
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(kCommandAnswerTimeoutMs) * 10'000;
  const NTSTATUS status =
      KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE_B, &timeout, nullptr);
  // From here on an answer finds nobody waiting, unless its handler took the command first: then it
  // acts on the answer, and this command reports it, whatever ended the wait.
  if (device.pendingCommand.exchange(Pending::kNone) == kind) {
    if (status == STATUS_TIMEOUT)
      printd("%s: no answer for devNO %d in %u ms", what, device.devNO, kCommandAnswerTimeoutMs);
    return WaitOutcome::kEnded;
  }
  // The handler signals the event as soon as it is done with the answer.
  KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE_B, nullptr, nullptr);
  return device.removed.load() ? WaitOutcome::kEnded : WaitOutcome::kAnswered;
}

bool TcpBus::takeAnswer(USBDevice& device, USBDevice::PendingCommand kind, const char* what) {
  USBDevice::PendingCommand expected = kind;
  if (device.pendingCommand.compare_exchange_strong(expected, USBDevice::PendingCommand::kNone)) return true;
  printd("%s: devNO %d answered, but nobody waits for it", what, device.devNO);
  return false;
}

void TcpBus::releaseUnwantedClaim(UCHAR devNO) {
  printd("devNO %d is held for us but not used: releasing it", devNO);
  {
    SpinHold hold(unwantedLock_);
    unwantedClaims_[devNO / 64] |= uint64_t{1} << (devNO % 64);
  }
  KeSetEvent(&controlWorkEvent_, 0, FALSE_B);
}

void TcpBus::sendUnwantedReleases() {
  uint64_t claims[2];
  {
    SpinHold hold(unwantedLock_);
    std::memcpy(claims, unwantedClaims_, sizeof claims);
    std::memset(unwantedClaims_, 0, sizeof unwantedClaims_);
  }
  for (UCHAR devNO = 0; devNO < wire::kDeviceSlotCount; ++devNO) {
    if ((claims[devNO / 64] & (uint64_t{1} << (devNO % 64))) == 0) continue;
    CommandMessage message;
    if (!message.allocated("TcpBus::sendUnwantedReleases", __LINE__)) {
      // Kept for the next pass of this thread.
      SpinHold hold(unwantedLock_);
      unwantedClaims_[devNO / 64] |= uint64_t{1} << (devNO % 64);
      continue;
    }
    wire::encodeReleaseDeviceRequest(message.buffer(), devNO);
    const LONG result = sendCommand(message.buffer());
    printd("release of unused devNO %d ret=%08X", devNO, asHex(result));
  }
}

// -----------------------------------------------------------------------------------------------------
// Commands

LONG TcpBus::_claimOccupiedDevice(UCHAR devNO) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_claimOccupiedDevice", __LINE__),
                          "TcpBus::_claimOccupiedDevice");
  if (!device) {
    printd("_claimOccupiedDevice device not exist!?");
    return device_commands::kClaimFailed;
  }
  CommandMessage message;
  if (!message.allocated("TcpBus::_claimOccupiedDevice", __LINE__)) return device_commands::kClaimFailed;
  device->commandResult = 0;
  wire::encodeClaimDeviceRequest(message.buffer(), devNO);
  if (sendAndWait(*device, USBDevice::PendingCommand::kClaim, message.buffer(), "_claimOccupiedDevice") !=
      WaitOutcome::kAnswered)
    return device_commands::kClaimFailed;
  return device->commandResult.load();
}

LONG TcpBus::_releaseDevice(UCHAR devNO) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_releaseDevice", __LINE__),
                          "TcpBus::_releaseDevice");
  if (!device) {
    printd("Releasing un-existed device ? devNO:%d", devNO);
    return device_commands::kReleaseNoDevice;
  }
  // Had before anything changes: without memory the release fails as a failed send, device untouched.
  CommandMessage message;
  if (!message.allocated("TcpBus::_releaseDevice", __LINE__)) return device_commands::kReleaseSendFailed;
  wire::encodeReleaseDeviceRequest(message.buffer(), devNO);
  UCHAR occupied;
  {
    KIRQL irql;
    KeAcquireSpinLock(&deviceTableLock_, &irql);
    occupied = device->occupied;
    KeReleaseSpinLock(&deviceTableLock_, irql);
  }
  {
    const MutexHold hold(showMutex_);
    // A device we show is ours to release even when the server's claim notice never came.
    const bool shown = device->reportMe.load() != 0 || device->hubPort.load() > 0;
    if (occupied == 0 && !shown) {
      printd("_releaseDevice() false 2, occupied(%d)", occupied);
      return device_commands::kReleaseNotHeld;
    }
    device->reportMe = 0;
  }
  const WaitOutcome outcome =
      sendAndWait(*device, USBDevice::PendingCommand::kRelease, message.buffer(), "_releaseDevice");
  withdraw(*device);
  _cleanupUnsentIRPListOfDevice(devNO);
  cleanupQueues(*device);
  if (outcome == WaitOutcome::kSendFailed) return device_commands::kReleaseSendFailed;
  hideDevice(*device);
  if (outcome != WaitOutcome::kAnswered) {
    printd("_releaseDevice() false 3");
    return device_commands::kReleaseEnded;
  }
  return device_commands::kReleased;
}

bool TcpBus::_lockDevice(UCHAR devNO, ULONG time, UCHAR type) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_lockDevice", __LINE__),
                          "TcpBus::_lockDevice");
  if (!device) {
    printd("_lockDevice: device not exist");
    return false;
  }
  CommandMessage message;
  if (!message.allocated("TcpBus::_lockDevice", __LINE__)) return false;
  wire::encodeLockDeviceRequest(message.buffer(), devNO, time, type);
  return sendAndWait(*device, USBDevice::PendingCommand::kLock, message.buffer(), "_lockDevice") ==
         WaitOutcome::kAnswered;
}

bool TcpBus::_unlockDevice(UCHAR devNO, ULONG time, UCHAR type) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_unlockDevice", __LINE__),
                          "TcpBus::_unlockDevice");
  if (!device) {
    printd("_unlockDevice device not exist");
    return false;
  }
  CommandMessage message;
  if (!message.allocated("TcpBus::_unlockDevice", __LINE__)) return false;
  wire::encodeUnlockDeviceRequest(message.buffer(), devNO, time, type);
  LONG sendResult = 0;
  switch (sendAndWait(*device, USBDevice::PendingCommand::kUnlock, message.buffer(), "_unlockDevice",
                      &sendResult)) {
    case WaitOutcome::kAnswered:
      return true;
    case WaitOutcome::kSendFailed:
      printd("unlock (tcp) ret=%08X", asHex(sendResult));
      return false;
    case WaitOutcome::kEnded:
      printd("status != STATUS_WAIT_1!");
      return false;
  }
  return false;
}

bool TcpBus::_requestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG remoteIp) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_requestToUseDevice", __LINE__),
                          "TcpBus::_requestToUseDevice");
  if (!device) {
    printd("_requestToUseDevice device not exist");
    return false;
  }
  CommandMessage message;
  if (!message.allocated("TcpBus::_requestToUseDevice", __LINE__)) return false;
  // `cmd` 11 announces a device block, which this form does not carry: the encoder refuses it.
  const wire::WireStatus encoded = wire::encodeRequestToUse(message.buffer(), cmd, devNO, remoteIp);
  const LONG result = encoded ? sendCommand(message.buffer()) : STATUS_INVALID_PARAMETER;
  if (result != STATUS_SUCCESS) {
    printd("_requestToUseDevice ret=%08X", asHex(result));
    return false;
  }
  return true;
}

bool TcpBus::_requestToUseMutipleDevice(UCHAR cmd, UCHAR devNO, ULONG remoteIp,
                                        const UCHAR devices[wire::kDeviceBlockSize]) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_requestToUseMutipleDevice", __LINE__),
                          "TcpBus::_requestToUseMutipleDevice");
  if (!device) {
    printd("_requestToUseDevice device not exist");
    return false;
  }
  CommandMessage message;
  if (!message.allocated("TcpBus::_requestToUseMutipleDevice", __LINE__)) return false;
  // The server reads a device block after `cmd` 11 only: the encoder refuses any other cmd here.
  const wire::WireStatus encoded = wire::encodeRequestToUse(
      message.buffer(), cmd, devNO, remoteIp, std::span<const uint8_t>(devices, wire::kDeviceBlockSize));
  LONG result = STATUS_INVALID_PARAMETER;
  if (!encoded) {
  } else if (!acquireSendLockForData()) {
    result = STATUS_IO_TIMEOUT;
  } else {
    // The message and its block as two writes inside one bracket, as the server reads them.
    const uint8_t* bytes = message.buffer().data();
    const bool sent = sendLocked(bytes, wire::kRequestToUseSize, result) &&
                      sendLocked(bytes + wire::kRequestToUseSize, wire::kDeviceBlockSize, result);
    releaseSendLock();
    if (sent) result = STATUS_SUCCESS;
  }
  if (result != STATUS_SUCCESS) {
    printd("_requestToUseDevice ret=%08X", asHex(result));
    return false;
  }
  return true;
}

// -----------------------------------------------------------------------------------------------------
// Answers and requests from the server

void TcpBus::_handleGotSbusClaimDeviceResponse(const wire::DeviceResultMessage& message) {
  printd("_handleGotSbusClaimDeviceResponse in");
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotSbusClaimDeviceResponse", __LINE__),
      "TcpBus::_handleGotSbusClaimDeviceResponse");
  if (!device) {
    printd("USBSoftwareBus: ClaimDeviceResponse: deivce not exist!");
    return;
  }
  const bool claimed = message.result == device_commands::kClaimed;
  if (!takeAnswer(*device, USBDevice::PendingCommand::kClaim, "_handleGotSbusClaimDeviceResponse")) {
    // Its command gave up: a device held for us that nobody will use goes back to the server.
    if (claimed) releaseUnwantedClaim(message.devNO);
    return;
  }
  if (!claimed) {
    device->commandResult = message.result;
    KeSetEvent(&device->commandEvent, 0, FALSE_B);
    return;
  }
  busSeams().beforeShow(*this, message.devNO);
  bool shown;
  {
    const MutexHold hold(showMutex_);
    const bool hadPort = device->hubPort.load() > 0;
    shown = showDeviceLocked(*device);
    if (!hadPort && shown)
      printd("reportOneDeviceOnVirtualHub port:%d speed:%d", device->hubPort.load(), device->speed);
    if (shown) device->reportMe = 1;
  }
  // A device the hubs cannot take is not ours to use: the claim fails rather than reporting success,
  // and the server is told to let it go again.
  device->commandResult = shown ? device_commands::kClaimed : device_commands::kClaimFailed;
  if (!shown && !device->removed.load()) releaseUnwantedClaim(message.devNO);
  KeSetEvent(&device->commandEvent, 0, FALSE_B);
  if (shown) busSeams().postDeviceListChanged(serverIp());
}

void TcpBus::_handleGotSbusReleaseDeviceResponse(UCHAR devNO) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_handleGotSbusReleaseDeviceResponse", __LINE__),
      "TcpBus::_handleGotSbusReleaseDeviceResponse");
  if (!device) {
    printd("Request to release un-existed USBDevice!");
    return;
  }
  if (takeAnswer(*device, USBDevice::PendingCommand::kRelease, "_handleGotSbusReleaseDeviceResponse"))
    KeSetEvent(&device->commandEvent, 0, FALSE_B);
  busSeams().postDeviceListChanged(serverIp());
}

void TcpBus::_handleGotSbusLockDeviceResponse(const wire::DeviceResultMessage& message) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotSbusLockDeviceResponse", __LINE__),
      "TcpBus::_handleGotSbusLockDeviceResponse");
  if (!device) {
    printd("USBSoftwareBus: LockDeviceResponse: deivce not exist!");
    return;
  }
  // What the status values mean is not known; the caller is told that an answer came.
  printd("LockDeviceResponse devNO:%d status:%d", message.devNO, message.result);
  if (takeAnswer(*device, USBDevice::PendingCommand::kLock, "_handleGotSbusLockDeviceResponse"))
    KeSetEvent(&device->commandEvent, 0, FALSE_B);
}

void TcpBus::_handleGotSbusUnlockDeviceResponse(const wire::DeviceResultMessage& message) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotSbusUnlockDeviceResponse", __LINE__),
      "TcpBus::_handleGotSbusUnlockDeviceResponse");
  if (!device) {
    printd("USBSoftwareBus: UnlockDeviceResponse: deivce not exist!");
    return;
  }
  printd("UnlockDeviceResponse devNO:%d status:%d", message.devNO, message.result);
  if (takeAnswer(*device, USBDevice::PendingCommand::kUnlock, "_handleGotSbusUnlockDeviceResponse"))
    KeSetEvent(&device->commandEvent, 0, FALSE_B);
}

void TcpBus::_handleSetDeviceMasterResponse(const wire::SetDeviceMasterResponse& message) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleSetDeviceMasterResponse", __LINE__),
      "TcpBus::_handleSetDeviceMasterResponse");
  if (!device) {
    printd("_handleSetDeviceMasterResponse: device %d not exist!", message.devNO);
    return;
  }
  // No command of this driver asks to set the device master, so nobody waits for this answer: acting
  // on it would end another command's wait with a result that is not its own.
  printd("_handleSetDeviceMasterResponse: devNO %d result %d, nobody waits for it", message.devNO,
         message.result);
}

void TcpBus::_handleRequestToUseDevice(const wire::RequestToUseDevice& message) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleRequestToUseDevice", __LINE__),
      "TcpBus::_handleRequestToUseDevice");
  if (!device) {
    printd("_handleRequestToUseDevice: device %d not exist!", message.devNO);
    return;
  }
  _ioctlMbusRequestToUseDevice(message);
}

void TcpBus::_ioctlMbusRequestToUseDevice(const wire::RequestToUseDevice& message) {
  printd("_ioctlMbusRequestToUseDevice ");
  // The name was cut to its 64 bytes as it was read.
  busSeams().postRequestToUseDevice(message.cmd, message.devNO, serverIp(), message.remoteIp,
                                    message.name.bytes.data(), message.name.length,
                                    message.hasDevices ? message.devices.data() : nullptr);
}

bool TcpBus::_handleHostCmdSetupRequestIn(const wire::HostCommandDataHeader& header) {
  if (header.length == 0) {
    hostCmdLength_ = 0;
    KeSetEvent(&hostCmdEvent_, 0, FALSE_B);
    return true;
  }
  // No host command is ever pending here, so there is nowhere to put the data.
  printd("_handleHostCmdSetupRequestIn no buffer or len (%d,%d)too small error! %02X %02X", 0, header.length,
         header.length & 0xFF, header.length >> 8);
  return false;
}

void TcpBus::_handleStreamOp(const wire::StreamOpResponse& message) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleStreamOp", __LINE__),
                          "TcpBus::_handleStreamOp");
  if (!device) {
    printd("USBSoftwareBus: _handleStreamOp: deivce %d not exist!", message.devNO);
    return;
  }
  EpQueue& queue = device->queue(message.endpointAddress);
  PendingNode* node = takeOldestWritten(queue, 0, &isStreamOpRequest, true);
  if (node == nullptr) {
    printd("USBSoftwareBus: _handleStreamOp: request not exist!");
    return;
  }
  const USHORT function = node->urb->UrbHeader.Function;
  // The answer completes the request it answers: an open answer an open request, a close a close.
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
  if (message.action == wire::kStreamOpOpen && function == URB_FUNCTION_OPEN_STATIC_STREAMS) {
    _URB_OPEN_STATIC_STREAMS& open = node->urb->UrbOpenStaticStreams;
    // Fewer streams than asked would leave the stack using streams the server never opened; more
    // than asked would not fit the caller's entries. Either is a failed open.
    if (message.streamCount == 0 || message.streamCount != open.NumberOfStreams) {
      if (message.streamCount == 0) {
        printd("USBSoftwareBus: _handleStreamOp: alloc stream failed!");
      } else {
        printd("USBSoftwareBus: _handleStreamOp: %u streams granted of %u",
               static_cast<unsigned>(message.streamCount), static_cast<unsigned>(open.NumberOfStreams));
      }
      urbStatus = kUsbdErrorBusy;
      status = STATUS_UNSUCCESSFUL;
    } else {
      for (ULONG i = 0; i < open.NumberOfStreams; ++i) {
        open.Streams[i].StreamID = i + 1;
        open.Streams[i].MaximumTransferSize = kStreamMaximumTransferSize;
      }
    }
  } else if (message.action == wire::kStreamOpClose && function == URB_FUNCTION_CLOSE_STATIC_STREAMS) {
    printd("USBSoftwareBus: _handleStreamOp: close stream on epID:%02X", message.endpointAddress);
  } else {
    printd("USBSoftwareBus: _handleStreamOp: cmd %02X not support!", message.action);
    urbStatus = USBD_STATUS_INVALID_PARAMETER;
    status = STATUS_UNSUCCESSFUL;
  }
  completeRequestWithStatus(node->request, node->urb, urbStatus, status);
  node->~PendingNode();
  ExFreePoolWithTag(node, PendingNode::kTag);
}
