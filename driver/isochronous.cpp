// Isochronous transfers. OUT requests are accepted at once: their message goes into the endpoint's
// ring, which the writer thread drains to the socket every millisecond, and the completer thread
// completes them once their frames have passed on the frame counter. IN requests wait on the pending
// list; their read messages go out through the IRP sender thread, and the packets of the server's
// completions are gathered in the endpoint's staging area until the oldest request's count is reached.
#include <algorithm>
#include <cstring>
#include <new>

#include "driver/debug_log.h"
#include "driver/device_hold.h"
#include "driver/frame_counter.h"
#include "driver/isoc_frames.h"
#include "driver/lock_hold.h"
#include "driver/tcp_bus.h"
#include "driver/transfer_completion.h"
#include "driver/usb_device.h"
#include "platform/kernel/kernel_time.h"
#include "platform/kernel/wdf_request.h"

namespace {

constexpr USBD_STATUS kUsbdInsufficientResources = usbdStatus(0xC0001000);
constexpr LONGLONG kOneMillisecond = 10'000;  // 100-ns units

bool isIsochronous(USHORT function) {
  return function == URB_FUNCTION_ISOCH_TRANSFER;
}

// Bytes of packet k: up to the next packet's offset, the last one up to the transfer length.
ULONG packetSlot(const _URB_ISOCH_TRANSFER& urb, ULONG k) {
  const ULONG end = k + 1 < urb.NumberOfPackets ? urb.IsoPacket[k + 1].Offset : urb.TransferBufferLength;
  return end - urb.IsoPacket[k].Offset;
}

// An isochronous URB the paths below can trust: 1 to kMaxIsocPacketCount packets whose offsets start at
// 0, never decrease and stay within a buffer that exists.
bool validIsochronousUrb(URB& urb) {
  const _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
  if (iso.NumberOfPackets == 0 || iso.NumberOfPackets > wire::kMaxIsocPacketCount) return false;
  if (iso.TransferBufferLength != 0 && kernel::usb::transferBufferOf(urb) == nullptr) return false;
  if (iso.IsoPacket[0].Offset != 0) return false;
  for (ULONG k = 1; k < iso.NumberOfPackets; ++k) {
    if (iso.IsoPacket[k].Offset < iso.IsoPacket[k - 1].Offset) return false;
  }
  return iso.IsoPacket[iso.NumberOfPackets - 1].Offset <= iso.TransferBufferLength;
}

// The request's own packet table, read in place.
wire::PacketOffsets packetOffsets(const _URB_ISOCH_TRANSFER& urb) {
  return {&urb.IsoPacket[0].Offset, urb.NumberOfPackets, sizeof(USBD_ISO_PACKET_DESCRIPTOR)};
}

// A count of the ring, read under the ring's own lock: the other side changes it under that lock only.
ULONG ringCount(RingBuffer* ring, ULONG RingBuffer::*count) {
  SpinHold hold(ring->lock);
  return ring->*count;
}

void freeOutNode(IsocOutNode* node) {
  node->~IsocOutNode();
  ExFreePoolWithTag(node, IsocOutNode::kTag);
}

// Every packet of a request whose frames have passed: sent whole, or lost with its message; a request
// flushed by the queue cleanup was cancelled.
void completeIsocOut(IsocOutNode* node) {
  _URB_ISOCH_TRANSFER& iso = node->urb->UrbIsochronousTransfer;
  if (node->cancelled) {
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
      iso.IsoPacket[k].Length = 0;
      iso.IsoPacket[k].Status = USBD_STATUS_CANCELED;
    }
    iso.ErrorCount = iso.NumberOfPackets;
    completeRequestWithStatus(node->request, node->urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    freeOutNode(node);
    return;
  }
  for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
    iso.IsoPacket[k].Length = node->dropped ? 0 : packetSlot(iso, k);
    iso.IsoPacket[k].Status = node->dropped ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : USBD_STATUS_SUCCESS;
  }
  iso.ErrorCount = node->dropped ? iso.NumberOfPackets : 0;
  node->urb->UrbHeader.Status = node->dropped ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
  completeWdfRequest(node->request, node->dropped ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
  freeOutNode(node);
}

// Empties the ring on the reader's side: requests whose bytes were still in it lost their data.
// isocLock held.
void flushRingLocked(IsocEndpointState& isoc) {
  ringbufReset(isoc.ring);
  for (IsocOutNode* n = isoc.head; n != nullptr; n = n->next) {
    if (n->endTotal > isoc.takenTotal) n->dropped = true;
  }
  isoc.takenTotal = isoc.writtenTotal;
  isoc.flushRequested = false;
}

}  // namespace

