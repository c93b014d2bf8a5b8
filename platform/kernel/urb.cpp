#include "platform/kernel/urb.h"

namespace kernel::usb {

PURB urbOfRequest(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  if (parameters.Type != WdfRequestTypeDeviceControlInternal) return nullptr;
  if (parameters.Parameters.Others.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) return nullptr;
  return static_cast<PURB>(parameters.Parameters.Others.Arg1);
}

}  // namespace kernel::usb
