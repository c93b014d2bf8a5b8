// The sending half of the data path: TcpBus::startIO puts a URB's request on its endpoint queue and
// writes it at once or hands it to the IRP sender thread; the message writers; the cancel routine; the
// unsent-list cleanups.
//
// Order: a request is appended to its pending list before its submitter can block, so the list holds
// an endpoint's requests in the order its queue handed them over. Every write, by whoever holds the send
// lock, takes the endpoint's unwritten requests oldest first, and every appended request has its
// endpoint marked for the lock's holder: messages leave in list order.
#include <algorithm>
#include <cstring>
#include <new>

#include "driver/bus_list.h"
#include "driver/bus_seams.h"
#include "driver/debug_log.h"
#include "driver/device_hold.h"
#include "driver/lock_hold.h"
#include "driver/send_node.h"
#include "driver/tcp_bus.h"
#include "driver/transfer_completion.h"
#include "driver/usb_device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/wdf_request.h"

namespace {

constexpr USBD_STATUS kUsbdInsufficientResources = usbdStatus(0xC0001000);
constexpr USBD_STATUS kUsbdNotSupported = usbdStatus(0xC0000E00);
constexpr ULONG kMaxShortTransfer = 0xFFFF;  // control and interrupt lengths travel in 16 bits

bool isControl(USHORT function) {
  return function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Message building (no list lock held: the node is claimed, see claimForBuildLocked)

TcpBus::BuildResult TcpBus::buildUrbMessage(UCHAR devNO, UCHAR endpointAddress, const EpQueue& queue,
                                            PendingNode& node, wire::RequestMessage& message) {
  busSeams().onBuildMessage(*this, devNO, endpointAddress);
  URB& urb = *node.urb;
  const USHORT function = urb.UrbHeader.Function;
  const UCHAR* buffer =
      kernel::usb::isTransferFunction(function) ? kernel::usb::transferBufferOf(urb) : nullptr;
  const ULONG length =
      kernel::usb::isTransferFunction(function) ? urb.UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
  const std::span<const uint8_t> data(buffer, buffer != nullptr ? length : 0);
  wire::WireStatus status;
  if (isControl(function)) {
    const UCHAR* s = urb.UrbControlTransfer.SetupPacket;
    const std::span<const uint8_t> setup(s, wire::kSetupPacketSize);
    if (s[0] == 0x02 && s[1] == 0x01 && s[2] == 0x00 && s[3] == 0x00) {
      status = wire::encodePipeReset(message, devNO, s[4]);
      isocStreamReset(devNO, s);
    } else if (s[0] == 0x00 && s[1] == 0x09) {
      status = wire::encodeSetConfig(message, devNO, s[2]);
      isocStreamReset(devNO, s);
    } else if (s[0] == 0x01 && s[1] == 0x0B) {
      status = wire::encodeSetInterface(message, devNO, s[4], s[2]);
      isocStreamReset(devNO, s);
    } else if (s[0] == 0x80 && s[1] == 0x06 && s[2] == 0x00 && s[3] == 0x02 && s[4] == 0x00 && s[5] == 0x00) {
      return BuildResult::kConfigCache;
    } else if ((urb.UrbControlTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
      status = wire::encodeControlIn(message, devNO, setup, static_cast<uint16_t>(length));
    } else {
      status = wire::encodeControlOut(message, devNO, setup, data);
    }
  } else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    const bool in = (endpointAddress & 0x80) != 0;
    const bool streams = agreed(wire::TUNNEL_OPTION_STREAMS);
    const std::optional<uint8_t> stream = streams ? std::optional<uint8_t>(node.streamID) : std::nullopt;
    if (queue.transferType == USB_ENDPOINT_TYPE_INTERRUPT) {
      status = in ? wire::encodeInterruptIn(message, devNO, endpointAddress, static_cast<uint16_t>(length))
                  : wire::encodeInterruptOut(message, devNO, endpointAddress, data);
    } else if (in) {
      status = wire::encodeBulkIn(message, devNO, endpointAddress, length, stream);
    } else {
      status = wire::encodeBulkOut(message, devNO, endpointAddress, data, stream);
    }
  } else if (function == URB_FUNCTION_ISOCH_TRANSFER && (endpointAddress & 0x80) != 0) {
    if (!isocReadData(devNO, endpointAddress, node, message)) return BuildResult::kRefused;
  } else if (function == URB_FUNCTION_OPEN_STATIC_STREAMS) {
    printd("URB_FUNCTION_OPEN_STATIC_STREAMS epID:%02X NumberOfStreams:%u", endpointAddress,
           urb.UrbOpenStaticStreams.NumberOfStreams);
    status = wire::encodeStreamOp(message, devNO, endpointAddress,
                                  static_cast<uint8_t>(urb.UrbOpenStaticStreams.NumberOfStreams),
                                  wire::kStreamOpOpen);
  } else if (function == URB_FUNCTION_CLOSE_STATIC_STREAMS) {
    printd("URB_FUNCTION_CLOSE_STATIC_STREAMS epID:%02X ", endpointAddress);
    status = wire::encodeStreamOp(message, devNO, endpointAddress, 0, wire::kStreamOpClose);
  } else {
    printd("sendURB2Tunnel: not support command, WRONG!");
    return BuildResult::kRefused;
  }
  if (!status) {
    printd("sendURB2Tunnel: %s", status.detail.c_str());
    return BuildResult::kRefused;
  }
  return BuildResult::kMessage;
}

// Under the list lock, with the node on its list: nothing else writes it from now on, and nothing
// completes it while its message is built outside the lock.
void TcpBus::claimForBuildLocked(PendingNode& node) {
  node.state = PendingNode::State::kWritten;
  node.busy = true;
}

// Builds the claimed node's message with no lock but the send lock held, then gives the node back to its
// list, or takes it off when it is to be completed here; the completion waits for finishBuilt.
TcpBus::Built TcpBus::buildClaimed(UCHAR devNO, UCHAR endpointAddress, EpQueue& queue, PendingNode* node,
                                   wire::RequestMessage& message) {
  Built built;
  built.result = buildUrbMessage(devNO, endpointAddress, queue, *node, message);
  SpinHold hold(queue.listLock);
  node->busy = false;
  if (built.result != BuildResult::kMessage) {
    queue.unlinkLocked(node);
    built.node = node;
  } else if (!node->abandoned && !message.payload.empty()) {
    // The data goes out from the request's own buffer: the request stays ours until the send is over.
    node->busy = true;
    node->sending = true;
    built.sending = node;
  } else if (node->abandoned) {
    // A cleanup wanted it while it was being built: it is not sent, so no answer is owed.
    queue.unlinkLocked(node);
    built.node = node;
    built.abandoned = true;
    message = wire::RequestMessage{};
  }
  return built;
}

void TcpBus::sendMessageLocked(const wire::RequestMessage& message) {
  if (message.headerSize == 0) return;
  // The payload is the URB's own buffer: it goes out behind the header in the same send, uncopied.
  LONG result;
  sendLocked(message.header, static_cast<ULONG>(message.headerSize), message.payload.data(),
             static_cast<ULONG>(message.payload.size()), result);
}

void TcpBus::finishSending(EpQueue& queue, PendingNode* node) {
  bool answered = false;
  bool unlinked = false;
  int16_t status = 0;
  WDFREQUEST request = nullptr;
  PURB urb = nullptr;
  {
    SpinHold hold(queue.listLock);
    node->sending = false;
    node->busy = false;
    if (node->answered) {
      // The receive thread took it off its list and left the completion to us.
      answered = true;
      status = node->answerStatus;
    } else if (node->abandoned) {
      status = node->abandonStatus;
      if (node->abandonToPlaceholder) {
        request = node->takeRequestLeavingPlaceholder(&urb);
      } else {
        queue.unlinkLocked(node);
        unlinked = true;
      }
    }
  }
  if (answered) {
    finishNode(queue, node, status);
  } else if (request != nullptr) {
    completeWithServerStatus(request, urb, status);
  } else if (unlinked) {
    completeWithServerStatus(node->request, node->urb, status);
    freePendingNode(node);
  }
}

void TcpBus::finishBuilt(USBDevice& device, const Built& built) {
  if (built.node == nullptr) return;
  if (built.abandoned) {
    completeWithServerStatus(built.node->request, built.node->urb, built.node->abandonStatus);
    freePendingNode(built.node);
    return;
  }
  finishDetached(device, built.node, built.result);
}

void TcpBus::finishDetached(USBDevice& device, PendingNode* node, BuildResult result) {
  if (result == BuildResult::kConfigCache) {
    completeFromConfigCache(device, node);
  } else {
    completeRequestWithStatus(node->request, node->urb, USBD_STATUS_INVALID_PARAMETER,
                              STATUS_INVALID_PARAMETER);
  }
  freePendingNode(node);
}

void TcpBus::completeFromConfigCache(USBDevice& device, PendingNode* node) {
  printd("sendURB2Tunnel: convert control transfer to get config desc (Use Cache)");
  URB& urb = *node->urb;
  UCHAR* buffer = kernel::usb::transferBufferOf(urb);
  const ULONG capacity = urb.UrbControlTransfer.TransferBufferLength;
  bool cached = false;
  ULONG copied = 0;
  {
    SpinHold hold(deviceTableLock_);
    if (device.configDescs != nullptr && device.configCount > 0 && device.configDescs[0].bytes != nullptr) {
      const ConfigDesc& config = device.configDescs[0];
      const ULONG total = config.length >= 4 ? wire::loadLe16(config.bytes + 2) : config.length;
      copied = std::min({config.length, total, capacity});
      if (buffer == nullptr) copied = 0;
      if (copied != 0) std::memcpy(buffer, config.bytes, copied);
      cached = true;
    }
  }
  if (!cached) {
    // The record brought no configuration: there is nothing to answer with.
    printd("sendURB2Tunnel: no cached configuration 0 for devNO:%02X", device.devNO);
    completeRequestWithStatus(node->request, node->urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    return;
  }
  urb.UrbControlTransfer.TransferBufferLength = copied;
  urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
  completeWdfRequest(node->request, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------
// startIO

bool TcpBus::acquireSendLockForData() {
  PVOID objects[2] = {&sendMutex_, &stopEvent_};
  LARGE_INTEGER period;
  period.QuadPart = -static_cast<LONGLONG>(kSendLockTimeoutMs) * 10'000;
  ULONGLONG seen = sendProgress();
  for (;;) {
    const NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE_B, &period, nullptr);
    if (status == STATUS_WAIT_0) return true;
    if (status == STATUS_WAIT_1) return false;  // the bus is ending; its cleanup completes what is left
    const ULONGLONG now = sendProgress();
    if (now == seen) {
      printd("data path: send lock held %u ms without a byte sent", kSendLockTimeoutMs);
      return false;
    }
    seen = now;
  }
}

bool TcpBus::onReceiveThread() const {
  return receiveThread_.load() == KeGetCurrentThread();
}

bool TcpBus::isHidDevOrEndpoint(USBDevice& device, UCHAR endpointAddress) {
  SpinHold hold(deviceTableLock_);
  if (device.bDeviceClass() == 3) return true;
  const UCHAR interfaceNumber = device.queue(endpointAddress).interfaceNumber;
  for (ULONG i = 0; i < device.ifCount && device.ifInfos != nullptr; ++i) {
    const IfInfo* info = device.ifInfos[i];
    if (info != nullptr && info->interfaceNumber == interfaceNumber) return info->interfaceClass == 3;
  }
  return false;
}

namespace {

// Keeps a request object valid for a scope, also past its completion on another thread.
class RequestReference {
 public:
  explicit RequestReference(WDFREQUEST request) : request_(request) { WdfObjectReference(request_); }
  ~RequestReference() { WdfObjectDereference(request_); }
  RequestReference(const RequestReference&) = delete;
  RequestReference& operator=(const RequestReference&) = delete;

 private:
  WDFREQUEST request_;
};

}  // namespace

void TcpBus::startIO(UCHAR devNO, UCHAR endpointAddress, WDFREQUEST request, UCHAR streamID) {
  // Once the request is on its list the receive thread may complete it at any moment; the last look
  // for an early cancel below must not touch a freed object.
  const RequestReference keep(request);
  PURB urb = kernel::usb::urbOfRequest(request);
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::startIO", __LINE__), "TcpBus::startIO");
  if (device.get() == nullptr) {
    printd("ERROR!:startIO !device");
    completeRequestWithError(request, urb);
    return;
  }
  if (urb == nullptr) {
    completeWdfRequest(request, STATUS_INVALID_PARAMETER);
    return;
  }
  EpQueue& queue = device->queue(endpointAddress);
  const USHORT function = urb->UrbHeader.Function;
  const bool endpointZero = (endpointAddress & 0x0F) == 0;
  bool valid = true;
  switch (function) {
    case URB_FUNCTION_ISOCH_TRANSFER:
      takeIsochronous(*device.get(), endpointAddress, request, urb);
      return;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
      valid = endpointZero && urb->UrbControlTransfer.TransferBufferLength <= kMaxShortTransfer;
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      valid = !endpointZero && (queue.transferType != USB_ENDPOINT_TYPE_INTERRUPT ||
                                urb->UrbBulkOrInterruptTransfer.TransferBufferLength <= kMaxShortTransfer);
      break;
    case URB_FUNCTION_OPEN_STATIC_STREAMS:
      // The answer fills in one entry per stream.
      valid =
          !endpointZero && urb->UrbOpenStaticStreams.NumberOfStreams <= 0xFF &&
          (urb->UrbOpenStaticStreams.NumberOfStreams == 0 || urb->UrbOpenStaticStreams.Streams != nullptr);
      break;
    case URB_FUNCTION_CLOSE_STATIC_STREAMS:
      valid = !endpointZero;
      break;
    default:
      printd("sendURB2Tunnel: not support command, WRONG!");
      completeRequestWithStatus(request, urb, kUsbdNotSupported, STATUS_NOT_SUPPORTED);
      return;
  }
  if (valid && kernel::usb::isTransferFunction(function) &&
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength != 0 &&
      kernel::usb::transferBufferOf(*urb) == nullptr) {
    valid = false;  // no buffer to read from or write to
  }
  if (!valid) {
    printd("startIO: invalid request function:%04X epID:%02X", function, endpointAddress);
    completeRequestWithStatus(request, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    return;
  }

  PendingNode* node = newPendingNode(request, urb);
  if (node == nullptr) return;
  node->streamID = streamID;
  // A quirk request always goes through the IRP sender thread, which completes it once written.
  node->completeAtOnce = function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
                         (endpointAddress & 0x80) == 0 &&
                         specialProcessForTvAutoBulk_SkipQueueBulkOutTransfer(devNO, endpointAddress);

  if (WdfRequestMarkCancelableEx(request, &EvtRequestCancel) == STATUS_CANCELLED) {
    freePendingNode(node);
    completeRequestWithStatus(request, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return;
  }

  const bool autoInterrupt = function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
                             agreed(wire::TUNNEL_OPTION_AUTO_INTR_XFER) && (endpointAddress & 0x80) != 0 &&
                             queue.transferType == USB_ENDPOINT_TYPE_INTERRUPT &&
                             isHidDevOrEndpoint(*device.get(), endpointAddress);
  // The request goes on its list before anything can block: the list's order is the order in which
  // the endpoint's queue handed requests over, and every write takes the oldest unwritten request.
  bool gone = false;
  bool write = false;
  // Read before the append: once the node is on its list a release's cleanup may free it at any time.
  const bool completeAtOnce = node->completeAtOnce;
  {
    SpinHold hold(queue.listLock);
    // Checked under the lock the queue cleanup takes: a request either is on the list the cleanup
    // empties or sees the device gone.
    if (device->removed.load() || device->withdrawn.load()) {
      gone = true;
    } else {
      queue.appendLocked(node);
      if (autoInterrupt && queue.intrXferStart != 0) {
        node->state = PendingNode::State::kAwaitingAuto;
      } else {
        if (autoInterrupt) {
          printd("start autoIntrXfer epID:%02X", endpointAddress);
          queue.intrXferStart = 1;
        }
        write = true;
      }
    }
  }
  if (gone) {
    freePendingNode(node);
    completeRequestWithError(request, urb);
    return;
  }
  if (write) {
    // Raised callers and the receive thread never block on the socket: they leave the write to the
    // sender thread, as does a quirk request, which that thread completes once written.
    const bool direct = KeGetCurrentIrql() == PASSIVE_LEVEL && !onReceiveThread() && !completeAtOnce;
    if (direct) {
      // Combined sends: when another writer holds the send lock, the request stays on its list and that
      // writer sends it, with every other one left to it, before it lets go.
      markUnwritten(devNO, endpointAddress);
      if (tryAcquireSendLock()) releaseSendLock();
    } else if (!queueSendNode(devNO, endpointAddress, 0, false)) {
      failUnsentNode(queue, STATUS_INSUFFICIENT_RESOURCES);
    }
  }
  // A cancel that came before the request was on its list found nothing to do.
  if (WdfRequestIsCanceled(request)) cancelRequestOnBus(request);
}

// ---------------------------------------------------------------------------------------------------
// Unsent list and the IRP sender thread

bool TcpBus::queueSendNode(UCHAR devNO, UCHAR endpointAddress, UCHAR streamID, bool cancel) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(SendNode), SendNode::kTag);
  if (memory == nullptr) {
    printd("queueSendNode: malloc error epID:%02X", endpointAddress);
    return false;
  }
  auto* node = new (memory) SendNode;
  node->devNO = devNO;
  node->endpointAddress = endpointAddress;
  node->streamID = streamID;
  node->cancel = cancel ? 1 : 0;
  {
    SpinHold hold(unsentLock_);
    (unsentTail_ == nullptr ? unsentHead_ : unsentTail_->next) = node;
    unsentTail_ = node;
  }
  // Set after the append: the sender clears the event only under the list lock while it sees the list
  // empty, so this wake-up cannot be lost.
  KeSetEvent(&workEvent_, 0, FALSE_B);
  return true;
}

void TcpBus::failUnsentNode(EpQueue& queue, NTSTATUS status) {
  // Without a node the newest unwritten request would wait for a writer that never comes.
  PendingNode* taken = nullptr;
  {
    SpinHold hold(queue.listLock);
    for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
      if (n->state == PendingNode::State::kUnwritten) taken = n;
    }
    if (taken != nullptr) queue.unlinkLocked(taken);
  }
  if (taken == nullptr) return;
  const USBD_STATUS urbStatus =
      status == STATUS_IO_TIMEOUT ? USBD_STATUS_TIMEOUT : kUsbdInsufficientResources;
  completeRequestWithStatus(taken->request, taken->urb, urbStatus, status);
  freePendingNode(taken);
}

void TcpBus::_sendIrpThreadProc() {
  PVOID events[2] = {&stopEvent_, &workEvent_};
  for (;;) {
    SendNode* node = nullptr;
    {
      SpinHold hold(unsentLock_);
      node = unsentHead_;
      if (node != nullptr) {
        unsentHead_ = node->next;
        if (unsentHead_ == nullptr) unsentTail_ = nullptr;
      } else {
        KeClearEvent(&workEvent_);
      }
    }
    if (node == nullptr && unwrittenSummary_.load() != 0 && acquireSendLockForData()) {
      // A writer handed over what was still left to the send lock's holder (releaseSendLock). A wait
      // for the lock that gave up (the bus stops, or no progress) goes on to the wait below.
      releaseSendLock();
      continue;
    }
    if (node == nullptr) {
      if (KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE_B, nullptr, nullptr) ==
          STATUS_WAIT_0) {
        printd("_sendIrpThreadProc thread end");
        return;
      }
      continue;
    }
    processSendNode(*node);
    node->~SendNode();
    ExFreePoolWithTag(node, SendNode::kTag);
  }
}

void TcpBus::processSendNode(const SendNode& node) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(node.devNO, "TcpBus::_sendIrpThreadProc", __LINE__),
                          "TcpBus::_sendIrpThreadProc");
  if (device.get() == nullptr) {
    printd("_sendIrpThreadProc() No Device, devNO=%02X epID=%02X", node.devNO, node.endpointAddress);
    return;
  }
  if (node.cancel != 0) {
    sendCancelUrb(node.devNO, node.endpointAddress, node.streamID);
    return;
  }
  sendURB2Tunnel(*device.get(), node.endpointAddress);
}

