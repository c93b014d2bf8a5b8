/*
 * Matches completion messages to the requests waiting on an endpoint's queue, fills in their URBs
 * and completes them; aborts and cleanups end waiting requests early. A completion goes from
 * processTransferCompletion, which decodes the body, through a search of the queue to finishNode.
 * The queue's listLock guards the list and the node flags, but receiving, sending and completing
 * happen with it released, so a node in use is first unlinked or marked busy. An aborted request
 * can leave a placeholder, a node without a request, so that its late answer is not taken for the
 * next request's.
 */
#include "driver/transfer_completion.h"
#include "driver/lock_hold.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/debug_log.h"
#include "driver/device_hold.h"
#include "driver/tcp_bus.h"
#include "driver/usb_device.h"
#include "platform/kernel/wdf_request.h"

namespace {

// One server status with the two results it gives: one for the URB header, one for the WDF
// request.
struct StatusRow {
  int16_t server;
  USBD_STATUS urb;
  NTSTATUS request;
};

// Searched from the top, the first match wins. Several server codes may share a result: -2 and
// -354 both end as cancelled.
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

// The requests takeAnswered may pair with an answer. Others, such as a frame-number query, wait on
// the same queues but are found through takeOldestWritten.
bool isTransferRequest(USHORT function) {
  return function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX ||
         function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

bool isCancelAnswer(int16_t serverStatus) {
  return serverStatus == server_status::kCancelled || serverStatus == server_status::kCancelledByHost;
}

bool isFrameNumberRequest(USHORT function) {
  return function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
}

// Accepts a null URB, as a placeholder has, and leaves alone URBs whose function carries no
// transfer length.
void setTransferLength(PURB urb, ULONG length) {
  if (urb != nullptr && kernel::usb::isTransferFunction(urb->UrbHeader.Function))
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
}

// The field holds the buffer's capacity until setTransferLength overwrites it with the result, so
// it has to be read first. A 512-byte request answered with 600 bytes transferred is reported as
// min(600, 512) = 512.
ULONG transferCapacity(const URB& urb) {
  return urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
}

}  // namespace

// Undoes the placement new: the destructor runs by hand, then the pool block goes back under the
// tag it was allocated with. The node must be off its list by now.
void freePendingNode(PendingNode* node) {
  node->~PendingNode();
  ExFreePoolWithTag(node, PendingNode::kTag);
}

// On null the request has already been completed with an error, so the caller must not touch the
// request or its URB again.
PendingNode* newPendingNode(WDFREQUEST request, PURB urb) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PendingNode), PendingNode::kTag);
  if (memory == nullptr) {
    printd("EpWdfRequestQueue malloc error");
    completeRequestWithStatus(request, urb, usbdStatus(0xC0001000), STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
  }
  auto* node = new (memory) PendingNode;
  node->request = request;
  node->urb = urb;
  return node;
}

// Requests still waiting when the queue goes away are completed as device gone.
EpQueue::~EpQueue() {
  cleanupqueue(*this);
}

// The caller holds listLock. The order of the list matters: answers are matched from the head,
// oldest first.
void EpQueue::appendLocked(PendingNode* node) {
  node->next = nullptr;
  if (tail == nullptr) {
    head = node;
  } else {
    tail->next = node;
  }
  tail = node;
}

// The caller holds listLock. Returns false when the node is not on the list; the node itself is
// not freed, so whoever unlinks it owns it. Removing the sole node leaves both head and tail null,
// which appendLocked relies on.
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

// Sets the URB status, if there is a URB, and returns the matching request status without
// completing anything. A code outside the table, say -1, gives USBD_STATUS_STATUS_NOT_MAPPED and
// STATUS_UNSUCCESSFUL.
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

// A request must stop being cancelable before it is completed. Afterwards it belongs to the
// framework again, so callers write the URB first and touch neither one later.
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

