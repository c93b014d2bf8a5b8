#include "platform/kernel/urb.h"

#include "platform/kernel/mdl.h"

namespace kernel::usb {

PURB urbOfRequest(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  if (parameters.Type != WdfRequestTypeDeviceControlInternal) return nullptr;
  if (parameters.Parameters.Others.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) return nullptr;
  return static_cast<PURB>(parameters.Parameters.Others.Arg1);
}

UCHAR* transferBufferOf(URB& urb) {
  auto& transfer = urb.UrbBulkOrInterruptTransfer;
  if (transfer.TransferBuffer != nullptr) return static_cast<UCHAR*>(transfer.TransferBuffer);
  if (transfer.TransferBufferMDL != nullptr)
    return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(transfer.TransferBufferMDL, 0));
  return nullptr;
}

}  // namespace kernel::usb
