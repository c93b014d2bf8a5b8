#include "driver/hub_request.h"

#include <algorithm>
#include <cstring>

ULONG writeUrbAnswer(URB& urb, const void* data, size_t length) {
  _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb.UrbBulkOrInterruptTransfer;
  UCHAR* buffer = kernel::usb::transferBufferOf(urb);
  const ULONG written =
      buffer == nullptr ? 0 : static_cast<ULONG>(std::min<size_t>(length, transfer.TransferBufferLength));
  if (written > 0) std::memcpy(buffer, data, written);
  transfer.TransferBufferLength = written;
  return written;
}

size_t statusChangeBytes(WDFREQUEST request, size_t bitmapBytes) {
  URB* urb = kernel::usb::urbOfRequest(request);
  if (urb == nullptr || kernel::usb::transferBufferOf(*urb) == nullptr) return 0;
  return std::min<size_t>(bitmapBytes, urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
}

void completeStatusChange(WDFREQUEST request, const UCHAR* bitmap, size_t length) {
  URB* urb = kernel::usb::urbOfRequest(request);
  ULONG written = 0;
  if (urb != nullptr) {
    written = writeUrbAnswer(*urb, bitmap, length);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  }
  // Once taken from its slot the request is ours to complete, even when its cancel routine is starting.
  WdfRequestUnmarkCancelable(request);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, written);
}

void completeStatusChangeCancelled(WDFREQUEST request, bool unmark) {
  URB* urb = kernel::usb::urbOfRequest(request);
  if (urb != nullptr) {
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  }
  if (unmark) WdfRequestUnmarkCancelable(request);
  WdfRequestComplete(request, STATUS_CANCELLED);
}

void failStatusChange(WDFREQUEST request, NTSTATUS status) {
  URB* urb = kernel::usb::urbOfRequest(request);
  if (urb != nullptr) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  }
  WdfRequestComplete(request, status);
}