// For requests ended without data: the length becomes 0 whatever the status is.
void completeWithServerStatus(WDFREQUEST request, PURB urb, int16_t serverStatus) {
  const NTSTATUS status = mapServerStatusToOsStatus(serverStatus, urb);
  setTransferLength(urb, 0);
  completeWdfRequest(request, status);
}

void completeRequestWithError(WDFREQUEST request, PURB urb) {
  completeRequestWithStatus(request, urb, USBD_STATUS_DEVICE_GONE, STATUS_UNSUCCESSFUL);
}

// Takes one node per pass and starts again from the head, because the list may change while the
// lock is released to complete the request. With busy A, request B and placeholder C, the first
// pass marks A and completes B, the second frees C with nothing to complete, and the third finds
// only A and returns.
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
    if (!taken->isPlaceholder()) {
      printd("cleanupQueueWithStatus: clean queue WdfRequest %p", static_cast<void*>(taken->request));
      completeWithServerStatus(taken->request, taken->urb, serverStatus);
    }
    freePendingNode(taken);
  }
}

// Ends automatic interrupt repetition before the nodes go. Unlike abortQueue it keeps no
// placeholders, so it suits a queue for which no answers are expected.
void cleanupqueue(EpQueue& queue) {
  {
    SpinHold hold(queue.listLock);
    queue.intrXferStart = 0;
  }
  cleanupQueueWithStatus(queue, server_status::kDeviceGone);
  cleanupIsocOutList(queue);
}

void cleanupQueues(USBDevice& device) {
  for (auto& pair : device.queues) {
    for (EpQueue& queue : pair) cleanupqueue(queue);
  }
}

// The low four bits are the endpoint number and bit 7 the direction: 0x81 aborts a single queue,
// while 0x00 and 0x80 both abort the two queues of endpoint 0.
void TcpBus::abortEndpoint(USBDevice& device, UCHAR endpointAddress) {
  if ((endpointAddress & 0x0F) == 0) {
    // Control transfers wait on the queue of their direction.
    abortQueue(device, 0x00);
    abortQueue(device, 0x80);
  } else {
    abortQueue(device, endpointAddress);
  }
}

