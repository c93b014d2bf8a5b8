#include "platform/kernel/ucx_static_streams.h"

#include <algorithm>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/ucx_endpoint.h"
#include "platform/kernel/wdf_device.h"

namespace kernel::ucx {

StaticStreams* StaticStreams::from(UCXSSTREAMS handle, const char* what) {
  return static_cast<StaticStreams*>(Object::fromHandle(handle, objectKind(UcxKind::kStaticStreams), what));
}

StaticStreams::StaticStreams(Endpoint* endpoint, ULONG numberOfStreams)
    : UcxObject(UcxKind::kStaticStreams, endpoint),
      endpoint_(endpoint),
      numberOfStreams_(numberOfStreams),
      queues_(numberOfStreams, nullptr) {}

NTSTATUS StaticStreams::create(Endpoint* endpoint, UCXSSTREAMS_INIT& init,
                               const WDF_OBJECT_ATTRIBUTES* attributes, StaticStreams** staticStreams) {
  if (init.Endpoint != endpoint->endpointHandle())
    bugCheck("UcxStaticStreamsCreate: init of another endpoint");
  if (init.Created != nullptr) return STATUS_INVALID_DEVICE_STATE;
  auto* made = new (NonPagedPool, wdf::kObjectTag) StaticStreams(endpoint, init.NumberOfStreams);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = made->finishCreate(attributes);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  made->reference();  // the platform's, handed over through the init
  init.Created = made;
  *staticStreams = made;
  return STATUS_SUCCESS;
}

void StaticStreams::setStreamInfo(const STREAM_INFO& info) {
  if (info.Size != sizeof(STREAM_INFO)) bugCheck("UcxStaticStreamsSetStreamInfo: bad STREAM_INFO size");
  wdf::Queue* queue = wdf::Queue::from(info.WdfQueue, "UcxStaticStreamsSetStreamInfo: not a queue");
  if (queue->device() != endpoint_->controller()->device()) {
    bugCheck("UcxStaticStreamsSetStreamInfo: the queue belongs to another device");
  }
  std::lock_guard lock(lock_);
  if (info.StreamId == 0 || info.StreamId > queues_.size()) {
    bugCheck("UcxStaticStreamsSetStreamInfo: stream id outside 1 to the number of streams");
  }
  if (gone_) bugCheck("UcxStaticStreamsSetStreamInfo on deleted static streams");
  wdf::Queue*& slot = queues_[info.StreamId - 1];
  if (slot != nullptr) bugCheck("UcxStaticStreamsSetStreamInfo: the stream already has its queue");
  queue->reference();
  slot = queue;
}

bool StaticStreams::everyStreamSet() {
  std::lock_guard lock(lock_);
  return std::all_of(queues_.begin(), queues_.end(), [](wdf::Queue* queue) { return queue != nullptr; });
}

wdf::Queue* StaticStreams::queueReferenced(ULONG streamId) {
  std::lock_guard lock(lock_);
  if (gone_ || streamId == 0 || streamId > queues_.size()) return nullptr;
  wdf::Queue* queue = queues_[streamId - 1];
  if (queue) queue->reference();
  return queue;
}

StaticStreams::~StaticStreams() {
  for (wdf::Queue* queue : queues_) {
    if (queue) queue->dereference();
  }
}

void StaticStreams::onDelete() {
  std::vector<wdf::Queue*> queues;
  {
    std::lock_guard lock(lock_);
    gone_ = true;
    queues = queues_;
  }
  // The handles stay valid (deleted) until the object itself goes.
  for (wdf::Queue* queue : queues) {
    if (queue) queue->deleteObject();
  }
}

}  // namespace kernel::ucx

using kernel::ucx::Endpoint;
using kernel::ucx::StaticStreams;

NTSTATUS UcxStaticStreamsCreate(UCXENDPOINT endpoint, PUCXSSTREAMS_INIT* staticStreamsInit,
                                PWDF_OBJECT_ATTRIBUTES attributes, UCXSSTREAMS* staticStreams) {
  if (staticStreamsInit == nullptr || *staticStreamsInit == nullptr || staticStreams == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  StaticStreams* made = nullptr;
  const NTSTATUS status =
      StaticStreams::create(Endpoint::from(endpoint, "UcxStaticStreamsCreate: not a UCX endpoint"),
                            **staticStreamsInit, attributes, &made);
  if (!NT_SUCCESS(status)) {
    *staticStreams = nullptr;
    return status;
  }
  *staticStreamsInit = nullptr;
  *staticStreams = made->staticStreamsHandle();
  return STATUS_SUCCESS;
}

void UcxStaticStreamsSetStreamInfo(UCXSSTREAMS staticStreams, PSTREAM_INFO streamInfo) {
  if (streamInfo == nullptr) kernel::bugCheck("UcxStaticStreamsSetStreamInfo: no stream information");
  StaticStreams::from(staticStreams, "UcxStaticStreamsSetStreamInfo: not UCX static streams")
      ->setStreamInfo(*streamInfo);
}