void TcpBus::sendURB2Tunnel(USBDevice& device, UCHAR endpointAddress) {
  markUnwritten(device.devNO, endpointAddress);
  if (!acquireSendLockForData()) {
    // The request this node stood for would wait for a write that never comes; at the bus's end the
    // cleanup completes it.
    if (tunnelIsUp()) failUnsentNode(device.queue(endpointAddress), STATUS_IO_TIMEOUT);
    return;
  }
  releaseSendLock();  // writes it, with whatever else waits
}

// ---------------------------------------------------------------------------------------------------
// Combined sends

namespace {

size_t endpointSlot(UCHAR devNO, UCHAR endpointAddress) {
  return static_cast<size_t>(devNO) * 32 + (endpointAddress & 0x0F) + ((endpointAddress & 0x80) != 0 ? 16 : 0);
}

}  // namespace

void TcpBus::markUnwritten(UCHAR devNO, UCHAR endpointAddress) {
  const size_t slot = endpointSlot(devNO, endpointAddress);
  if (slot >= kEndpointSlots) return;
  // The word before the summary: a holder that sees the summary bit finds the endpoint's bit.
  unwrittenWords_[slot / 64].fetch_or(uint64_t{1} << (slot % 64));
  unwrittenSummary_.fetch_or(uint64_t{1} << (slot / 64));
}