IsocEndpointState::~IsocEndpointState() {
  // The queue's cleanup completed the requests; only the memory is left.
  if (ringBlock != nullptr) ExFreePoolWithTag(ringBlock, kRingTag);
  if (ring != nullptr) ExFreePoolWithTag(ring, kRingTag);
  if (staging != nullptr) ExFreePoolWithTag(staging, kStagingTag);
  if (table != nullptr) ExFreePoolWithTag(table, kStagingTag);
}

void cleanupIsocOutList(EpQueue& queue) {
  {
    // What is still in the ring is not sent any more: its requests end cancelled, not successful.
    SpinHold hold(queue.isoc.isocLock);
    IsocEndpointState& isoc = queue.isoc;
    if (isoc.ring != nullptr) {
      ringbufReset(isoc.ring);
      for (IsocOutNode* n = isoc.head; n != nullptr; n = n->next) {
        if (n->endTotal > isoc.takenTotal && !n->dropped) n->cancelled = true;
      }
      isoc.takenTotal = isoc.writtenTotal;
      isoc.flushRequested = false;
    }
  }
  for (;;) {
    IsocOutNode* node = nullptr;
    {
      SpinHold hold(queue.isoc.isocLock);
      node = queue.isoc.head;
      if (node == nullptr) {
        queue.nextIsocFrame = -1;
        return;
      }
      queue.isoc.head = node->next;
      if (queue.isoc.head == nullptr) queue.isoc.tail = nullptr;
    }
    printd("clean isoc out list irp:%p", static_cast<void*>(node->request));
    completeIsocOut(node);
  }
}

// ---------------------------------------------------------------------------------------------------
// Submission

