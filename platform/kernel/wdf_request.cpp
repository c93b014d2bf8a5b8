/*
 * Holds one I/O request from creation to completion: its buffer, its result and its place in the
 * states queued, owned and completed. A sender creates and sends it, a queue moves it between
 * queued and owned through enterQueue and leaveQueue, and the driver completes, forwards or marks
 * it cancelable. lock_ guards the changing state and is released before the completion handler,
 * the cancel routine or a queue is called, because queues take their own lock first and the
 * request's second. References decide its lifetime: creation's lasts until completion, the
 * sender's beyond it.
 */
#include "platform/kernel/wdf_request.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_queue.h"

namespace kernel::wdf {

namespace {

// Read once per process: every request spec asks, and two system calls per request showed in the
// per-transfer cost. Process id (never 0) in the high half, user id in the low; 0 until read. A forked
// child reads its own again.
std::atomic<uint64_t> knownRequestor{0};

// Runs in the child after a fork, where the cached process id would be the parent's.
void forgetRequestor() {
  knownRequestor.store(0, std::memory_order_relaxed);
}

}  // namespace

Requestor currentProcessRequestor() {
  uint64_t known = knownRequestor.load(std::memory_order_relaxed);
  if (known == 0) {
    // The static registers the fork handler once, on first use. If registration fails nothing is
    // cached, and the ids are read on each call.
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, forgetRequestor) == 0;
    // Process 1234 with user 1000 is stored as 1234 << 32 | 1000 and split again below. Threads
    // racing here compute the same value, so relaxed ordering is enough.
    known = static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32 | static_cast<uint32_t>(getuid());
    if (forkHandled) knownRequestor.store(known, std::memory_order_relaxed);
  }
  return Requestor{static_cast<ULONG>(known >> 32), static_cast<uint32_t>(known)};
}

Request* Request::from(WDFREQUEST handle, const char* what) {
  return static_cast<Request*>(Object::fromHandle(handle, ObjectKind::kRequest, what));
}

// Has no parent object, so its life depends on references alone. Only the input's size is taken
// here; create copies the bytes.
Request::Request(const RequestSpec& spec, CompletionHandler onComplete)
    : Object(ObjectKind::kRequest, nullptr),
      type_(spec.type),
      ioControlCode_(spec.ioControlCode),
      minorFunction_(spec.minorFunction),
      inputLength_(spec.input.size()),
      outputLength_(spec.outputLength),
      arg1_(spec.arg1),
      arg2_(spec.arg2),
      arg4_(spec.arg4),
      requestor_(spec.requestor),
      onComplete_(std::move(onComplete)) {}

// The buffer lasts until the final reference goes, which lets the sender read the output after
// completion. The queue reference was taken by enterQueue.
Request::~Request() {
  if (buffer_) ExFreePoolWithTag(buffer_, kRequestBufferTag);
  if (queue_) queue_->dereference();
}

// Returns null when memory runs out, in which case onComplete is not called. A successful result
// carries two references, one for the sender and one that complete drops.
Request* Request::create(const RequestSpec& spec, CompletionHandler onComplete) {
  if (spec.type == WdfRequestTypeRead && !spec.input.empty())
    bugCheck("createRequest: a read carries no input");
  if (spec.type == WdfRequestTypeWrite && spec.outputLength != 0) {
    bugCheck("createRequest: a write has no output buffer");
  }
  auto* request = new (NonPagedPool, kObjectTag) Request(spec, std::move(onComplete));
  if (request == nullptr) return nullptr;
  // Input and output share one buffer sized for the larger. With 8 bytes in and 32 out, 32 are
  // allocated, 8 copied and the remaining 24 zeroed, so output bytes the driver leaves alone read
  // as zero. When both are 0 there is no buffer.
  const size_t length = std::max(spec.input.size(), spec.outputLength);
  if (length > 0) {
    request->buffer_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, kRequestBufferTag));
    if (request->buffer_ == nullptr) {
      request->dereference();
      return nullptr;
    }
    request->bufferLength_ = length;
    if (!spec.input.empty()) std::memcpy(request->buffer_, spec.input.data(), spec.input.size());
    std::memset(request->buffer_ + spec.input.size(), 0, length - spec.input.size());
  }
  request->reference();  // the sender's; the creation reference lasts until completion
  return request;
}