void TcpBus::writeUnwrittenLocked(Gather& gather) {
  uint64_t summary = unwrittenSummary_.exchange(0);
  if (summary == 0) return;
  const bool up = tunnelIsUp();
  if (!up) printd("sendURB2Tunnel() : DISPATCH_THREAD_UNACTIVED !");
  while (summary != 0) {
    const auto word = static_cast<size_t>(__builtin_ctzll(summary));
    summary &= summary - 1;
    uint64_t bits = unwrittenWords_[word].exchange(0);
    while (bits != 0) {
      const size_t slot = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const auto devNO = static_cast<UCHAR>(slot / 32);
      const auto index = static_cast<UCHAR>(slot % 32);
      const auto endpointAddress = static_cast<UCHAR>((index & 0x0F) | (index >= 16 ? 0x80 : 0));
      // Not up: the requests stay pending until the queues are cleaned, as before a write.
      if (!up) continue;
      if (gather.count == kMaxGathered) {
        markUnwritten(devNO, endpointAddress);  // the next gather's
        continue;
      }
      gatherEndpoint(devNO, endpointAddress, gather);
    }
  }
  // One send for every message. A device withdrawn since its requests were taken has had its queues
  // cleaned: its messages stay off the wire (the withdrawal waits for the send lock, except on the
  // receive thread, whose cleanup leaves a request being written to its writer).
  const void* buffers[2 * kMaxGathered];
  ULONG lengths[2 * kMaxGathered];
  ULONG pieces = 0;
  for (size_t i = 0; i < gather.count; ++i) {
    GatherEntry& entry = gather.entries[i];
    const wire::RequestMessage& message = entry.message;
    if (message.headerSize == 0) continue;
    busSeams().beforeWrite(*this, entry.device->devNO, entry.endpointAddress);
    if (entry.device->withdrawn.load()) {
      entry.message.headerSize = 0;
      continue;
    }
    buffers[pieces] = message.header;
    lengths[pieces++] = static_cast<ULONG>(message.headerSize);
    if (!message.payload.empty()) {
      buffers[pieces] = message.payload.data();
      lengths[pieces++] = static_cast<ULONG>(message.payload.size());
    }
  }
  LONG result = 0;
  gather.sent = pieces != 0 && sendPiecesLocked(buffers, lengths, pieces, result);
}