void TcpBus::abortQueue(USBDevice& device, UCHAR endpointAddress) {
  EpQueue& queue = device.queue(endpointAddress);
  if (!tunnelIsUp()) {
    // No answer can come any more: nothing needs its place kept.
    cleanupqueue(queue);
    return;
  }
  // Remembered before the flag is cleared, since the end of the method needs to know whether the
  // server was repeating.
  bool autoRunning = false;
  {
    SpinHold hold(queue.listLock);
    autoRunning = queue.intrXferStart != 0;
    queue.intrXferStart = 0;
  }
  // The server still owes an answer for every written transfer: each keeps its place as a placeholder,
  // and a bulk or interrupt transfer gets its cancel. A request in parts already under way gets no
  // cancel (its answer is on the wire), only the placeholder for the rest of it.
  bool cancelSent = false;
  // Each pass settles at most one request, then searches from the head again. Placeholders left by
  // earlier passes and busy nodes are skipped, so the loop ends once nothing else is on the list.
  for (;;) {
    PendingNode* unlinked = nullptr;
    WDFREQUEST request = nullptr;
    PURB urb = nullptr;
    bool cancel = false;
    UCHAR streamID = 0;
    {
      SpinHold hold(queue.listLock);
      for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
        if (n->isPlaceholder()) {
          // A cancel queued by an earlier abort counts as well; it spares the automatic transfer a
          // second one below.
          cancelSent = cancelSent || n->cancelQueued;
          continue;
        }
        if (n->busy) {
          // The receive side is copying into this request's buffer. These marks tell
          // processDataCompletion to complete the request after the current part and leave the
          // node as a placeholder.
          n->abandoned = true;
          n->abandonToPlaceholder = true;
          n->abandonStatus = server_status::kDeviceGone;
          continue;
        }
        const USHORT function = n->urb->UrbHeader.Function;
        // Requests not yet written, those waiting for an automatic repeat and non-transfer
        // functions go to the other branch: they are unlinked and need no place kept.
        if (n->state == PendingNode::State::kWritten && isTransferRequest(function)) {
          if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && n->splitOffset == 0 &&
              !n->cancelQueued) {
            // Set under the same lock that turns the node into a placeholder; takeAnswered uses
            // this mark to pair a cancelled status with the right node.
            n->cancelQueued = true;
            cancel = true;
            streamID = n->streamID;
          }
          request = n->takeRequestLeavingPlaceholder(&urb);
        } else {
          queue.unlinkLocked(n);
          unlinked = n;
          request = n->request;
          urb = n->urb;
        }
        break;
      }
    }
    // No request found means that only placeholders and busy nodes are left.
    if (request == nullptr) break;
    if (cancel) {
      cancelSent = true;
      printd("abortEndpoint: cancel epID:%02X streamID:%d", endpointAddress, streamID);
      queueSendNode(device.devNO, endpointAddress, streamID, true);
    }
    printd("cleanupQueueWithStatus: clean queue WdfRequest %p", static_cast<void*>(request));
    completeWithServerStatus(request, urb, server_status::kDeviceGone);
    if (unlinked != nullptr) freePendingNode(unlinked);
  }
  if (autoRunning && !cancelSent) {
    // The server repeats an automatic interrupt IN with no request of ours written: stop it, and keep a
    // place for what it sends until the cancel is seen.
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PendingNode), PendingNode::kTag);
    if (memory != nullptr) {
      auto* placeholder = new (memory) PendingNode;
      placeholder->state = PendingNode::State::kWritten;
      placeholder->cancelQueued = true;
      {
        SpinHold hold(queue.listLock);
        // The place is on the list before the cancel is queued, so an answer to the cancel cannot
        // arrive ahead of it.
        queue.appendLocked(placeholder);
      }
      printd("abortEndpoint: cancel autoIntrXfer epID:%02X", endpointAddress);
      queueSendNode(device.devNO, endpointAddress, 0, true);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Receive side

PendingNode* TcpBus::takeOldestWritten(EpQueue& queue, UCHAR streamID, bool (*accept)(USHORT function),
                                       bool unlink) {
  // Searching and claiming happen under one hold, so two threads cannot claim the same node. An
  // unlinked node belongs to the caller; one marked busy stays on the list, where aborts and
  // cleanups only flag it.
  SpinHold hold(queue.listLock);
  for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
    if (n->state == PendingNode::State::kUnwritten || n->busy || n->streamID != streamID) continue;
    if (n->isPlaceholder() || !accept(n->urb->UrbHeader.Function)) continue;
    if (unlink) {
      queue.unlinkLocked(n);
    } else {
      n->busy = true;
    }
    return n;
  }
  return nullptr;
}

// Picks the node an answer belongs to. With A waiting and B behind it cancelled, a success goes to
// A and a cancelled status to B. If no node has a cancel queued, a cancelled status falls back to
// the oldest. An oldest node that has already received parts takes the answer whatever the status.
// Null means nothing on this stream can take it.
PendingNode* TcpBus::takeAnswered(EpQueue& queue, UCHAR streamID, int16_t serverStatus, bool unlink) {
  SpinHold hold(queue.listLock);
  PendingNode* oldest = nullptr;
  PendingNode* chosen = nullptr;
  for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
    // A request whose data is still going out can be answered (taken off its list), never filled.
    const bool answerable = !n->busy || (unlink && n->sending);
    if (n->state == PendingNode::State::kUnwritten || !answerable || n->streamID != streamID) continue;
    if (!n->isPlaceholder() && !isTransferRequest(n->urb->UrbHeader.Function)) continue;
    if (oldest == nullptr) {
      oldest = n;
      // The rest of a transfer in parts belongs to the request its first parts went to.
      if (n->splitOffset != 0) break;
    }
    // The server answers a cancel with a cancelled status: it is for a request we cancelled, which need
    // not be the oldest one waiting.
    if (!isCancelAnswer(serverStatus) || n->cancelQueued) {
      chosen = n;
      break;
    }
  }
  if (chosen == nullptr) chosen = oldest;
  if (chosen == nullptr) return nullptr;
  if (unlink) {
    queue.unlinkLocked(chosen);
  } else {
    chosen->busy = true;
  }
  return chosen;
}

