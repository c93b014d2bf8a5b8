#pragma once
// The device-control callback of the driver's default queue.
#include "platform/kernel/wdf_queue.h"

// For now no control code is handled: every request is logged and completed with
// STATUS_INVALID_DEVICE_REQUEST. PASSIVE_LEVEL, on a dispatch thread.
void IoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode);