void TcpBus::gatherEndpoint(UCHAR devNO, UCHAR endpointAddress, Gather& gather) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::sendURB2Tunnel", __LINE__),
                          "TcpBus::sendURB2Tunnel");
  if (device.get() == nullptr) return;
  EpQueue& queue = device->queue(endpointAddress);
  for (;;) {
    if (gather.count == kMaxGathered) {
      markUnwritten(devNO, endpointAddress);
      return;
    }
    PendingNode* claimed = nullptr;
    PendingNode* atOnce = nullptr;
    {
      SpinHold hold(queue.listLock);
      // A withdrawn device's queue is being emptied: what is still on it is the cleanup's to complete.
      const bool gone = device->removed.load() || device->withdrawn.load();
      for (PendingNode* n = gone ? nullptr : queue.head; n != nullptr; n = n->next) {
        if (n->state != PendingNode::State::kUnwritten) continue;
        if (n->completeAtOnce) {
          queue.unlinkLocked(n);
          atOnce = n;
        } else {
          claimForBuildLocked(*n);
          claimed = n;
        }
        break;
      }
    }
    if (claimed == nullptr && atOnce == nullptr) return;
    GatherEntry& entry = gather.entries[gather.count++];
    entry = GatherEntry{};
    device->incRef("TcpBus::sendURB2Tunnel", __LINE__);
    entry.device = device.get();
    entry.queue = &queue;
    entry.endpointAddress = endpointAddress;
    if (atOnce != nullptr) {
      // Off its list: nothing else completes it, and the server's answer for it finds no request.
      entry.atOnce = atOnce;
      entry.atOnceResult = buildUrbMessage(devNO, endpointAddress, queue, *atOnce, entry.message);
      if (entry.atOnceResult != BuildResult::kMessage) entry.message = wire::RequestMessage{};
    } else {
      entry.built = buildClaimed(devNO, endpointAddress, queue, claimed, entry.message);
    }
  }
}