// A read reports the output length and a write the input length, matching the side of the buffer
// each uses. Types outside the four cases get only Type and MinorFunction.
void Request::parameters(WDF_REQUEST_PARAMETERS* out) const {
  WDF_REQUEST_PARAMETERS_INIT(out);
  out->Type = type_;
  out->MinorFunction = minorFunction_;
  switch (type_) {
    case WdfRequestTypeRead:
      out->Parameters.Read.Length = outputLength_;
      break;
    case WdfRequestTypeWrite:
      out->Parameters.Write.Length = inputLength_;
      break;
    case WdfRequestTypeDeviceControl:
      out->Parameters.DeviceIoControl.OutputBufferLength = outputLength_;
      out->Parameters.DeviceIoControl.InputBufferLength = inputLength_;
      out->Parameters.DeviceIoControl.IoControlCode = ioControlCode_;
      break;
    case WdfRequestTypeDeviceControlInternal:
      out->Parameters.Others.Arg1 = arg1_;
      out->Parameters.Others.Arg2 = arg2_;
      out->Parameters.Others.IoControlCode = ioControlCode_;
      out->Parameters.Others.Arg4 = arg4_;
      break;
    default:
      break;
  }
}

// On failure *buffer is null, provided buffer itself is valid, and *length is not written. The
// pointer refers to the request's own memory and must not be used once the request is gone.
NTSTATUS Request::inputBuffer(size_t minimum, PVOID* buffer, size_t* length) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  if (type_ != WdfRequestTypeDeviceControl && type_ != WdfRequestTypeDeviceControlInternal &&
      type_ != WdfRequestTypeWrite) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (status() != STATUS_PENDING) return STATUS_INVALID_DEVICE_REQUEST;  // completed
  // An empty input fails even with a minimum of 0. For 16 input bytes, a minimum of 20 fails,
  // while a minimum of 8 succeeds and reports the full 16.
  if (inputLength_ == 0 || inputLength_ < minimum) return STATUS_BUFFER_TOO_SMALL;
  *buffer = buffer_;
  if (length) *length = inputLength_;
  return STATUS_SUCCESS;
}

// Yields the same address as inputBuffer, so for device controls writing output overwrites the
// input. A driver must finish reading, or copy, what it still needs first.
NTSTATUS Request::outputBuffer(size_t minimum, PVOID* buffer, size_t* length) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  if (type_ != WdfRequestTypeDeviceControl && type_ != WdfRequestTypeDeviceControlInternal &&
      type_ != WdfRequestTypeRead) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (status() != STATUS_PENDING) return STATUS_INVALID_DEVICE_REQUEST;
  if (outputLength_ == 0 || outputLength_ < minimum) return STATUS_BUFFER_TOO_SMALL;
  *buffer = buffer_;
  if (length) *length = outputLength_;
  return STATUS_SUCCESS;
}

// Ends the request exactly once. The state changes under the lock; the handler and the queue are
// called outside it, since both may call back into the request. The final dereference can destroy
// the object, so nothing may follow it.
void Request::complete(NTSTATUS status, const ULONG_PTR* information) {
  Queue* queue = nullptr;
  CompletionHandler handler;
  {
    std::lock_guard lock(lock_);
    if (state_ == State::kCompleted) bugCheck("WdfRequestComplete: the request was already completed");
    if (state_ == State::kQueued)
      bugCheck("WdfRequestComplete: the request waits on a queue, the driver does not own it");
    // A routine left in place could be run by a concurrent cancel on a finished request.
    // runCancelRoutine clears it beforehand, so the routine itself may complete the request.
    if (cancelRoutine_) bugCheck("WdfRequestComplete: the request is still cancelable (unmark it first)");
    state_ = State::kCompleted;
    status_ = status;
    // A null pointer keeps whatever setInformation stored earlier.
    if (information) information_ = *information;
    queue = queue_;
    handler = std::move(onComplete_);
  }
  // The sender hears of the completion before the queue counts the request as gone, so whoever waits
  // for a queue to drain (unload, purge) finds every completion already delivered.
  if (handler) handler(requestHandle());
  // Destroys what the handler captured before the queue can report itself drained.
  handler = nullptr;
  // The raw pointer is still valid: the request's reference on the queue is released only in the
  // destructor.
  if (queue) queue->requestLeft(this);
  dereference();  // the creation reference
}

void Request::setInformation(ULONG_PTR information) {
  std::lock_guard lock(lock_);
  information_ = information;
}

ULONG_PTR Request::information() {
  std::lock_guard lock(lock_);
  return information_;
}

NTSTATUS Request::status() {
  std::lock_guard lock(lock_);
  return status_;
}