// The node must already be unlinked, with its transfer length set. It is gone for the caller
// afterwards: either freed here or left to the writer. Testing `sending` and recording the answer
// under one hold keeps the writer from finishing in between.
void TcpBus::finishNode(EpQueue& queue, PendingNode* node, int16_t serverStatus) {
  {
    SpinHold hold(queue.listLock);
    if (node->sending) {
      // The writer still reads its buffer: it completes the request when the send is over.
      node->answered = true;
      node->answerStatus = serverStatus;
      return;
    }
  }
  if (!node->isPlaceholder()) {
    const NTSTATUS status = mapServerStatusToOsStatus(serverStatus, node->urb);
    completeWdfRequest(node->request, status);
  }
  freePendingNode(node);
}

void TcpBus::restartAutoInterrupt(USBDevice& device, EpQueue& queue, UCHAR endpointAddress) {
  // The server stopped repeating after an error: the next waiting request needs a message of its own.
  bool resend = false;
  {
    SpinHold hold(queue.listLock);
    // Without automatic repetition there is nothing to restart.
    if (queue.intrXferStart == 0) return;
    printd("Clean intrXferStart flag");
    queue.intrXferStart = 0;
    for (PendingNode* n = queue.head; n != nullptr; n = n->next) {
      if (n->state != PendingNode::State::kAwaitingAuto) continue;
      // Only the first waiting request gets a message of its own. The flag goes back to 1 because
      // that message starts the repetition again, and the requests behind it keep waiting for
      // repeats.
      n->state = PendingNode::State::kUnwritten;
      queue.intrXferStart = 1;
      resend = true;
      break;
    }
  }
  // Queued after the lock is released. If that fails, nothing would ever answer the request just
  // set to unwritten, so it is failed here.
  if (resend && !queueSendNode(device.devNO, endpointAddress, 0, false)) {
    failUnsentNode(queue, STATUS_INSUFFICIENT_RESOURCES);
  }
}

// Consumes exactly `length` bytes unless the connection fails, so the next header is read from the
// right place. With capacity 100, offset 60 and length 64, 40 bytes are placed and 24 skipped. The
// node must be busy or unlinked, because the copy runs without the lock. False means the receive
// failed.
bool TcpBus::receiveInto(PendingNode* node, ULONG offset, ULONG length, ULONG* placed) {
  // Only the request's own buffer, up to its capacity, takes data; the rest goes through skipBytes.
  ULONG take = 0;
  if (node != nullptr && !node->isPlaceholder()) {
    URB& urb = *node->urb;
    const ULONG capacity = transferCapacity(urb);
    UCHAR* buffer = kernel::usb::transferBufferOf(urb);
    // Testing capacity against offset first keeps the unsigned subtraction from wrapping when the
    // buffer is already full.
    if (buffer != nullptr && capacity > offset) take = std::min(length, capacity - offset);
    if (length > take && length != 0 && capacity != 0)
      printd("TcpBus::processNormalInData buffer too small offset:%u length:%u buflen:%u", offset, length,
             capacity);
    if (take != 0 && !fillBuf(buffer + offset, take)) return false;
  }
  *placed = take;
  return skipBytes(length - take);
}

