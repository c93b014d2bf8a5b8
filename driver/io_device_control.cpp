#include "driver/io_device_control.h"

#include "driver/debug_log.h"
#include "platform/kernel/wdf_request.h"

void IoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode) {
  printd(
      "IoDeviceControl : Queue 0x%p, Request 0x%p OutputBufferLength %d InputBufferLength %d IoControlCode "
      "%d",
      static_cast<void*>(queue), static_cast<void*>(request), static_cast<int>(outputBufferLength),
      static_cast<int>(inputBufferLength), static_cast<int>(ioControlCode));
  WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}