// STATUS_CANCELLED means the cancel came first: the routine is not stored and will not run for it,
// so the driver has to finish the request itself.
NTSTATUS Request::markCancelable(PFN_WDF_REQUEST_CANCEL routine) {
  if (routine == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(lock_);
  if (state_ != State::kOwned) return STATUS_INVALID_DEVICE_REQUEST;
  if (cancelRoutine_) return STATUS_INVALID_DEVICE_REQUEST;  // already cancelable
  if (cancelled_) return STATUS_CANCELLED;
  cancelRoutine_ = routine;
  return STATUS_SUCCESS;
}

// Settles the race between completing and cancelling. STATUS_SUCCESS means the routine will not
// run and the caller may complete; STATUS_CANCELLED means the routine has been taken and
// completion is left to it.
NTSTATUS Request::unmarkCancelable() {
  std::lock_guard lock(lock_);
  if (state_ != State::kOwned) return STATUS_INVALID_DEVICE_REQUEST;
  if (cancelRoutine_) {
    cancelRoutine_ = nullptr;
    return STATUS_SUCCESS;
  }
  // Reached only while the request is still owned; if the routine has completed it already, the
  // state check above answers first.
  return cancelRoutineTaken_ ? STATUS_CANCELLED : STATUS_INVALID_PARAMETER;
}

bool Request::cancelled() {
  std::lock_guard lock(lock_);
  return cancelled_;
}

Queue* Request::queue() {
  std::lock_guard lock(lock_);
  return queue_;
}

// Moves a driver-owned request to another queue of the same device. In each failing case the
// driver keeps the request and must still complete it.
NTSTATUS Request::forward(Queue* destination) {
  Queue* source = nullptr;
  {
    std::lock_guard lock(lock_);
    if (state_ != State::kOwned || !sent_) return STATUS_INVALID_DEVICE_REQUEST;
    if (cancelRoutine_) return STATUS_INVALID_DEVICE_REQUEST;  // unmark before forwarding
    // Copied out so that lock_ is free before forwardInto takes the queue locks, which come first
    // in the lock order.
    source = queue_;
  }
  // An identical source and destination must be refused, because forwardInto would lock the same
  // mutex twice.
  if (source == nullptr || source == destination || source->device() != destination->device()) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return destination->forwardInto(this, source);
}

// Enter with the lock held and a routine set; returns with the lock released. Clearing the routine
// first keeps a second cancel from running it again and lets the routine complete the request.
void Request::runCancelRoutine(std::unique_lock<std::mutex>& lock) {
  PFN_WDF_REQUEST_CANCEL routine = cancelRoutine_;
  cancelRoutine_ = nullptr;
  cancelRoutineTaken_ = true;
  reference();  // the request outlives a completion that races the callback
  lock.unlock();
  routine(requestHandle());
  dereference();
}

// A repeated cancel, or one after completion, does nothing. For a request not yet sent only the
// flag is set, and enterQueue reports it later.
void Request::cancel() {
  std::unique_lock lock(lock_);
  if (state_ == State::kCompleted || cancelled_) return;
  cancelled_ = true;
  if (state_ == State::kQueued) {
    Queue* queue = queue_;
    // After the unlock the request may be completed or forwarded and drop its hold on this queue,
    // so a separate reference is needed.
    queue->reference();
    // cancelQueued locks the queue and then calls leaveQueue, which locks this request; keeping
    // the lock would deadlock.
    lock.unlock();
    queue->cancelQueued(this);
    queue->dereference();
    return;
  }
  // Without a routine the driver is not interrupted. It sees the flag through WdfRequestIsCanceled
  // or when it next tries to mark the request cancelable.
  if (cancelRoutine_) runCancelRoutine(lock);
}

// Used when a queue is purged or removed. Unlike cancel it leaves a request without a routine
// unflagged, so the driver can finish it normally.
void Request::cancelIfCancelable() {
  std::unique_lock lock(lock_);
  if (state_ != State::kOwned || cancelRoutine_ == nullptr) return;
  cancelled_ = true;
  runCancelRoutine(lock);
}

bool Request::isCancelable() {
  std::lock_guard lock(lock_);
  return cancelRoutine_ != nullptr;
}

// Empty until completion. The span points into the request's buffer and is valid only while the
// caller holds a reference.
std::span<const uint8_t> Request::output() {
  std::lock_guard lock(lock_);
  if (state_ != State::kCompleted) return {};
  // Limits the driver's reported count to what exists: information 100 with 64 output bytes in a
  // 128-byte buffer gives 64.
  const size_t length = std::min<size_t>({information_, outputLength_, bufferLength_});
  return {buffer_, length};
}

// Called with the queue's lock held. Takes a reference on the new queue and returns the old one
// together with its reference, which the caller must drop; on first entry the result is null.
Queue* Request::enterQueue(Queue* queue, bool* cancelled) {
  std::lock_guard lock(lock_);
  if (state_ != State::kOwned) bugCheck("a request entered a queue while it was not the driver's");
  Queue* previous = queue_;
  queue->reference();
  queue_ = queue;
  sent_ = true;
  // A forwarded request has not reached a callback of its new queue yet.
  delivered_ = false;
  *cancelled = cancelled_;
  // An already cancelled request stays owned, so the caller can go straight to cancelling it and
  // must not call leaveQueue.
  if (!cancelled_) state_ = State::kQueued;
  return previous;
}

// Returns whether a cancel arrived while the request waited. The flag and the state are handled
// under one lock, so a cancel either shows up here or finds the request already owned.
bool Request::leaveQueue() {
  std::lock_guard lock(lock_);
  if (state_ != State::kQueued) bugCheck("a request left a queue it was not waiting on");
  state_ = State::kOwned;
  return cancelled_;
}

void Request::markDelivered() {
  std::lock_guard lock(lock_);
  delivered_ = true;
}

// True only while the driver actually holds the request: after markDelivered, and until completion
// or a move to another queue.
bool Request::delivered() {
  std::lock_guard lock(lock_);
  return delivered_ && state_ == State::kOwned;
}

// Test and set happen under one lock, so of two threads sending the same request only one gets
// through.
void Request::claimForSending() {
  std::lock_guard lock(lock_);
  if (sent_ || state_ != State::kOwned || queue_ != nullptr) {
    bugCheck("a request was sent twice or after it was presented or completed");
  }
  sent_ = true;
}

}  // namespace kernel::wdf

