/*
 * Moves requests from senders to a driver's callbacks and tracks who holds each one: waiting_
 * lists those not handed over yet, owned_ those counted as the driver's. send and forwardInto fill
 * waiting_, pump moves requests to owned_ and posts their callbacks to the driver's thread pool,
 * and completion comes back through requestLeft, which pumps again. lock_ guards both lists and
 * the state flags, and is released before a driver callback runs or a request is completed, since
 * either may re-enter the queue. Where both are held, a queue's lock is taken before a request's.
 * To drain a queue, call stop first and waitForDriverRequests after it.
 */
#include "platform/kernel/wdf_queue.h"

#include "platform/kernel/bug_check.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_driver.h"

namespace kernel::wdf {

Queue* Queue::from(WDFQUEUE handle, const char* what) {
  return static_cast<Queue*>(Object::fromHandle(handle, ObjectKind::kQueue, what));
}

Queue::Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config)
    : Object(ObjectKind::kQueue, device), device_(device), config_(config) {}

Queue::~Queue() = default;

// Builds the queue in steps that can each fail, and attaches it to its parent only after the
// device has accepted it. On failure the one reference is dropped and *queue is left unwritten.
// The configuration is copied, so the caller's struct need not outlive the call.
NTSTATUS Queue::create(Device* device, const WDF_IO_QUEUE_CONFIG* config,
                       const WDF_OBJECT_ATTRIBUTES* attributes, Queue** queue) {
  if (config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) return STATUS_INVALID_PARAMETER;
  // Admits 1 (sequential) to 3 (manual); a zeroed struct has type 0 and is refused.
  if (config->DispatchType < WdfIoQueueDispatchSequential ||
      config->DispatchType > WdfIoQueueDispatchManual) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* made = new (NonPagedPool, kObjectTag) Queue(device, *config);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = made->applyAttributes(attributes);
  if (NT_SUCCESS(status)) status = device->queueCreated(made);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  made->attachToParent();
  *queue = made;
  return STATUS_SUCCESS;
}

// Blocks until the driver has completed what it owns, so the device forgets the queue only when no
// request is counted on it.
void Queue::onDelete() {
  stop(false, true, nullptr, nullptr);
  waitForDriverRequests();
  device_->queueDeleted(this);
}

// Takes ownership of the outcome: a request that cannot be queued is completed here, so the sender
// learns of it through its completion handler and not from a return value.
void Queue::send(Request* request) {
  const bool zeroLength = (request->type() == WdfRequestTypeRead && request->outputLength() == 0) ||
                          (request->type() == WdfRequestTypeWrite && request->inputLength() == 0);
  // Decided before insert, so a zero-length read succeeds even on a purged queue. The request has
  // not entered the queue, hence its completion does not call requestLeft.
  if (zeroLength && !config_.AllowZeroLengthRequests) {
    const ULONG_PTR none = 0;
    request->complete(STATUS_SUCCESS, &none);
    return;
  }
  const NTSTATUS status = insert(request);
  if (!NT_SUCCESS(status)) {
    const ULONG_PTR none = 0;
    request->complete(status, &none);
  }
}

// Fails only before the request has entered the queue, which lets send complete it without any
// queue bookkeeping.
NTSTATUS Queue::insert(Request* request) {
  std::unique_lock lock(lock_);
  if (!accepting_) return STATUS_INVALID_DEVICE_STATE;
  bool cancelled = false;
  request->enterQueue(this, &cancelled);
  // A request cancelled before it arrived stays in the owned state and skips waiting_. It still
  // counts in owned_ until completed, so a drain waits for it.
  if (cancelled) {
    owned_.insert(request);
  } else {
    waiting_.push_back(request);
  }
  // Releases the lock, which cancelledOnQueue needs: it may complete the request at once and so
  // re-enter through requestLeft.
  pump(lock);
  if (cancelled) cancelledOnQueue(request);
  return STATUS_SUCCESS;
}