void TcpBus::takeIsochronous(USBDevice& device, UCHAR endpointAddress, WDFREQUEST request, PURB urb) {
  // Only an endpoint the configuration names isochronous takes isochronous requests.
  if ((endpointAddress & 0x0F) == 0 ||
      device.queue(endpointAddress).transferType != USB_ENDPOINT_TYPE_ISOCHRONOUS ||
      !validIsochronousUrb(*urb)) {
    printd("startIO: invalid isochronous request epID:%02X", endpointAddress);
    completeRequestWithStatus(request, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    return;
  }
  if ((endpointAddress & 0x80) == 0) {
    specialProcessForIsocwrite(device, endpointAddress, request, urb);
  } else {
    isocInSubmit(device, endpointAddress, request, urb);
  }
}

namespace {

// The length of the request's USB_OUT_ISOC_WRITE_FUNC (with the version-1 header or without); false
// (logged) when it has no data to send.
bool isocWriteSize(const char* writer, UCHAR devNO, UCHAR endpointAddress, URB& urb, bool v1Header,
                   size_t* size) {
  const _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
  const UCHAR* buffer = kernel::usb::transferBufferOf(urb);
  if (buffer == nullptr && iso.TransferBufferLength != 0) {
    printd("%s: get buf failed", writer);
    return false;
  }
  return static_cast<bool>(wire::isocWriteSize(devNO, endpointAddress, {buffer, iso.TransferBufferLength},
                                               packetOffsets(iso), v1Header, size));
}

// Formats the message straight into the ring's free space; false when it does not fit.
bool formatIntoRing(RingBuffer* ring, UCHAR devNO, UCHAR endpointAddress, URB& urb, bool v1Header,
                    size_t size) {
  RingSpan span;
  if (size > ring->size || !ringbufReserve(ring, static_cast<ULONG>(size), &span)) return false;
  const _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
  wire::writeIsocWrite({span.first, span.firstLength}, {span.second, span.secondLength}, devNO,
                       endpointAddress, {kernel::usb::transferBufferOf(urb), iso.TransferBufferLength},
                       packetOffsets(iso), v1Header);
  ringbufCommit(ring, static_cast<ULONG>(size));
  return true;
}

}  // namespace

bool TcpBus::isocWriteCopyDataToRingbuf(UCHAR devNO, UCHAR endpointAddress, PURB urb, RingBuffer* ring,
                                        size_t size) {
  return formatIntoRing(ring, devNO, endpointAddress, *urb, false, size);
}

bool TcpBus::isocWriteCopyDataToRingbuf_V1(UCHAR devNO, UCHAR endpointAddress, PURB urb, RingBuffer* ring,
                                           size_t size) {
  return formatIntoRing(ring, devNO, endpointAddress, *urb, true, size);
}

void TcpBus::specialProcessForIsocwrite(USBDevice& device, UCHAR endpointAddress, WDFREQUEST request,
                                        PURB urb) {
  EpQueue& queue = device.queue(endpointAddress);
  IsocEndpointState& isoc = queue.isoc;
  _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  const bool v1Header = agreed(wire::TUNNEL_OPTION_ISOC_OUT_V1);
  size_t size = 0;
  if (!isocWriteSize(v1Header ? "isocWriteCopyDataToRingbuf_V1" : "isocWriteCopyDataToRingbuf", device.devNO,
                     endpointAddress, *urb, v1Header, &size)) {
    completeRequestWithStatus(request, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    return;
  }
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(IsocOutNode), IsocOutNode::kTag);
  if (memory == nullptr) {
    printd("isoc out: node malloc error epID:%02X", endpointAddress);
    completeRequestWithStatus(request, urb, kUsbdInsufficientResources, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  auto* node = new (memory) IsocOutNode;
  node->request = request;
  node->urb = urb;
  // A cancel finds it on no pending list: it completes with its frames, as every OUT request does.
  if (WdfRequestMarkCancelableEx(request, &EvtRequestCancel) == STATUS_CANCELLED) {
    freeOutNode(node);
    completeRequestWithStatus(request, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return;
  }
  const ULONG frame = updateFrameCounter();
  bool gone = false;
  bool noRing = false;
  bool firstRing = false;
  bool dropped = false;
  {
    SpinHold hold(isoc.isocLock);
    // Checked under the lock the queue cleanup takes: a request either is on the list it empties or
    // sees the device gone.
    if (device.removed.load() || device.withdrawn.load()) {
      gone = true;
    } else if (isoc.ring == nullptr) {
      auto* ring = static_cast<RingBuffer*>(
          ExAllocatePoolWithTag(NonPagedPool, sizeof(RingBuffer), IsocEndpointState::kRingTag));
      auto* block = static_cast<UCHAR*>(
          ExAllocatePoolWithTag(NonPagedPool, IsocEndpointState::kRingBytes, IsocEndpointState::kRingTag));
      if (ring == nullptr || block == nullptr) {
        if (ring != nullptr) ExFreePoolWithTag(ring, IsocEndpointState::kRingTag);
        if (block != nullptr) ExFreePoolWithTag(block, IsocEndpointState::kRingTag);
        noRing = true;
      } else {
        ringbufInit(ring, &stopEvent_, block, IsocEndpointState::kRingBytes);
        isoc.ring = ring;
        isoc.ringBlock = block;
        firstRing = isocRings_.fetch_add(1) == 0;
      }
    }
    if (!gone && !noRing) {
      const bool asap = (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
      if (asap || isocStartTooFarAhead(iso.StartFrame, frame)) {
        const ULONG start = queue.nextIsocFrame == -1 ? frame : static_cast<ULONG>(queue.nextIsocFrame);
        queue.nextIsocFrame = static_cast<LONG>(start + iso.NumberOfPackets);
        iso.StartFrame = start;
      }
      // A full ring is emptied by its reader, never under its copy: this message is dropped and the
      // reader flushes what is left, so the stream starts again in step.
      // The message is built in the ring itself, so a request costs its node and one copy of its data.
      const bool written =
          !isoc.flushRequested &&
          (v1Header ? isocWriteCopyDataToRingbuf_V1(device.devNO, endpointAddress, urb, isoc.ring, size)
                    : isocWriteCopyDataToRingbuf(device.devNO, endpointAddress, urb, isoc.ring, size));
      if (!written) {
        dropped = true;
        node->dropped = true;
        isoc.flushRequested = true;
        ++isoc.droppedMessages;
      } else {
        isoc.writtenTotal += size;
        isoc.highWater = std::max(isoc.highWater, ringCount(isoc.ring, &RingBuffer::used));
      }
      node->endTotal = isoc.writtenTotal;
      (isoc.tail == nullptr ? isoc.head : isoc.tail->next) = node;
      isoc.tail = node;
    }
  }
  if (gone || noRing) {
    freeOutNode(node);
    if (noRing) {
      printd("isoc out: ring malloc error epID:%02X", endpointAddress);
      completeRequestWithStatus(request, urb, kUsbdInsufficientResources, STATUS_INSUFFICIENT_RESOURCES);
    } else {
      completeRequestWithError(request, urb);
    }
    return;
  }
  if (firstRing) KeSetEvent(&isocWorkEvent_, 0, FALSE_B);
  if (dropped) {
    printd(v1Header ? "isoc CopyData Drop pkt epID:%02X" : "isoc out CopyData Drop pkt epID:%02X",
           endpointAddress);
  }
}

void TcpBus::isocInSubmit(USBDevice& device, UCHAR endpointAddress, WDFREQUEST request, PURB urb) {
  EpQueue& queue = device.queue(endpointAddress);
  const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  ULONG slot = 0;
  for (ULONG k = 0; k < iso.NumberOfPackets; ++k) slot = std::max(slot, packetSlot(iso, k));
  {
    SpinHold hold(queue.isoc.isocLock);
    queue.isoc.askedPackets = std::max(queue.isoc.askedPackets, iso.NumberOfPackets);
    queue.isoc.askedSlotBytes = std::max(queue.isoc.askedSlotBytes, slot);
    queue.isoc.lastAskedPackets = iso.NumberOfPackets;
  }
  PendingNode* node = newPendingNode(request, urb);
  if (node == nullptr) return;
  if (WdfRequestMarkCancelableEx(request, &EvtRequestCancel) == STATUS_CANCELLED) {
    freePendingNode(node);
    completeRequestWithStatus(request, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return;
  }
  const bool perRequest = agreed(wire::TUNNEL_OPTION_ISOC_IN_PER_REQUEST);
  bool gone = false;
  bool queueIt = false;
  {
    SpinHold hold(queue.listLock);
    if (device.removed.load() || device.withdrawn.load()) {
      gone = true;
    } else {
      queue.appendLocked(node);
      if (!perRequest && queue.NoAutoIsocIn == 0 && queue.isocInStarted != 0) {
        // The server streams this endpoint: the request waits for the next completions.
        node->state = PendingNode::State::kAwaitingAuto;
      } else {
        node->isocReads = 1;
        if (!perRequest && queue.NoAutoIsocIn == 0) {
          printd("set isoc in auto start");
          node->isocReads = 2;
          queue.isocInStarted = 1;
        }
        queueIt = true;
      }
    }
  }
  if (gone) {
    freePendingNode(node);
    completeRequestWithError(request, urb);
    return;
  }
  // Always through the IRP sender thread: the submitting thread may be raised or the receive thread.
  if (queueIt && !queueSendNode(device.devNO, endpointAddress, 0, false))
    failUnsentNode(queue, STATUS_INSUFFICIENT_RESOURCES);
  if (WdfRequestIsCanceled(request)) cancelRequestOnBus(request);
}

bool TcpBus::isocReadData(UCHAR devNO, UCHAR endpointAddress, const PendingNode& node,
                          wire::RequestMessage& message) {
  const _URB_ISOCH_TRANSFER& iso = node.urb->UrbIsochronousTransfer;
  const auto offsets = packetOffsets(iso);
  const uint32_t packetSize = wire::isocPacketSize(iso.TransferBufferLength, offsets);
  for (UCHAR i = 0; i < std::max<UCHAR>(node.isocReads, 1); ++i) {
    if (!wire::encodeIsocRead(message, devNO, endpointAddress, iso.TransferBufferLength, iso.NumberOfPackets,
                              packetSize)) {
      printd("isocReadDataSplit error, devNO = 0x%02X!", devNO);
      return false;
    }
  }
  return true;
}

void TcpBus::isocStreamReset(UCHAR devNO, const UCHAR setup[8]) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::isocStreamReset", __LINE__),
                          "TcpBus::isocStreamReset");
  if (device.get() == nullptr) return;
  const bool setConfig = setup[0] == 0x00 && setup[1] == 0x09;
  const bool setInterface = setup[0] == 0x01 && setup[1] == 0x0B;
  for (UCHAR number = 1; number < USBDevice::kEndpointNumbers; ++number) {
    const UCHAR endpointAddress = number | 0x80;
    EpQueue& queue = device->queue(endpointAddress);
    if (queue.transferType != USB_ENDPOINT_TYPE_ISOCHRONOUS) continue;
    const bool touched = setConfig || (setInterface && queue.interfaceNumber == setup[4]) ||
                         (!setConfig && !setInterface && setup[4] == endpointAddress);
    if (!touched) continue;
    bool restart = false;
    {
      SpinHold hold(queue.listLock);
      if (queue.isocInStarted == 0) continue;
      queue.isocInStarted = 0;
      // A request that waited for the stream asks for it again.
      for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
        if (n->state != PendingNode::State::kAwaitingAuto) continue;
        n->state = PendingNode::State::kUnwritten;
        n->isocReads = 2;
        queue.isocInStarted = 1;
        restart = true;
        break;
      }
    }
    printd("isoc in stream of epID:%02X ends with the device's reset", endpointAddress);
    if (restart && !queueSendNode(devNO, endpointAddress, 0, false))
      failUnsentNode(queue, STATUS_INSUFFICIENT_RESOURCES);
  }
}

// ---------------------------------------------------------------------------------------------------
// IN completions (receive thread)

namespace {

// Grows the staging area to the sizes asked so far, keeping what is staged. False when it cannot be had.
bool growStaging(IsocEndpointState& isoc) {
  ULONG packets = 0;
  ULONG slotBytes = 0;
  {
    SpinHold hold(isoc.isocLock);
    packets = isoc.askedPackets;
    slotBytes = isoc.askedSlotBytes;
  }
  if (packets <= isoc.slots && slotBytes <= isoc.slotBytes && isoc.staging != nullptr) return true;
  packets = std::max(packets, isoc.slots);
  slotBytes = std::max(slotBytes, isoc.slotBytes);
  if (packets == 0) return false;
  const size_t bytes = size_t{packets} * std::max<ULONG>(slotBytes, 1);
  auto* staging =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, IsocEndpointState::kStagingTag));
  if (staging == nullptr) {
    printd("isocReadDataSplit malloc %u error", static_cast<unsigned>(bytes));
    return isoc.staging != nullptr;
  }
  auto* table = static_cast<IsocPacketEntry*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(IsocPacketEntry) * packets, IsocEndpointState::kStagingTag));
  if (table == nullptr) {
    printd("isocReadDataSplit malloc2 %u error", static_cast<unsigned>(packets));
    ExFreePoolWithTag(staging, IsocEndpointState::kStagingTag);
    return isoc.staging != nullptr;
  }
  for (ULONG k = 0; k < packets; ++k) new (&table[k]) IsocPacketEntry;
  for (ULONG k = 0; k < isoc.received && k < isoc.slots; ++k) {
    table[k] = isoc.table[k];
    std::memcpy(staging + size_t{k} * slotBytes, isoc.staging + size_t{k} * isoc.slotBytes, table[k].length);
  }
  if (isoc.staging != nullptr) ExFreePoolWithTag(isoc.staging, IsocEndpointState::kStagingTag);
  if (isoc.table != nullptr) ExFreePoolWithTag(isoc.table, IsocEndpointState::kStagingTag);
  isoc.staging = staging;
  isoc.table = table;
  isoc.slots = packets;
  isoc.slotBytes = slotBytes;
  return true;
}

}  // namespace