void TcpBus::finishGather(Gather& gather) {
  for (size_t i = 0; i < gather.count; ++i) {
    GatherEntry& entry = gather.entries[i];
    USBDevice& device = *entry.device;
    if (entry.atOnce != nullptr) {
      if (entry.atOnceResult != BuildResult::kMessage) {
        finishDetached(device, entry.atOnce, entry.atOnceResult);
        entry.atOnce = nullptr;
      } else if (gather.sent && entry.message.headerSize != 0) {
        entry.atOnce->urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        completeWdfRequest(entry.atOnce->request, STATUS_SUCCESS);
      } else {
        completeRequestWithError(entry.atOnce->request, entry.atOnce->urb);
      }
      if (entry.atOnce != nullptr) freePendingNode(entry.atOnce);
    } else {
      if (entry.built.sending != nullptr) finishSending(*entry.queue, entry.built.sending);
      finishBuilt(device, entry.built);
    }
    device.decRef("TcpBus::sendURB2Tunnel", __LINE__);
  }
  gather.count = 0;
}

void TcpBus::sendCancelUrb(UCHAR devNO, UCHAR endpointAddress, UCHAR streamID) {
  wire::RequestMessage message;
  const std::optional<uint8_t> stream =
      agreed(wire::TUNNEL_OPTION_STREAMS) ? std::optional<uint8_t>(streamID) : std::nullopt;
  if (!wire::encodeCancelUrb(message, devNO, endpointAddress, stream)) return;
  if (!acquireSendLockForData()) {
    // Tried again later, unless the bus is ending (its cleanup completes the request).
    if (tunnelIsUp()) queueSendNode(devNO, endpointAddress, streamID, true);
    return;
  }
  sendMessageLocked(message);
  releaseSendLock();
}