// Moves a driver-owned request from source to this queue. If this queue is not accepting, nothing
// has changed yet and the driver still owns the request through source.
NTSTATUS Queue::forwardInto(Request* request, Queue* source) {
  // Both queues at once: the request is never counted by both, nor by neither.
  std::unique_lock lock(lock_, std::defer_lock);
  std::unique_lock sourceLock(source->lock_, std::defer_lock);
  // std::lock takes both without deadlock, even when two threads forward in opposite directions
  // between the same queues.
  std::lock(lock, sourceLock);
  if (!accepting_) return STATUS_INVALID_DEVICE_STATE;
  bool cancelled = false;
  Queue* previous = request->enterQueue(this, &cancelled);
  source->owned_.erase(request);
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> callbacks;
  // Source may have just lost its last driver-owned request, which counts as drained exactly as a
  // completion would. The callbacks are only collected here and run once the locks are gone.
  if (source->owned_.empty()) {
    callbacks = source->takeIdleCallbacksLocked();
    source->driverIdle_.notify_all();
  }
  if (cancelled) {
    owned_.insert(request);
  } else {
    waiting_.push_back(request);
  }
  // Released before pump, because pump can complete requests or run cancellation work that needs a
  // queue lock.
  sourceLock.unlock();
  pump(lock);
  sourceLock.lock();
  source->pump(sourceLock);  // a sequential source may deliver its next request now
  source->runIdleCallbacks(callbacks);
  // Drops the reference the request held on its former queue. It comes last because source is used
  // up to here.
  if (previous) previous->dereference();
  if (cancelled) cancelledOnQueue(request);
  return STATUS_SUCCESS;
}

// Puts a request straight into the driver's hands: no callback is posted, and neither accepting_
// nor dispatching_ is consulted.
void Queue::present(Request* request) {
  std::unique_lock lock(lock_);
  bool cancelled = false;
  request->enterQueue(this, &cancelled);
  // enterQueue leaves an already cancelled request in the owned state, and leaveQueue would
  // bug-check on it.
  if (!cancelled) request->leaveQueue();
  request->markDelivered();
  owned_.insert(request);
}

// Must be entered with the lock held and returns with it released. Requests are sorted into lists
// under the lock and acted on afterwards.
void Queue::pump(std::unique_lock<std::mutex>& lock) {
  std::vector<Request*> deliveries;
  std::vector<Request*> cancellations;
  if (config_.DispatchType != WdfIoQueueDispatchManual) {
    while (dispatching_ && !waiting_.empty()) {
      // Sequential dispatch keeps at most one request out from here: with A, B and C waiting, A
      // moves to owned_ and the loop stops; B follows when requestLeft or forwardInto empties
      // owned_ and pumps again.
      if (config_.DispatchType == WdfIoQueueDispatchSequential && !owned_.empty()) break;
      Request* request = waiting_.front();
      waiting_.pop_front();
      owned_.insert(request);
      (request->leaveQueue() ? cancellations : deliveries).push_back(request);
    }
  }
  bool startTurnNow = false;
  // Parallel requests join inTurn_ and do not get a pool task each, which keeps callback entry in
  // arrival order. If a turn is already running, that thread picks the new ones up.
  if (config_.DispatchType == WdfIoQueueDispatchParallel) {
    inTurn_.insert(inTurn_.end(), deliveries.begin(), deliveries.end());
    deliveries.clear();
    startTurnNow = !turnTaken_ && !inTurn_.empty();
    // Set under the lock, so two concurrent pumps cannot both start a turn.
    if (startTurnNow) turnTaken_ = true;
  }
  // Completing a request calls requestLeft, which locks this same non-recursive mutex.
  lock.unlock();
  for (Request* request : cancellations) cancelledOnQueue(request);
  if (startTurnNow) startTurn();
  for (Request* request : deliveries) {
    reference();  // for the callback's duration
    const bool posted = device_->driver()->pool().post([this, request] {
      deliver(request);
      dereference();
    });
    if (!posted) {
      // No thread to run the callback on: the request fails as when the system is out of resources.
      dereference();
      const ULONG_PTR none = 0;
      request->complete(STATUS_INSUFFICIENT_RESOURCES, &none);
    }
  }
}

namespace {

// One thread's turn at a parallel queue's callbacks.
struct Turn {
  Queue* queue;
  bool handedOff = false;
};

}  // namespace

// Posts a thread to work through inTurn_. The caller must already have turnTaken_ set, and must
// not hold lock_, because the failure path takes it.
void Queue::startTurn() {
  reference();  // for the turn's duration
  const bool posted = device_->driver()->pool().post([this] {
    runTurn();
    dereference();
  });
  if (posted) return;
  dereference();
  // No thread to run the callbacks on: the requests fail as when the system is out of resources.
  std::deque<Request*> failed;
  {
    std::lock_guard lock(lock_);
    // The list is emptied and the turn given up in one step, so a request arriving during the
    // completions below can start a turn of its own.
    failed.swap(inTurn_);
    turnTaken_ = false;
  }
  for (Request* request : failed) {
    const ULONG_PTR none = 0;
    request->complete(STATUS_INSUFFICIENT_RESOURCES, &none);
  }
}