bool TcpBus::stageIsocPackets(EpQueue* queue, UCHAR endpointAddress, uint32_t packetCount) {
  wire::CallbackSource source(
      [this](uint8_t* dst, size_t n) { return n <= MAXLONG && fillBuf(dst, static_cast<ULONG>(n)); });
  IsocEndpointState* isoc = queue != nullptr && growStaging(queue->isoc) ? &queue->isoc : nullptr;
  if (queue != nullptr && isoc == nullptr) printd("processIsocInData ep buf error");
  for (uint32_t i = 0; i < packetCount; ++i) {
    wire::IsocPacketHeader packet;
    if (!wire::decodeIsocPacketHeader(source, packet)) {
      printd("processIsocInData: fillBuf err%d", i == 0 ? 9 : 10);
      return false;
    }
    ULONG take = 0;
    if (isoc != nullptr && isoc->received < isoc->slots) {
      // Each packet keeps to its slot; what does not fit is read off and dropped.
      take = std::min<ULONG>(packet.length, isoc->slotBytes);
      IsocPacketEntry& entry = isoc->table[isoc->received];
      entry.length = take;
      entry.status = packet.status;
      if (take != 0 && !fillBuf(isoc->staging + size_t{isoc->received} * isoc->slotBytes, take)) {
        printd("processIsocInData: fillBuf err11");
        return false;
      }
      ++isoc->received;
    } else if (isoc != nullptr) {
      ++isoc->overflowPackets;
    }
    if (!skipBytes(packet.length - take)) {
      printd("processIsocInData: fillBuf err line:%d", __LINE__);
      return false;
    }
  }
  if (isoc != nullptr && isoc->overflowPackets != 0 && isoc->received == isoc->slots) {
    printd("processIsocInData: epID:%02X %u packets beyond the table dropped", endpointAddress,
           isoc->overflowPackets);
  }
  return true;
}