void TcpBus::_cleanupUnsentIRPList() {
  SendNode* list = nullptr;
  {
    SpinHold hold(unsentLock_);
    list = unsentHead_;
    unsentHead_ = unsentTail_ = nullptr;
  }
  // Nodes name endpoints only: the requests they were for stay on their pending lists for the queue
  // cleanup.
  while (list != nullptr) {
    SendNode* next = list->next;
    list->~SendNode();
    ExFreePoolWithTag(list, SendNode::kTag);
    list = next;
  }
}

void TcpBus::_cleanupUnsentIRPListOfDevice(UCHAR devNO) {
  SendNode* removed = nullptr;
  {
    SpinHold hold(unsentLock_);
    SendNode* previous = nullptr;
    for (SendNode* n = unsentHead_; n != nullptr;) {
      SendNode* next = n->next;
      if (n->devNO == devNO) {
        (previous == nullptr ? unsentHead_ : previous->next) = next;
        if (unsentTail_ == n) unsentTail_ = previous;
        n->next = removed;
        removed = n;
      } else {
        previous = n;
      }
      n = next;
    }
  }
  while (removed != nullptr) {
    SendNode* next = removed->next;
    removed->~SendNode();
    ExFreePoolWithTag(removed, SendNode::kTag);
    removed = next;
  }
}