// Enters callbacks one after another until inTurn_ is empty or a callback has given the turn away.
void Queue::runTurn() {
  for (;;) {
    Request* request = nullptr;
    {
      std::lock_guard lock(lock_);
      if (inTurn_.empty()) {
        // Cleared under the same lock as the empty check. Otherwise a pump in between could append
        // a request, see the turn still taken and leave that request with no thread.
        turnTaken_ = false;
        return;
      }
      request = inTurn_.front();
      inTurn_.pop_front();
    }
    // Lives on this stack frame, so the hand-off pointer must be cleared before the loop iteration
    // ends.
    Turn turn{this};
    detail::setBlockingHandOff(&Queue::handOffTurn, &turn);
    deliver(request);
    detail::setBlockingHandOff(nullptr, nullptr);
    // turnTaken_ may now belong to another thread, so it must not be touched here.
    if (turn.handedOff) return;  // another thread has the turn now
  }
}

// Called when the running callback is about to hold up the others. With B and C in inTurn_ while A
// blocks, turnTaken_ stays true and a new thread carries on with B; this one leaves runTurn once
// A's callback returns.
void Queue::handOffTurn(void* context) {
  auto* turn = static_cast<Turn*>(context);
  turn->handedOff = true;
  Queue* queue = turn->queue;
  {
    std::lock_guard lock(queue->lock_);
    if (queue->inTurn_.empty()) {
      // Nothing to pass on, so the turn is freed and the next arrival starts a thread at once
      // instead of waiting for the blocked callback.
      queue->turnTaken_ = false;
      return;
    }
  }
  queue->startTurn();
}

// Picks the callback by request type and falls back to EvtIoDefault. The callback may complete the
// request, so the request is not used after a callback returns.
void Queue::deliver(Request* request) {
  WDFQUEUE queue = queueHandle();
  WDFREQUEST handle = request->requestHandle();
  // Marked before the callback, so that stopForRemoval reports this request to EvtIoStop from now
  // on.
  request->markDelivered();
  switch (request->type()) {
    case WdfRequestTypeRead:
      if (config_.EvtIoRead) return config_.EvtIoRead(queue, handle, request->outputLength());
      break;
    case WdfRequestTypeWrite:
      if (config_.EvtIoWrite) return config_.EvtIoWrite(queue, handle, request->inputLength());
      break;
    case WdfRequestTypeDeviceControl:
      if (config_.EvtIoDeviceControl) {
        return config_.EvtIoDeviceControl(queue, handle, request->outputLength(), request->inputLength(),
                                          request->ioControlCode());
      }
      break;
    case WdfRequestTypeDeviceControlInternal:
      if (config_.EvtIoInternalDeviceControl) {
        return config_.EvtIoInternalDeviceControl(queue, handle, request->outputLength(),
                                                  request->inputLength(), request->ioControlCode());
      }
      break;
    default:
      break;
  }
  if (config_.EvtIoDefault) return config_.EvtIoDefault(queue, handle);
  const ULONG_PTR none = 0;
  request->complete(STATUS_INVALID_DEVICE_REQUEST, &none);
}

// Finishes a cancelled request that is already in owned_. Call it without lock_, since it may
// complete the request immediately.
void Queue::cancelledOnQueue(Request* request) {
  if (config_.EvtIoCanceledOnQueue) {
    reference();
    const bool posted = device_->driver()->pool().post([this, request] {
      request->markDelivered();
      config_.EvtIoCanceledOnQueue(queueHandle(), request->requestHandle());
      dereference();
    });
    if (posted) return;
    dereference();  // no thread for the callback: completed as if it had none
  }
  const ULONG_PTR none = 0;
  request->complete(STATUS_CANCELLED, &none);
}

// Reached from Request::complete. The request still holds its reference on the queue here, so the
// queue outlives this call even if it was the last request.
void Queue::requestLeft(Request* request) {
  std::unique_lock lock(lock_);
  if (owned_.erase(request) == 0) return;
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> callbacks;
  if (owned_.empty()) {
    // Collected before pump, which may refill owned_ at once: the callbacks belong to the moment
    // the driver held nothing.
    callbacks = takeIdleCallbacksLocked();
    driverIdle_.notify_all();
  }
  pump(lock);
  runIdleCallbacks(callbacks);
}