// Handles an answer that carries data, in three cases: data for an OUT endpoint, a part with more
// to follow, and a final or sole part. The data is read off the connection even when no request
// takes it. False means the connection failed.
bool TcpBus::processDataCompletion(USBDevice* device, EpQueue* queue, const wire::CompletionHeader& header,
                                   const wire::CompletionBody& body) {
  if (device == nullptr || queue == nullptr) {
    printd("Dispatch EP%d error, devNO = 0x%02X!", header.endpointNumber(), header.devNO);
    return skipBytes(body.dataLength);
  }
  // Control transfers are matched on stream 0, whatever the header says.
  const UCHAR streamID = header.endpointNumber() == 0 ? 0 : header.streamID;
  if (!header.isIn()) {
    // Data for an OUT request has no buffer to go to; the request still ends with its status.
    PendingNode* node = takeAnswered(*queue, streamID, body.status, true);
    if (!skipBytes(body.dataLength)) {
      if (node != nullptr) finishNode(*queue, node, server_status::kDeviceGone);
      return false;
    }
    if (node == nullptr) {
      printd("Dispatch EP%d error, no original IRP", header.endpointNumber());
      return true;
    }
    printd("USB_IN_BULK_IN_FUNC: data for OUT epID=%02X dropped", header.endpointAddress());
    setTransferLength(node->urb, 0);
    finishNode(*queue, node, body.status);
    return true;
  }
  if (body.morePartsFollow) {
    // The node stays on the list, marked busy, so that the next part finds it again. Passing
    // success selects the oldest node, not one with a cancel queued.
    PendingNode* node = takeAnswered(*queue, streamID, server_status::kSuccess, false);
    ULONG placed = 0;
    const bool ok = receiveInto(node, node != nullptr ? node->splitOffset : 0, body.dataLength, &placed);
    if (node == nullptr) return ok;
    bool finish = false;
    int16_t finishStatus = 0;
    WDFREQUEST request = nullptr;
    PURB urb = nullptr;
    {
      SpinHold hold(queue->listLock);
      // Once busy is cleared and the lock released, another thread may take the node. From there
      // on it is touched only if it was unlinked under this hold. An empty part still moves a
      // placeholder's offset to 1, since takeAnswered recognises a transfer in parts by a non-zero
      // offset.
      node->busy = false;
      // A placeholder counts too: the final part must find it, not the next request.
      node->splitOffset += node->isPlaceholder() ? std::max<ULONG>(body.dataLength, 1) : placed;
      if (!ok) {
        finish = true;
        finishStatus = server_status::kDeviceGone;
        queue->unlinkLocked(node);
      } else if (node->abandoned && !node->isPlaceholder()) {
        finishStatus = node->abandonStatus;
        if (node->abandonToPlaceholder) {
          request = node->takeRequestLeavingPlaceholder(&urb);
        } else {
          finish = true;
          queue->unlinkLocked(node);
        }
      }
    }
    if (request != nullptr) {
      completeWithServerStatus(request, urb, finishStatus);
    } else if (finish) {
      setTransferLength(node->urb, 0);
      finishNode(*queue, node, finishStatus);
    }
    return ok;
  }

  // Unlinked before the data is read, so no abort or cleanup can complete the request while its
  // buffer is being filled.
  PendingNode* node = takeAnswered(*queue, streamID, body.status, true);
  if (node == nullptr) printd("Dispatch EP%d error, no original IRP", header.endpointNumber());
  const ULONG offset = node != nullptr ? node->splitOffset : 0;
  ULONG placed = 0;
  if (!receiveInto(node, offset, body.dataLength, &placed)) {
    printd("USB_IN_BULK_IN_FUNC: fillBuf err5");
    if (node != nullptr) {
      setTransferLength(node->urb, 0);
      finishNode(*queue, node, server_status::kDeviceGone);
    }
    return false;
  }
  // The bytes were skipped, so the connection can go on without a matching request.
  if (node == nullptr) return true;
  if (node->isPlaceholder()) {
    printd("USB_IN_BULK_IN_FUNC: late answer epID=%02X status=%d absorbed", header.endpointAddress(),
           body.status);
    freePendingNode(node);
    return true;
  }
  // Earlier parts count too: 512 bytes already placed and a final part of 100 report 612.
  setTransferLength(node->urb, offset + placed);
  if (body.status != 0) {
    printd("USB_IN_BULK_IN_FUNC: epID=%02X func=%08X status=%d length=%u irp=%p", header.endpointAddress(),
           node->urb->UrbHeader.Function, body.status, body.dataLength, static_cast<void*>(node->request));
  }
  finishNode(*queue, node, body.status);
  // The server stops repeating an interrupt transfer after an error, so requests relying on the
  // repeat have to be started again.
  if (body.status != 0 && queue->transferType == USB_ENDPOINT_TYPE_INTERRUPT)
    restartAutoInterrupt(*device, *queue, header.endpointAddress());
  return true;
}