void TcpBus::_cleanupAllDeviceQueues() {
  // A message being written is finished before its request can be completed.
  acquireSendLock();
  releaseSendLock();
  for (ULONG i = 0; i < wire::kDeviceSlotCount; ++i) {
    const DeviceHold device(getAndIncRefUsbDeviceByNo(i, "TcpBus::_cleanupAllDeviceQueues", __LINE__),
                            "TcpBus::_cleanupAllDeviceQueues");
    if (device.get() != nullptr) cleanupQueues(*device.get());
  }
}

// ---------------------------------------------------------------------------------------------------
// Cancel

bool TcpBus::cancelRequestOnBus(WDFREQUEST request) {
  for (ULONG devNO = 0; devNO < wire::kDeviceSlotCount; ++devNO) {
    const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "EvtRequestCancel", __LINE__),
                            "EvtRequestCancel");
    if (device.get() == nullptr) continue;
    for (UCHAR number = 0; number < USBDevice::kEndpointNumbers; ++number) {
      for (UCHAR direction : {UCHAR{0}, UCHAR{0x80}}) {
        const UCHAR endpointAddress = number | direction;
        EpQueue& queue = device->queue(endpointAddress);
        PendingNode* local = nullptr;
        bool found = false;
        bool sendCancel = false;
        UCHAR streamID = 0;
        WDFREQUEST localRequest = nullptr;
        PURB localUrb = nullptr;
        {
          SpinHold hold(queue.listLock);
          for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
            if (n->request != request) continue;
            found = true;
            const USHORT function = n->urb->UrbHeader.Function;
            if (n->state != PendingNode::State::kWritten) {
              // The server has no message of its own for it: it is ours to complete, and no cancel goes out.
              queue.unlinkLocked(n);
              local = n;
            } else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
              if (!n->cancelQueued) {
                n->cancelQueued = true;
                sendCancel = true;
                streamID = n->streamID;
              }
            } else if (isControl(function) && !n->busy) {
              // A control transfer has no cancel message: it ends here, and its place waits for the
              // server's late answer.
              localRequest = n->takeRequestLeavingPlaceholder(&localUrb);
            } else {
              printd("Only Bulk or Interrupt is cancelable, urb->function:%08X epID:%02X", function,
                     endpointAddress);
            }
            break;
          }
        }
        if (localRequest != nullptr) {
          printd("CancelQueued: control irp=%p epID:%02X completed here", static_cast<void*>(request),
                 endpointAddress);
          completeRequestWithStatus(localRequest, localUrb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
          return true;
        }
        if (!found) continue;
        if (local != nullptr) {
          completeRequestWithStatus(local->request, local->urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
          freePendingNode(local);
        } else if (sendCancel) {
          printd("CancelQueued..irp=%p epID:%02X cancel:%d streamID:%d", static_cast<void*>(request),
                 endpointAddress, 1, streamID);
          // The request stays pending until the server's completion for it arrives.
          queueSendNode(static_cast<UCHAR>(devNO), endpointAddress, streamID, true);
        }
        return true;
      }
    }
  }
  return false;
}

void EvtRequestCancel(WDFREQUEST request) {
  printd("******** EvtRequestCancel() WdfRequest:%p", static_cast<void*>(request));
  // The request names no bus: look for it on each. Cancels are rare, so a walk is cheap enough.
  constexpr size_t kMaxBuses = 256;
  TcpBus* buses[kMaxBuses];
  size_t count = 0;
  {
    SpinHold hold(gBusListLock);
    for (TcpBus* bus = gBusList; bus != nullptr && count < kMaxBuses; bus = bus->nextInList()) {
      bus->incRef("EvtRequestCancel", __LINE__);
      buses[count++] = bus;
    }
  }
  bool found = false;
  for (size_t i = 0; i < count; ++i) {
    if (!found && buses[i]->cancelRequestOnBus(request)) found = true;
    buses[i]->decRef("EvtRequestCancel", __LINE__);
  }
  if (!found) printd("EvtRequestCancel : device not exist!");
}