// Does nothing when the request is no longer in waiting_, because whoever took it out has seen the
// cancel flag or cancels it anyway. The search is linear in the number of waiting requests.
void Queue::cancelQueued(Request* request) {
  std::unique_lock lock(lock_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it != request) continue;
    waiting_.erase(it);
    request->leaveQueue();
    owned_.insert(request);
    lock.unlock();
    cancelledOnQueue(request);
    return;
  }
}

void Queue::start() {
  std::unique_lock lock(lock_);
  accepting_ = true;
  dispatching_ = true;
  pump(lock);
}

// dispatching_ ends in every form; the flags choose the rest. Stop passes (true, false), Purge
// (false, true), StopAndPurge (true, true). Requests already in inTurn_ count as the driver's and
// still get their callbacks.
void Queue::stop(bool acceptNew, bool cancelWaiting, PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context) {
  std::vector<Request*> cancelledWaiting;
  std::vector<Request*> held;
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> callbacks;
  {
    std::lock_guard lock(lock_);
    dispatching_ = false;
    accepting_ = acceptNew;
    if (cancelWaiting) {
      // Held requests are noted before the waiting ones join owned_, so the two groups are
      // cancelled by different routes. The reference keeps each alive if the driver completes it
      // after the lock is released.
      for (Request* request : owned_) {
        request->reference();
        held.push_back(request);
      }
      while (!waiting_.empty()) {
        Request* request = waiting_.front();
        waiting_.pop_front();
        request->leaveQueue();
        owned_.insert(request);
        cancelledWaiting.push_back(request);
      }
    }
    if (callback) idleCallbacks_.emplace_back(callback, context);
    // With nothing owned the callback runs on this thread before stop returns. Purging two waiting
    // requests makes owned_ hold 2, so the callback stays registered until requestLeft sees the
    // second one go.
    if (owned_.empty()) callbacks = takeIdleCallbacksLocked();
  }
  for (Request* request : cancelledWaiting) cancelledOnQueue(request);
  for (Request* request : held) {
    request->cancelIfCancelable();
    request->dereference();
  }
  runIdleCallbacks(callbacks);
}

// Needs dispatching_ to be off already: otherwise pump could refill owned_ under the same lock
// hold that signalled it empty, and the wait would go on.
void Queue::waitForDriverRequests() {
  std::unique_lock lock(lock_);
  driverIdle_.wait(lock, [this] { return owned_.empty(); });
}

// Does not wait for the driver. The steps after the lock run in order: waiting requests are
// cancelled, EvtIoStop is told of held ones, then the cancelable ones are cancelled.
void Queue::stopForRemoval() {
  std::vector<Request*> held;
  std::vector<Request*> cancelledWaiting;
  {
    std::lock_guard lock(lock_);
    accepting_ = false;
    dispatching_ = false;
    for (Request* request : owned_) {
      request->reference();
      held.push_back(request);
    }
    while (!waiting_.empty()) {
      Request* request = waiting_.front();
      waiting_.pop_front();
      request->leaveQueue();
      owned_.insert(request);
      cancelledWaiting.push_back(request);
    }
  }
  for (Request* request : cancelledWaiting) cancelledOnQueue(request);
  if (config_.EvtIoStop) {
    for (Request* request : held) {
      // Skips requests still in inTurn_, whose callback has not been entered, and those completed
      // since the list was made.
      if (!request->delivered()) continue;
      const ULONG flags =
          WdfRequestStopActionPurge | (request->isCancelable() ? WdfRequestStopRequestCancelable : 0);
      config_.EvtIoStop(queueHandle(), request->requestHandle(), flags);
    }
  }
  for (Request* request : held) {
    // Has no effect if EvtIoStop completed the request or unmarked it; the reference taken above
    // keeps the object valid for the check.
    request->cancelIfCancelable();
    request->dereference();
  }
}