bool TcpBus::finishIsocIn(EpQueue& queue, int16_t status) {
  IsocEndpointState& isoc = queue.isoc;
  // The oldest request decides how many packets make it whole.
  ULONG wanted = 0;
  {
    SpinHold hold(queue.listLock);
    for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
      if (n->state == PendingNode::State::kUnwritten || n->busy || n->isPlaceholder()) continue;
      if (!isIsochronous(n->urb->UrbHeader.Function)) continue;
      wanted = n->urb->UrbIsochronousTransfer.NumberOfPackets;
      break;
    }
  }
  if (wanted == 0) {
    SpinHold hold(isoc.isocLock);
    wanted = isoc.lastAskedPackets;
  }
  wanted = std::min(std::max<ULONG>(wanted, 1), isoc.slots);
  if (isoc.received < wanted) return false;

  PendingNode* node = takeOldestWritten(queue, 0, &isIsochronous, true);
  if (node == nullptr) {
    printd("processIsocInData no irp!");
    ++isoc.noIrpDrops;
  } else {
    URB& urb = *node->urb;
    _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
    UCHAR* buffer = kernel::usb::transferBufferOf(urb);
    ULONG copied = 0;
    ULONG errors = isoc.errorSum;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
      USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[k];
      if (k >= isoc.received) {
        // Only the packets it actually received count.
        packet.Length = 0;
        packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        ++errors;
        continue;
      }
      const IsocPacketEntry& entry = isoc.table[k];
      const ULONG length = std::min(entry.length, packetSlot(iso, k));
      if (length != 0 && buffer != nullptr)
        std::memcpy(buffer + packet.Offset, isoc.staging + size_t{k} * isoc.slotBytes, length);
      packet.Length = length;
      URB mapped{};
      mapServerStatusToOsStatus(entry.status, &mapped);
      packet.Status = mapped.UrbHeader.Status;
      copied += length;
    }
    iso.TransferBufferLength = copied;
    iso.StartFrame = currentFrameCounter();
    iso.ErrorCount = errors;
    const NTSTATUS requestStatus = mapServerStatusToOsStatus(status, &urb);
    if (!queueSpecialCompletion(node->request, &urb, requestStatus))
      completeWdfRequest(node->request, requestStatus);
    freePendingNode(node);
  }
  isoc.errorSum = 0;
  isoc.overflowPackets = 0;
  if (node == nullptr || isoc.received == wanted) {
    isoc.received = 0;
    return false;
  }
  // Packets beyond this request (a completion that brought more than it needed) start the next one.
  const ULONG rest = isoc.received - wanted;
  std::memmove(isoc.table, isoc.table + wanted, sizeof(IsocPacketEntry) * rest);
  std::memmove(isoc.staging, isoc.staging + size_t{wanted} * isoc.slotBytes, size_t{rest} * isoc.slotBytes);
  isoc.received = rest;
  return true;
}

