#pragma once
/*
 * UCX static streams: the stream queues of a bulk endpoint that the USB stack opens streams on.
 *
 * Promises to the driver:
 * - EvtEndpointStaticStreamsAdd gets the number of streams the stack asks for (never 0; any larger
 *   number: refusing more than the driver can hold is the driver's decision) and an init, which
 *   UcxStaticStreamsCreate consumes. The object is a child of the endpoint.
 * - UcxStaticStreamsSetStreamInfo registers the queue of one stream id (1 to the number of streams, each
 *   once, a queue of the controller's device); anything else, a null object included, is a bug check.
 *   The streams object owns the queues from then on and deletes them with itself: it lives until its
 *   endpoint is deleted, also after the streams were closed, so queue handles the driver kept stay valid.
 * - The stack side enables the streams only when the add succeeded and every stream has its queue: it then
 *   sends the open-static-streams URB (0x35) to EvtEndpointStaticStreamsEnable; closing sends the
 *   close-static-streams URB (0x36) to EvtEndpointStaticStreamsDisable. Both are requests the driver
 *   completes. Between a successful enable and the disable, a URB for stream n goes to stream n's queue.
 * Does not: limit the number of streams, or reuse a streams object for a second opening.
 */
#include <mutex>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_object.h"
#include "platform/kernel/wdf_queue.h"

struct STREAM_INFO {
  ULONG Size;
  WDFQUEUE WdfQueue;
  ULONG StreamId;
};
using PSTREAM_INFO = STREAM_INFO*;

inline void STREAM_INFO_INIT(PSTREAM_INFO info, WDFQUEUE queue, ULONG streamId) {
  *info = {};
  info->Size = sizeof(STREAM_INFO);
  info->WdfQueue = queue;
  info->StreamId = streamId;
}

namespace kernel::ucx {
class StaticStreams;
}

// Made by the platform for one EvtEndpointStaticStreamsAdd call; the driver only passes it on.
struct UCXSSTREAMS_INIT {
  UCXENDPOINT Endpoint = nullptr;
  ULONG NumberOfStreams = 0;
  kernel::ucx::StaticStreams* Created = nullptr;  // with a reference for the platform
};

NTSTATUS UcxStaticStreamsCreate(UCXENDPOINT endpoint, PUCXSSTREAMS_INIT* staticStreamsInit,
                                PWDF_OBJECT_ATTRIBUTES attributes, UCXSSTREAMS* staticStreams);
void UcxStaticStreamsSetStreamInfo(UCXSSTREAMS staticStreams, PSTREAM_INFO streamInfo);

namespace kernel::ucx {

class Endpoint;

class StaticStreams final : public UcxObject {
 public:
  static StaticStreams* from(UCXSSTREAMS handle, const char* what);
  UCXSSTREAMS staticStreamsHandle() { return static_cast<UCXSSTREAMS>(handle()); }

  static NTSTATUS create(Endpoint* endpoint, UCXSSTREAMS_INIT& init, const WDF_OBJECT_ATTRIBUTES* attributes,
                         StaticStreams** staticStreams);

  ULONG numberOfStreams() const { return numberOfStreams_; }
  void setStreamInfo(const STREAM_INFO& info);
  bool everyStreamSet();
  // Stream `streamId`'s queue with a reference for the caller; null when there is none.
  wdf::Queue* queueReferenced(ULONG streamId);

 private:
  StaticStreams(Endpoint* endpoint, ULONG numberOfStreams);
  ~StaticStreams() override;
  void onDelete() override;

  Endpoint* const endpoint_;
  const ULONG numberOfStreams_;
  std::mutex lock_;
  std::vector<wdf::Queue*> queues_;  // index streamId - 1, referenced
  bool gone_ = false;
};

}  // namespace kernel::ucx