// Hands over the oldest waiting request that is not cancelled. If A is cancelled and B follows, A
// goes to cancelledOnQueue and B is returned. *out stays null on failure once out itself is valid.
NTSTATUS Queue::retrieveNext(WDFREQUEST* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  std::vector<Request*> cancellations;
  Request* found = nullptr;
  {
    std::lock_guard lock(lock_);
    while (dispatching_ && !waiting_.empty() && found == nullptr) {
      Request* request = waiting_.front();
      waiting_.pop_front();
      owned_.insert(request);
      if (request->leaveQueue()) {
        cancellations.push_back(request);
      } else {
        found = request;
      }
    }
  }
  for (Request* request : cancellations) cancelledOnQueue(request);
  if (found == nullptr) return STATUS_NO_MORE_ENTRIES;
  found->markDelivered();
  *out = found->requestHandle();
  return STATUS_SUCCESS;
}

// Both counts and the flags come from one lock hold, so they agree with each other. A new, empty
// queue gives 0x0F; a stopped one with a request waiting and none owned gives 0x01 | 0x08 = 0x09.
WDF_IO_QUEUE_STATE Queue::state(ULONG* queueRequests, ULONG* driverRequests) {
  std::lock_guard lock(lock_);
  if (queueRequests) *queueRequests = static_cast<ULONG>(waiting_.size());
  if (driverRequests) *driverRequests = static_cast<ULONG>(owned_.size());
  WDF_IO_QUEUE_STATE state = 0;
  if (accepting_) state |= WdfIoQueueAcceptRequests;
  if (dispatching_) state |= WdfIoQueueDispatchRequests;
  if (waiting_.empty()) state |= WdfIoQueueNoRequests;
  if (owned_.empty()) state |= WdfIoQueueDriverNoRequests;
  return state;
}

// Requires lock_. Swapping the list out means a registered callback runs once, whichever thread
// empties owned_.
std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> Queue::takeIdleCallbacksLocked() {
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> callbacks;
  callbacks.swap(idleCallbacks_);
  return callbacks;
}

// Call without lock_: a state callback may well call WdfIoQueueStart, which locks it.
void Queue::runIdleCallbacks(const std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>>& callbacks) {
  for (const auto& [callback, context] : callbacks) callback(queueHandle(), context);
}

}  // namespace kernel::wdf

using kernel::wdf::Device;
using kernel::wdf::Queue;

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue) {
  Queue* made = nullptr;
  const NTSTATUS status =
      Queue::create(Device::from(device, "WdfIoQueueCreate: not a device"), config, attributes, &made);
  // made is set only on success, so it is read only then; a failed call stores null for the
  // caller.
  if (queue) *queue = NT_SUCCESS(status) ? made->queueHandle() : nullptr;
  return status;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
  return Queue::from(queue, "WdfIoQueueGetDevice: not a queue")->device()->deviceHandle();
}

void WdfIoQueueStart(WDFQUEUE queue) {
  Queue::from(queue, "WdfIoQueueStart: not a queue")->start();
}

void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context) {
  Queue::from(queue, "WdfIoQueueStop: not a queue")->stop(true, false, stopComplete, context);
}

void WdfIoQueueStopSynchronously(WDFQUEUE queue) {
  Queue* q = Queue::from(queue, "WdfIoQueueStopSynchronously: not a queue");
  // Stopping first is what makes the wait end: no further waiting request is dispatched while the
  // driver finishes what it has.
  q->stop(true, false, nullptr, nullptr);
  q->waitForDriverRequests();
}

void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purgeComplete, WDFCONTEXT context) {
  Queue::from(queue, "WdfIoQueuePurge: not a queue")->stop(false, true, purgeComplete, context);
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE queue) {
  Queue* q = Queue::from(queue, "WdfIoQueuePurgeSynchronously: not a queue");
  q->stop(false, true, nullptr, nullptr);
  q->waitForDriverRequests();
}

void WdfIoQueueStopAndPurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopAndPurgeComplete, WDFCONTEXT context) {
  Queue::from(queue, "WdfIoQueueStopAndPurge: not a queue")->stop(true, true, stopAndPurgeComplete, context);
}

void WdfIoQueueStopAndPurgeSynchronously(WDFQUEUE queue) {
  Queue* q = Queue::from(queue, "WdfIoQueueStopAndPurgeSynchronously: not a queue");
  q->stop(true, true, nullptr, nullptr);
  q->waitForDriverRequests();
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest) {
  return Queue::from(queue, "WdfIoQueueRetrieveNextRequest: not a queue")->retrieveNext(outRequest);
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE queue, ULONG* queueRequests, ULONG* driverRequests) {
  return Queue::from(queue, "WdfIoQueueGetState: not a queue")->state(queueRequests, driverRequests);
}