bool TcpBus::processIsocInData(const wire::CompletionHeader& header, const wire::CompletionBody& body) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(header.devNO, "TcpBus::processIsocInData", __LINE__),
                          "TcpBus::processIsocInData");
  if (device.get() == nullptr) printd("processIsocInData error, devNO = 0x%02X!", header.devNO);
  const UCHAR endpointAddress = header.endpointAddress();
  // Only an IN endpoint stages packets; a completion for anything else is read and dropped.
  EpQueue* queue = device.get() != nullptr && header.isIn() ? &device->queue(endpointAddress) : nullptr;
  if (!stageIsocPackets(queue, endpointAddress, body.packetCount)) return false;
  if (queue == nullptr || queue->isoc.staging == nullptr) return true;
  IsocEndpointState& isoc = queue->isoc;
  isoc.errorSum = body.errorCount > ~isoc.errorSum ? ~ULONG{0} : isoc.errorSum + body.errorCount;
  while (finishIsocIn(*queue, body.status)) {
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Writer and completer

void TcpBus::drainIsocRings() {
  if (isocRings_.load() == 0) return;
  for (ULONG devNO = 0; devNO < wire::kDeviceSlotCount; ++devNO) {
    const DeviceHold device(
        getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_sendIsocWriteDataThreadProc", __LINE__),
        "TcpBus::_sendIsocWriteDataThreadProc");
    if (device.get() == nullptr) continue;
    const bool shown = device->reportMe.load() != 0;
    for (UCHAR number = 1; number < USBDevice::kEndpointNumbers; ++number) {
      IsocEndpointState& isoc = device->queue(number).isoc;
      RingSpan span;
      ULONG got = 0;
      {
        SpinHold hold(isoc.isocLock);
        if (isoc.ring == nullptr) continue;
        // A device that is not shown sends nothing: its data is flushed like an overflowing ring's.
        if (isoc.flushRequested || !shown) flushRingLocked(isoc);
        // Sent from where the messages lie: an emptying meanwhile leaves these bytes alone until
        // they are consumed, and the device reference keeps the ring.
        got = ringbufPeek(isoc.ring, ringCount(isoc.ring, &RingBuffer::used), &span);
        isoc.takenTotal += got;
      }
      if (got == 0) continue;
      acquireSendLock();
      LONG result;
      sendLocked(span.first, span.firstLength, span.second, span.secondLength, result);
      releaseSendLock();
      ringbufConsume(isoc.ring, got);
    }
  }
}

void TcpBus::completeDueIsocRequests(ULONG frame) {
  if (isocRings_.load() == 0) return;
  for (ULONG devNO = 0; devNO < wire::kDeviceSlotCount; ++devNO) {
    const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "_isocIrpCompleteThread", __LINE__),
                            "_isocIrpCompleteThread");
    if (device.get() == nullptr) continue;
    for (UCHAR number = 1; number < USBDevice::kEndpointNumbers; ++number) {
      EpQueue& queue = device->queue(number);
      for (;;) {
        IsocOutNode* node = nullptr;
        bool nextOverdue = false;
        {
          SpinHold hold(queue.isoc.isocLock);
          node = queue.isoc.head;
          if (node == nullptr) {
            queue.nextIsocFrame = -1;
            break;
          }
          const _URB_ISOCH_TRANSFER& iso = node->urb->UrbIsochronousTransfer;
          if (!isocRequestDue(iso.StartFrame, iso.NumberOfPackets, frame)) break;
          queue.isoc.head = node->next;
          if (queue.isoc.head == nullptr) queue.isoc.tail = nullptr;
          nextOverdue = node->next != nullptr && node->next->urb->UrbIsochronousTransfer.StartFrame < frame;
        }
        completeIsocOut(node);
        if (!nextOverdue) break;
      }
    }
  }
}

