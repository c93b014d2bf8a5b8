#pragma once
/*
 * USB request blocks (URBs): what the USB stack hands a host controller driver for each transfer, and how
 * a framework request carries one.
 *
 * Promises:
 * - The URB functions the system handles, with the platform's function codes: control transfer (0x08)
 *   and control transfer with time-out (0x32), bulk or interrupt (0x09), isochronous (0x0A), open and
 *   close static streams (0x35, 0x36), current frame number (0x07); the codes of a few others are named so
 *   that they can be recognised and refused.
 * - The transfer forms share one layout for the fields they have in common: TransferFlags,
 *   TransferBufferLength, TransferBuffer and TransferBufferMDL sit at the same offsets in all four, and
 *   the setup packet at the same offset in both control forms, so reading a control URB through the
 *   other form's view is safe. The data is at TransferBuffer or, when that is null, in the MDL.
 * - An isochronous URB is GET_ISO_URB_SIZE(n) bytes long for n packets; IsoPacket runs to n entries.
 * - An open-static-streams URB points at the caller's array of NumberOfStreams stream entries, which the
 *   driver fills with each stream's id and maximum transfer size.
 * - A URB reaches a driver as an internal device control request with IOCTL_INTERNAL_USB_SUBMIT_URB and
 *   the URB in Parameters.Others.Arg1; kernel::usb::urbOfRequest gives it back.
 * - USBD status values are the platform's.
 * Does not: carry pipe handles, URB links or host-controller private fields (a URB is routed by the queue
 * it arrives on), or define the URB forms the system never handles (descriptor, feature, vendor and
 * class requests, select configuration).
 */
#include <cstddef>
#include <cstdint>

#include "platform/kernel/mdl.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/usb_chapter9.h"
#include "platform/kernel/wdf_request.h"

using USBD_STATUS = LONG;

constexpr USBD_STATUS usbdStatus(uint32_t value) {
  return static_cast<USBD_STATUS>(value);
}

constexpr USBD_STATUS USBD_STATUS_SUCCESS = usbdStatus(0x00000000);
constexpr USBD_STATUS USBD_STATUS_PENDING = usbdStatus(0x40000000);
constexpr USBD_STATUS USBD_STATUS_CRC = usbdStatus(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = usbdStatus(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = usbdStatus(0xC0000009);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = usbdStatus(0xC000000C);
constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = usbdStatus(0xC000000D);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = usbdStatus(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = usbdStatus(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = usbdStatus(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = usbdStatus(0xC0020000);
constexpr USBD_STATUS USBD_STATUS_STATUS_NOT_MAPPED = usbdStatus(0xC0008000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = usbdStatus(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = usbdStatus(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = usbdStatus(0x80000600);
constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = usbdStatus(0x80000800);

// Success and pending have the top bit clear; errors have it set.
constexpr bool USBD_SUCCESS(USBD_STATUS status) {
  return status >= 0;
}

// The internal device control that submits a URB.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;

// URB functions.
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER_EX = 0x0032;
constexpr USHORT URB_FUNCTION_OPEN_STATIC_STREAMS = 0x0035;
constexpr USHORT URB_FUNCTION_CLOSE_STATIC_STREAMS = 0x0036;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x4;

struct _URB_HEADER {
  USHORT Length;  // of the whole URB
  USHORT Function;
  USBD_STATUS Status;
};

struct _URB_CONTROL_TRANSFER {
  _URB_HEADER Hdr;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  ULONG Reserved;  // where the time-out form keeps its time-out
  UCHAR SetupPacket[8];
};

struct _URB_CONTROL_TRANSFER_EX {
  _URB_HEADER Hdr;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  ULONG Timeout;  // milliseconds; 0 waits without limit
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;  // of the packet in the transfer buffer
  ULONG Length;  // IN: bytes received
  USBD_STATUS Status;
};

struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];  // NumberOfPackets entries
};

// One opened static stream, filled in by the driver that opens the streams.
struct USBD_STREAM_INFORMATION {
  ULONG StreamID;
  ULONG MaximumTransferSize;
};
using PUSBD_STREAM_INFORMATION = USBD_STREAM_INFORMATION*;

struct _URB_OPEN_STATIC_STREAMS {
  _URB_HEADER Hdr;
  ULONG NumberOfStreams;
  PUSBD_STREAM_INFORMATION Streams;  // NumberOfStreams entries, owned by the caller
};

// Requests about the endpoint itself, such as closing its static streams.
struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  _URB_HEADER Hdr;
  ULONG FrameNumber;
};

union URB {
  _URB_HEADER UrbHeader;
  _URB_CONTROL_TRANSFER UrbControlTransfer;
  _URB_CONTROL_TRANSFER_EX UrbControlTransferEx;
  _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  _URB_OPEN_STATIC_STREAMS UrbOpenStaticStreams;
  _URB_PIPE_REQUEST UrbPipeRequest;
  _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
};
using PURB = URB*;

// Bytes of an isochronous URB with `packets` packet descriptors.
constexpr size_t GET_ISO_URB_SIZE(ULONG packets) {
  return offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + size_t{packets} * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// The shared transfer fields, at one offset in every transfer form.
#define TETHRA_URB_SAME_OFFSET(field)                                                            \
  (offsetof(_URB_CONTROL_TRANSFER, field) == offsetof(_URB_CONTROL_TRANSFER_EX, field) &&        \
   offsetof(_URB_CONTROL_TRANSFER, field) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, field) && \
   offsetof(_URB_CONTROL_TRANSFER, field) == offsetof(_URB_ISOCH_TRANSFER, field))
static_assert(TETHRA_URB_SAME_OFFSET(TransferFlags) && TETHRA_URB_SAME_OFFSET(TransferBufferLength) &&
              TETHRA_URB_SAME_OFFSET(TransferBuffer) && TETHRA_URB_SAME_OFFSET(TransferBufferMDL));
#undef TETHRA_URB_SAME_OFFSET
static_assert(offsetof(_URB_CONTROL_TRANSFER, SetupPacket) ==
              offsetof(_URB_CONTROL_TRANSFER_EX, SetupPacket));
static_assert(offsetof(_URB_CONTROL_TRANSFER, Reserved) == offsetof(_URB_CONTROL_TRANSFER_EX, Timeout));
static_assert(sizeof(_URB_HEADER) == 8 && offsetof(_URB_HEADER, Function) == 2 &&
              offsetof(_URB_HEADER, Status) == 4);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(GET_ISO_URB_SIZE(1) <= sizeof(URB));

namespace kernel::usb {

// The URB of an internal device control request with IOCTL_INTERNAL_USB_SUBMIT_URB; null for any other
// request and for one that carries no URB.
PURB urbOfRequest(WDFREQUEST request);

// The record a controller callback's request carries in its first argument (unchecked: the request
// comes from the platform with the record its callback expects).
template <typename T>
T* recordOf(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  return static_cast<T*>(parameters.Parameters.Others.Arg1);
}

// The buffer of a transfer URB: TransferBuffer, else the system address of its MDL; null when it has
// neither.
UCHAR* transferBufferOf(URB& urb);

// The setup packet of a control URB (either form).
inline USB_DEFAULT_PIPE_SETUP_PACKET setupPacketOf(const URB& urb) {
  return setupPacketFromBytes(urb.UrbControlTransfer.SetupPacket);
}

// True for the functions whose URB has the shared transfer fields.
constexpr bool isTransferFunction(USHORT function) {
  return function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX ||
         function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || function == URB_FUNCTION_ISOCH_TRANSFER;
}

}  // namespace kernel::usb
