#pragma once
/*
 * Framework I/O queues (KMDF): how requests reach a driver's callbacks.
 *
 * Promises:
 * - Dispatch is real. Parallel: every request is handed to its callback as soon as it arrives, on a thread
 *   of the driver's dispatch pool, so a callback that blocks (waiting for a server) holds up no other
 *   request of the queue or of any other queue. One queue's callbacks are entered in the order the queue
 *   received the requests, as on the platform, where the callback runs in the sender's context: the next
 *   callback of the same queue starts once the previous one has returned, has blocked in a kernel
 *   wait, or has spun on a spin lock for 100 ms (the thread then hands the queue's turn to another
 *   thread of the pool), so what a callback does before its first wait happens in arrival order. Other
 *   queues' callbacks run meanwhile. Sequential: the next request is delivered once the driver has
 *   completed or forwarded the previous one. Manual: requests wait until WdfIoQueueRetrieveNextRequest.
 *   Callbacks run at PASSIVE_LEVEL, never on the sender's thread.
 * - Callback by request type: read EvtIoRead, write EvtIoWrite, device control EvtIoDeviceControl, internal
 *   device control EvtIoInternalDeviceControl, anything without its own callback EvtIoDefault; with neither
 *   the request is completed STATUS_INVALID_DEVICE_REQUEST. Zero-length reads and writes are completed
 *   STATUS_SUCCESS without reaching the driver unless AllowZeroLengthRequests is set.
 * - A request cancelled while waiting on the queue goes to EvtIoCanceledOnQueue (on a dispatch thread; the
 *   driver completes it) or, without that callback, is completed STATUS_CANCELLED.
 * - State changes: Stop keeps taking requests but delivers none; Purge takes no more (new ones complete
 *   STATUS_INVALID_DEVICE_STATE) and cancels the waiting ones; StopAndPurge cancels the waiting ones and
 *   keeps new ones waiting; Purge and StopAndPurge also cancel the driver-owned requests that are marked
 *   cancelable. The state callback runs, and the Synchronously forms return, once the driver owns no
 *   request of the queue any more. Start delivers again. Do not call the Synchronously forms from a
 *   callback of the same queue (they would wait for that callback's own request).
 * - Deleting a queue purges it synchronously first. When its device is removed every queue stops taking
 *   and delivering requests, EvtIoStop runs (on the removing thread) for each request its driver holds,
 *   with WdfRequestStopActionPurge (and WdfRequestStopRequestCancelable when marked so), waiting requests
 *   and cancelable held ones are cancelled, and removal waits until the driver has completed them all.
 * Does not: power-manage queues, resume (EvtIoResume), acknowledge stops, requeue, or honour execution
 * levels and synchronisation scopes.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_object.h"
#include "platform/kernel/wdf_request.h"

enum WDF_IO_QUEUE_DISPATCH_TYPE {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential = 1,
  WdfIoQueueDispatchParallel = 2,
  WdfIoQueueDispatchManual = 3,
};

// Flags of WdfIoQueueGetState.
using WDF_IO_QUEUE_STATE = ULONG;
constexpr WDF_IO_QUEUE_STATE WdfIoQueueAcceptRequests = 0x01;
constexpr WDF_IO_QUEUE_STATE WdfIoQueueDispatchRequests = 0x02;
constexpr WDF_IO_QUEUE_STATE WdfIoQueueNoRequests = 0x04;
constexpr WDF_IO_QUEUE_STATE WdfIoQueueDriverNoRequests = 0x08;

// Flags given to EvtIoStop.
constexpr ULONG WdfRequestStopActionSuspend = 0x01;
constexpr ULONG WdfRequestStopActionPurge = 0x02;
constexpr ULONG WdfRequestStopRequestCancelable = 0x10000000;

using EVT_WDF_IO_QUEUE_IO_DEFAULT = void(WDFQUEUE queue, WDFREQUEST request);
using EVT_WDF_IO_QUEUE_IO_READ = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using EVT_WDF_IO_QUEUE_IO_WRITE = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                size_t inputBufferLength, ULONG ioControlCode);
using EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
using EVT_WDF_IO_QUEUE_IO_STOP = void(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags);
using EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = void(WDFQUEUE queue, WDFREQUEST request);
using EVT_WDF_IO_QUEUE_STATE = void(WDFQUEUE queue, WDFCONTEXT context);
using PFN_WDF_IO_QUEUE_IO_DEFAULT = EVT_WDF_IO_QUEUE_IO_DEFAULT*;
using PFN_WDF_IO_QUEUE_IO_READ = EVT_WDF_IO_QUEUE_IO_READ*;
using PFN_WDF_IO_QUEUE_IO_WRITE = EVT_WDF_IO_QUEUE_IO_WRITE*;
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL*;
using PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL*;
using PFN_WDF_IO_QUEUE_IO_STOP = EVT_WDF_IO_QUEUE_IO_STOP*;
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE*;
using PFN_WDF_IO_QUEUE_STATE = EVT_WDF_IO_QUEUE_STATE*;

struct WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
  PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
  PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;

inline void WDF_IO_QUEUE_CONFIG_INIT(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
  *config = {};
  config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
  config->DispatchType = dispatchType;
}

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
  WDF_IO_QUEUE_CONFIG_INIT(config, dispatchType);
  config->DefaultQueue = TRUE_B;
}

// A second default queue on one device fails with STATUS_INVALID_DEVICE_REQUEST; `queue` may be null.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
void WdfIoQueueStart(WDFQUEUE queue);
void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context);
void WdfIoQueueStopSynchronously(WDFQUEUE queue);
void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purgeComplete, WDFCONTEXT context);
void WdfIoQueuePurgeSynchronously(WDFQUEUE queue);
void WdfIoQueueStopAndPurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopAndPurgeComplete, WDFCONTEXT context);
void WdfIoQueueStopAndPurgeSynchronously(WDFQUEUE queue);
// STATUS_NO_MORE_ENTRIES when nothing waits (or the queue is stopped).
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest);
// Either count pointer may be null.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE queue, ULONG* queueRequests, ULONG* driverRequests);

namespace kernel::wdf {

class Device;

class Queue final : public Object {
 public:
  static Queue* from(WDFQUEUE handle, const char* what);
  WDFQUEUE queueHandle() { return static_cast<WDFQUEUE>(handle()); }

  static NTSTATUS create(Device* device, const WDF_IO_QUEUE_CONFIG* config,
                         const WDF_OBJECT_ATTRIBUTES* attributes, Queue** queue);

  Device* device() const { return device_; }
  bool isDefault() const { return config_.DefaultQueue != 0; }

  // Senders.
  void send(Request* request);
  void present(Request* request);
  // The driver: a request it owns through `source`, another queue of the device.
  NTSTATUS forwardInto(Request* request, Queue* source);

  // A request that left the driver's hands (completed).
  void requestLeft(Request* request);
  // A request cancelled while it may still wait on this queue.
  void cancelQueued(Request* request);

  void start();
  // The common form of Stop, Purge and StopAndPurge.
  void stop(bool acceptNew, bool cancelWaiting, PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context);
  void waitForDriverRequests();
  // Device removal's first step; the device then waits with waitForDriverRequests.
  void stopForRemoval();
  NTSTATUS retrieveNext(WDFREQUEST* request);
  WDF_IO_QUEUE_STATE state(ULONG* queueRequests, ULONG* driverRequests);

 private:
  Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config);
  ~Queue() override;
  void onDelete() override;

  // Hands waiting requests to the driver as the dispatch type allows; releases `lock`.
  void pump(std::unique_lock<std::mutex>& lock);
  // Parallel dispatch: one thread at a time enters this queue's callbacks, in arrival order.
  void startTurn();
  void runTurn();
  static void handOffTurn(void* turn);
  void deliver(Request* request);
  void cancelledOnQueue(Request* request);
  NTSTATUS insert(Request* request);
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> takeIdleCallbacksLocked();
  void runIdleCallbacks(const std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>>& callbacks);

  Device* const device_;
  const WDF_IO_QUEUE_CONFIG config_;

  std::mutex lock_;
  std::condition_variable driverIdle_;
  std::deque<Request*> waiting_;
  std::unordered_set<Request*> owned_;  // the driver's, through this queue
  std::deque<Request*> inTurn_;         // parallel: taken from waiting_, callbacks not yet entered
  bool turnTaken_ = false;              // a thread is entering inTurn_'s callbacks
  bool accepting_ = true;
  bool dispatching_ = true;
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> idleCallbacks_;
};

}  // namespace kernel::wdf