namespace {

// Waits for stop or `event`; true when the event ended the wait.
bool waitUnlessStopped(KEVENT* stop, KEVENT* event) {
  PVOID events[2] = {stop, event};
  return KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE_B, nullptr, nullptr) ==
         STATUS_WAIT_1;
}

}  // namespace

void TcpBus::_sendIsocWriteDataThreadProc() {
  // A slow handshake does not end the writer: it waits for the tunnel, then for the first isochronous
  // OUT request (or for the end of the bus), and ticks from then on.
  if (!waitUnlessStopped(&stopEvent_, &tunnelUpEvent_) || !waitUnlessStopped(&stopEvent_, &isocWorkEvent_)) {
    printd("_sendIsocWriteDataThreadProc end");
    return;
  }
  printd("_sendIsocWriteDataThreadProc start");
  LARGE_INTEGER tick;
  tick.QuadPart = -kOneMillisecond;
  while (KeWaitForSingleObject(&stopEvent_, Executive, KernelMode, FALSE_B, &tick) == STATUS_TIMEOUT) {
    if (tunnelIsUp()) drainIsocRings();
  }
  printd("_sendIsocWriteDataThreadProc end");
}

void TcpBus::_isocIrpCompleteThread() {
  // Nothing to complete before the first isochronous OUT request.
  if (!waitUnlessStopped(&stopEvent_, &isocWorkEvent_)) {
    printd("_isocIrpCompleteThread");
    return;
  }
  ExSetTimerResolution(static_cast<ULONG>(kOneMillisecond), TRUE_B);
  LARGE_INTEGER tick;
  tick.QuadPart = -kOneMillisecond;
  while (KeWaitForSingleObject(&stopEvent_, Executive, KernelMode, FALSE_B, &tick) == STATUS_TIMEOUT) {
    completeDueIsocRequests(updateFrameCounter());
  }
  ExSetTimerResolution(0, FALSE_B);
  printd("_isocIrpCompleteThread");
}