using kernel::wdf::Queue;
using kernel::wdf::Request;

void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
  Request::from(request, "WdfRequestGetParameters: not a request")->parameters(parameters);
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer,
                                       size_t* length) {
  return Request::from(request, "WdfRequestRetrieveInputBuffer: not a request")
      ->inputBuffer(minimumRequiredLength, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                        size_t* length) {
  return Request::from(request, "WdfRequestRetrieveOutputBuffer: not a request")
      ->outputBuffer(minimumRequiredSize, buffer, length);
}

// Keeps the information value set earlier; the WithInformation form replaces it.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  Request::from(request, "WdfRequestComplete: not a request")->complete(status, nullptr);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  Request::from(request, "WdfRequestCompleteWithInformation: not a request")->complete(status, &information);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  Request::from(request, "WdfRequestSetInformation: not a request")->setInformation(information);
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
  return Request::from(request, "WdfRequestGetInformation: not a request")->information();
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) {
  return Request::from(request, "WdfRequestGetStatus: not a request")->status();
}

// Comes from the spec the request was created with, not from the process or thread asking.
ULONG WdfRequestGetRequestorProcessId(WDFREQUEST request) {
  return Request::from(request, "WdfRequestGetRequestorProcessId: not a request")->requestor().processId;
}

// Null before the request has entered a queue. Completion does not clear it, and after a forward
// it names the destination.
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
  Queue* queue = Request::from(request, "WdfRequestGetIoQueue: not a request")->queue();
  return queue ? queue->queueHandle() : nullptr;
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel) {
  return Request::from(request, "WdfRequestMarkCancelableEx: not a request")
      ->markCancelable(evtRequestCancel);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
  return Request::from(request, "WdfRequestUnmarkCancelable: not a request")->unmarkCancelable();
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST request) {
  return Request::from(request, "WdfRequestIsCanceled: not a request")->cancelled() ? TRUE_B : FALSE_B;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue) {
  Request* r = Request::from(request, "WdfRequestForwardToIoQueue: not a request");
  return r->forward(Queue::from(destinationQueue, "WdfRequestForwardToIoQueue: not a queue"));
}

namespace kernel::wdf {

// The caller owns one reference on the returned handle; null means the request or its buffer could
// not be allocated.
WDFREQUEST createRequest(const RequestSpec& spec, CompletionHandler onComplete) {
  Request* request = Request::create(spec, std::move(onComplete));
  return request ? request->requestHandle() : nullptr;
}

void sendRequest(WDFDEVICE device, WDFREQUEST request) {
  Request* r = Request::from(request, "sendRequest: not a request");
  // Claimed before it is passed on, because the request may be completed before send returns.
  r->claimForSending();
  Device::from(device, "sendRequest: not a device")->send(r);
}

void sendRequest(WDFQUEUE queue, WDFREQUEST request) {
  Request* r = Request::from(request, "sendRequest: not a request");
  r->claimForSending();
  Queue::from(queue, "sendRequest: not a queue")->send(r);
}

// Gives the request to the driver without running a callback; it then counts as delivered and
// owned through this queue.
void presentRequest(WDFQUEUE queue, WDFREQUEST request) {
  Request* r = Request::from(request, "presentRequest: not a request");
  r->claimForSending();
  Queue::from(queue, "presentRequest: not a queue")->present(r);
}

void cancelRequest(WDFREQUEST request) {
  Request::from(request, "cancelRequest: not a request")->cancel();
}

std::span<const uint8_t> completedOutput(WDFREQUEST request) {
  return Request::from(request, "completedOutput: not a request")->output();
}

uint32_t requestorUserId(WDFREQUEST request) {
  return Request::from(request, "requestorUserId: not a request")->requestor().userId;
}

}  // namespace kernel::wdf
