#include "driver/transfer_completion.h"
#include "driver/lock_hold.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/debug_log.h"
#include "driver/device_hold.h"
#include "driver/isoc_seam.h"
#include "driver/tcp_bus.h"
#include "driver/usb_device.h"
#include "platform/kernel/wdf_request.h"

namespace {

struct StatusRow {
  int16_t server;
  USBD_STATUS urb;
  NTSTATUS request;
};

constexpr StatusRow kStatusTable[] = {
    {0, USBD_STATUS_SUCCESS, STATUS_SUCCESS},
    {-2, USBD_STATUS_CANCELED, STATUS_CANCELLED},
    {-354, USBD_STATUS_CANCELED, STATUS_CANCELLED},
    {-360, USBD_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
    {-300, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_UNSUCCESSFUL},
    {-263, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
    {-304, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
    {-262, USBD_STATUS_BUFFER_UNDERRUN, STATUS_UNSUCCESSFUL},
    {-261, USBD_STATUS_BUFFER_OVERRUN, STATUS_UNSUCCESSFUL},
    {-260, USBD_STATUS_DATA_UNDERRUN, STATUS_UNSUCCESSFUL},
    {-259, USBD_STATUS_INTERNAL_HC_ERROR, STATUS_UNSUCCESSFUL},
    {-258, USBD_STATUS_CRC, STATUS_UNSUCCESSFUL},
    {-38, usbdStatus(0xC0000E00), STATUS_UNSUCCESSFUL},
    {-22, USBD_STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
    {-19, USBD_STATUS_DEVICE_GONE, STATUS_UNSUCCESSFUL},
};

bool isTransferRequest(USHORT function) {
  return function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX ||
         function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

bool isFrameNumberRequest(USHORT function) {
  return function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
}

void setTransferLength(PURB urb, ULONG length) {
  if (urb != nullptr && kernel::usb::isTransferFunction(urb->UrbHeader.Function))
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
}

ULONG transferCapacity(const URB& urb) {
  return urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
}

}  // namespace

EpQueue::~EpQueue() {
  cleanupqueue(*this);
}

void EpQueue::appendLocked(PendingNode* node) {
  node->next = nullptr;
  if (tail == nullptr) {
    head = node;
  } else {
    tail->next = node;
  }
  tail = node;
}

bool EpQueue::unlinkLocked(PendingNode* node) {
  PendingNode* previous = nullptr;
  for (PendingNode* n = head; n != nullptr; previous = n, n = n->next) {
    if (n != node) continue;
    (previous == nullptr ? head : previous->next) = n->next;
    if (tail == n) tail = previous;
    n->next = nullptr;
    return true;
  }
  return false;
}

bool EpQueue::hasUnwrittenLocked() const {
  for (const PendingNode* n = head; n != nullptr; n = n->next) {
    if (n->state == PendingNode::State::kUnwritten) return true;
  }
  return false;
}

NTSTATUS mapServerStatusToOsStatus(int16_t serverStatus, PURB urb) {
  for (const StatusRow& row : kStatusTable) {
    if (row.server != serverStatus) continue;
    if (serverStatus == -263) printd("!Convert overrun to stall!");
    if (urb != nullptr) urb->UrbHeader.Status = row.urb;
    return row.request;
  }
  printd("USBSoftwareBus: status:%d NOT mapped", serverStatus);
  if (urb != nullptr) urb->UrbHeader.Status = USBD_STATUS_STATUS_NOT_MAPPED;
  return STATUS_UNSUCCESSFUL;
}

void completeWdfRequest(WDFREQUEST request, NTSTATUS status) {
  // STATUS_CANCELLED here means the cancel routine runs or ran; the request is still ours to complete.
  WdfRequestUnmarkCancelable(request);
  WdfRequestComplete(request, status);
}

void completeRequestWithStatus(WDFREQUEST request, PURB urb, USBD_STATUS urbStatus, NTSTATUS status) {
  if (urb != nullptr) {
    urb->UrbHeader.Status = urbStatus;
    setTransferLength(urb, 0);
  }
  completeWdfRequest(request, status);
}

void completeRequestWithError(WDFREQUEST request, PURB urb) {
  completeRequestWithStatus(request, urb, USBD_STATUS_DEVICE_GONE, STATUS_UNSUCCESSFUL);
}

void cleanupQueueWithStatus(EpQueue& queue, int16_t serverStatus) {
  for (;;) {
    PendingNode* taken = nullptr;
    {
      SpinHold hold(queue.listLock);
      for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
        if (n->busy) {
          // The receive thread completes it when it lets go of the buffer.
          n->abandoned = true;
          n->abandonStatus = serverStatus;
          continue;
        }
        taken = n;
        break;
      }
      if (taken != nullptr) queue.unlinkLocked(taken);
    }
    if (taken == nullptr) return;
    printd("cleanupQueueWithStatus: clean queue WdfRequest %p", static_cast<void*>(taken->request));
    const NTSTATUS status = mapServerStatusToOsStatus(serverStatus, taken->urb);
    setTransferLength(taken->urb, 0);
    completeWdfRequest(taken->request, status);
    taken->~PendingNode();
    ExFreePoolWithTag(taken, PendingNode::kTag);
  }
}

void cleanupqueue(EpQueue& queue) {
  {
    SpinHold hold(queue.listLock);
    queue.intrXferStart = 0;
  }
  cleanupQueueWithStatus(queue, server_status::kDeviceGone);
}

void cleanupQueues(USBDevice& device) {
  for (auto& pair : device.queues) {
    for (EpQueue& queue : pair) cleanupqueue(queue);
  }
}

// ---------------------------------------------------------------------------------------------------
// Receive side

PendingNode* TcpBus::takeOldestWritten(EpQueue& queue, UCHAR streamID, bool (*accept)(USHORT function),
                                       bool unlink) {
  SpinHold hold(queue.listLock);
  for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
    if (n->state == PendingNode::State::kUnwritten || n->busy || n->streamID != streamID) continue;
    if (!accept(n->urb->UrbHeader.Function)) continue;
    if (unlink) {
      queue.unlinkLocked(n);
    } else {
      n->busy = true;
    }
    return n;
  }
  return nullptr;
}

void TcpBus::finishNode(PendingNode* node, int16_t serverStatus) {
  const NTSTATUS status = mapServerStatusToOsStatus(serverStatus, node->urb);
  completeWdfRequest(node->request, status);
  node->~PendingNode();
  ExFreePoolWithTag(node, PendingNode::kTag);
}

void TcpBus::restartAutoInterrupt(USBDevice& device, EpQueue& queue, UCHAR endpointAddress) {
  // The server stopped repeating after an error: the next waiting request needs a message of its own.
  bool resend = false;
  {
    SpinHold hold(queue.listLock);
    if (queue.intrXferStart == 0) return;
    printd("Clean intrXferStart flag");
    queue.intrXferStart = 0;
    for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
      if (n->state != PendingNode::State::kAwaitingAuto) continue;
      n->state = PendingNode::State::kUnwritten;
      queue.intrXferStart = 1;
      resend = true;
      break;
    }
  }
  if (resend && !queueSendNode(device.devNO, endpointAddress, 0, false)) {
    failUnsentNode(queue, STATUS_INSUFFICIENT_RESOURCES);
  }
}

bool TcpBus::receiveInto(PendingNode* node, ULONG offset, ULONG length, ULONG* placed) {
  // Only the request's own buffer, up to its capacity, takes data; the rest goes through skipBytes.
  ULONG take = 0;
  if (node != nullptr) {
    URB& urb = *node->urb;
    const ULONG capacity = transferCapacity(urb);
    UCHAR* buffer = kernel::usb::transferBufferOf(urb);
    if (buffer != nullptr && capacity > offset) take = std::min(length, capacity - offset);
    if (length > take && length != 0 && capacity != 0)
      printd("TcpBus::processNormalInData buffer too small offset:%u length:%u buflen:%u", offset, length,
             capacity);
    if (take != 0 && !fillBuf(buffer + offset, take)) return false;
  }
  *placed = take;
  return skipBytes(length - take);
}

bool TcpBus::processDataCompletion(USBDevice* device, EpQueue* queue, const wire::CompletionHeader& header,
                                   const wire::CompletionBody& body) {
  if (device == nullptr || queue == nullptr || !header.isIn()) {
    // Data for an OUT request (or for no device) has no buffer to go to.
    if (device == nullptr)
      printd("Dispatch EP%d error, devNO = 0x%02X!", header.endpointNumber(), header.devNO);
    else if (!header.isIn())
      printd("USB_IN_BULK_IN_FUNC: data for OUT epID=%02X dropped", header.endpointAddress());
    return skipBytes(body.dataLength);
  }
  const UCHAR streamID = header.endpointNumber() == 0 ? 0 : header.streamID;
  if (body.morePartsFollow) {
    PendingNode* node = takeOldestWritten(*queue, streamID, &isTransferRequest, false);
    ULONG placed = 0;
    const bool ok = receiveInto(node, node != nullptr ? node->splitOffset : 0, body.dataLength, &placed);
    if (node == nullptr) return ok;
    bool abandoned = false;
    int16_t abandonStatus = 0;
    {
      SpinHold hold(queue->listLock);
      node->busy = false;
      node->splitOffset += placed;
      abandoned = node->abandoned || !ok;
      abandonStatus = ok ? node->abandonStatus : server_status::kDeviceGone;
      if (abandoned) queue->unlinkLocked(node);
    }
    if (abandoned) {
      setTransferLength(node->urb, 0);
      finishNode(node, abandonStatus);
    }
    return ok;
  }

  PendingNode* node = takeOldestWritten(*queue, streamID, &isTransferRequest, true);
  if (node == nullptr) printd("Dispatch EP%d error, no original IRP", header.endpointNumber());
  const ULONG offset = node != nullptr ? node->splitOffset : 0;
  ULONG placed = 0;
  if (!receiveInto(node, offset, body.dataLength, &placed)) {
    printd("USB_IN_BULK_IN_FUNC: fillBuf err5");
    if (node != nullptr) {
      completeRequestWithError(node->request, node->urb);
      node->~PendingNode();
      ExFreePoolWithTag(node, PendingNode::kTag);
    }
    return false;
  }
  if (node == nullptr) return true;
  setTransferLength(node->urb, offset + placed);
  if (body.status != 0) {
    printd("USB_IN_BULK_IN_FUNC: epID=%02X func=%08X status=%d length=%u irp=%p", header.endpointAddress(),
           node->urb->UrbHeader.Function, body.status, body.dataLength, static_cast<void*>(node->request));
  }
  finishNode(node, body.status);
  if (body.status != 0 && queue->transferType == USB_ENDPOINT_TYPE_INTERRUPT)
    restartAutoInterrupt(*device, *queue, header.endpointAddress());
  return true;
}

bool TcpBus::processTransferCompletion(const wire::CompletionHeader& header) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(header.devNO, "TcpBus::processTransferCompletion", __LINE__),
      "TcpBus::processTransferCompletion");
  EpQueue* queue = device.get() != nullptr ? &device.get()->queue(header.endpointAddress()) : nullptr;
  const bool bulk = queue != nullptr && queue->transferType == USB_ENDPOINT_TYPE_BULK;
  wire::CallbackSource source(
      [this](uint8_t* dst, size_t n) { return n <= MAXLONG && fillBuf(dst, static_cast<ULONG>(n)); });
  wire::CompletionBody body;
  // An undefined function or an impossible length ends the connection before any request is taken.
  if (auto status = wire::decodeCompletionBody(header, source, bulk, body); !status) {
    printd("TcpBus: completion funcEP 0x%02X not read: %s %s", header.funcEP,
           wire::wireErrorName(status.error), status.detail.c_str());
    return false;
  }
  switch (body.kind) {
    case wire::CompletionKind::kIsocRead:
      return isocSeam().processIsocInData(*this, header, body);
    case wire::CompletionKind::kData:
      return processDataCompletion(device.get(), queue, header, body);
    case wire::CompletionKind::kTransferred: {
      PendingNode* node = queue != nullptr
                              ? takeOldestWritten(*queue, header.endpointNumber() == 0 ? 0 : header.streamID,
                                                  &isTransferRequest, true)
                              : nullptr;
      if (node == nullptr) {
        printd("Dispatch EP%d error, no original IRP", header.endpointNumber());
        return true;
      }
      // Never more than the request asked for.
      setTransferLength(node->urb, std::min(body.transferred, transferCapacity(*node->urb)));
      if (body.status != 0) {
        printd("USB_IN_BULK_OUT_FUNC: epID=%02X func=%02X status=%d length=%u irp=%p",
               header.endpointAddress(), header.function(), body.status, body.transferred,
               static_cast<void*>(node->request));
      }
      finishNode(node, body.status);
      return true;
    }
    case wire::CompletionKind::kFrameNumber: {
      PendingNode* node =
          queue != nullptr ? takeOldestWritten(*queue, 0, &isFrameNumberRequest, true) : nullptr;
      if (node == nullptr) {
        printd("USB_IN_GET_CURRENT_FRAME_NUMBER: no frame-number request on epNO=%d",
               header.endpointNumber());
        return true;
      }
      node->urb->UrbGetCurrentFrameNumber.FrameNumber = body.frameNumber;
      if (body.status != 0) {
        printd("USB_IN_GET_CURRENT_FRAME_NUMBER: epNO=%d status=%d irp=%p frame=%u", header.endpointNumber(),
               body.status, static_cast<void*>(node->request), body.frameNumber);
      }
      finishNode(node, body.status);
      return true;
    }
    case wire::CompletionKind::kUndefined:
      break;
  }
  return false;
}