// Decodes the body after a completion header and routes it by kind. True means the message was
// consumed, even if no request matched it; false means the connection cannot go on.
bool TcpBus::processTransferCompletion(const wire::CompletionHeader& header) {
  const DeviceHold device(
      getAndIncRefUsbDeviceByNo(header.devNO, "TcpBus::processTransferCompletion", __LINE__),
      "TcpBus::processTransferCompletion");
  // Points into the device, so it may be used only while `device` is in scope.
  EpQueue* queue = device.get() != nullptr ? &device.get()->queue(header.endpointAddress()) : nullptr;
  const bool bulk = queue != nullptr && queue->transferType == USB_ENDPOINT_TYPE_BULK;
  // The bound keeps the narrowing from size_t to ULONG from cutting off a large count.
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
      return processIsocInData(header, body);
    case wire::CompletionKind::kData:
      return processDataCompletion(device.get(), queue, header, body);
    // A status and a count without data, so an unmatched answer leaves nothing to skip.
    case wire::CompletionKind::kTransferred: {
      PendingNode* node =
          queue != nullptr
              ? takeAnswered(*queue, header.endpointNumber() == 0 ? 0 : header.streamID, body.status, true)
              : nullptr;
      if (node == nullptr) {
        printd("Dispatch EP%d error, no original IRP", header.endpointNumber());
        return true;
      }
      if (node->isPlaceholder()) {
        printd("USB_IN_BULK_OUT_FUNC: late answer epID=%02X status=%d absorbed", header.endpointAddress(),
               body.status);
        freePendingNode(node);
        return true;
      }
      // Never more than the request asked for, and nothing for an IN request: no data came with it.
      setTransferLength(node->urb,
                        header.isIn() ? 0 : std::min(body.transferred, transferCapacity(*node->urb)));
      if (body.status != 0) {
        printd("USB_IN_BULK_OUT_FUNC: epID=%02X func=%02X status=%d length=%u irp=%p",
               header.endpointAddress(), header.function(), body.status, body.transferred,
               static_cast<void*>(node->request));
      }
      finishNode(*queue, node, body.status);
      return true;
    }
    case wire::CompletionKind::kFrameNumber: {
      // Matched by function, because transfers may be waiting ahead of it on the same queue.
      PendingNode* node =
          queue != nullptr ? takeOldestWritten(*queue, 0, &isFrameNumberRequest, true) : nullptr;
      if (node == nullptr) {
        printd("USB_IN_GET_CURRENT_FRAME_NUMBER: no frame-number request on epNO=%d",
               header.endpointNumber());
        return true;
      }
      // Written before finishNode, which completes the request and so gives the URB back to its
      // sender.
      node->urb->UrbGetCurrentFrameNumber.FrameNumber = body.frameNumber;
      if (body.status != 0) {
        printd("USB_IN_GET_CURRENT_FRAME_NUMBER: epNO=%d status=%d irp=%p frame=%u", header.endpointNumber(),
               body.status, static_cast<void*>(node->request), body.frameNumber);
      }
      finishNode(*queue, node, body.status);
      return true;
    }
    case wire::CompletionKind::kUndefined:
      break;
  }
  return false;
}
