#pragma once
// Where isochronous transfers and device quirks join the data path. Until they are built, isochronous
// requests are refused (completed at once with STATUS_NOT_SUPPORTED), isochronous IN completions are
// read and dropped, and no device gets the bulk-OUT quirk, so its requests take the normal path.
#include "driver/wire_protocol.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/urb.h"

class TcpBus;

class IsocSeam {
 public:
  virtual ~IsocSeam() = default;
  // An isochronous URB (either direction) from TcpBus::startIO. True when the request was taken over
  // (it will be completed later); false: the caller completes it as unsupported.
  virtual bool takeIsochronous(TcpBus& bus, UCHAR devNO, UCHAR endpointAddress, WDFREQUEST request, PURB urb);
  // An isochronous IN completion whose fixed part has been read: reads its packets. False when the
  // stream cannot be read (the connection ends).
  virtual bool processIsocInData(TcpBus& bus, const wire::CompletionHeader& header,
                                 const wire::CompletionBody& body);
  // True when bulk OUT requests of this device and endpoint are completed as soon as they are written.
  virtual bool skipQueueBulkOutTransfer(TcpBus& bus, UCHAR devNO, UCHAR endpointAddress);
};

IsocSeam& isocSeam();
// Null puts the default back. Only while no bus exists.
void setIsocSeam(IsocSeam* seam);
