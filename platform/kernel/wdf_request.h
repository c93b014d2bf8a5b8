#pragma once
/*
 * Framework requests (KMDF): what a driver does with the I/O requests its queues deliver, and the sending
 * side that makes them (the control-device transport, tests, other stand-ins).
 *
 * Promises to the driver:
 * - Parameters: type, lengths and IoControlCode as sent; for internal device control the four arguments
 *   (Others.Arg1 is the URB) with IoControlCode in its usual place. The requesting process is the sender's
 *   (for the transport: the peer's process from SO_PEERCRED).
 * - Buffers follow METHOD_BUFFERED for every request: ONE system buffer of max(input, output) bytes that
 *   holds the input followed by zeros, serving as input and output buffer alike. Retrieving a buffer of
 *   length zero or below the minimum gives STATUS_BUFFER_TOO_SMALL; asking a read for its input or a write
 *   for its output gives STATUS_INVALID_DEVICE_REQUEST.
 * - A request is completed exactly once; a second completion is a bug check, as is completing one that is
 *   still marked cancelable (unmark it first, except inside its cancel callback).
 * - Cancellation: WdfRequestMarkCancelableEx returns STATUS_CANCELLED, without calling the callback, when the
 *   request is already cancelled. Once marked, a cancel (the sender's cancelRequest, a purge) takes the
 *   callback and calls it, once, on the cancelling thread. WdfRequestUnmarkCancelable then returns
 *   STATUS_CANCELLED (cancellation has begun; the callback runs or ran) and the driver still completes the
 *   request, normally in the callback; a completion may race the callback, and the request stays valid
 *   until both are done. A request cancelled while still on its queue never reaches the driver's I/O
 *   callbacks: EvtIoCanceledOnQueue gets it (and must complete it) or it is completed STATUS_CANCELLED.
 * - After completion the driver must not touch a request it holds no reference on.
 * Promises to senders:
 * - createRequest gives a request holding one reference for the sender (drop it with WdfObjectDereference
 *   when done). The completion handler runs once, on the completing thread (which may hold spin locks: it
 *   must not block); inside it and afterwards WdfRequestGetStatus, WdfRequestGetInformation and
 *   completedOutput (min(information, output length) bytes of the system buffer) read the result.
 * - cancelRequest acts like cancelling the platform's IRP: it marks the request cancelled and runs the
 *   cancel path above; cancelling a completed or already cancelled request does nothing.
 * Does not: model IRPs, memory descriptor lists, direct or neither I/O, file objects, request
 * creation by drivers, requeueing or stop acknowledgements. The system buffer and the request come from the
 * pool (tags "WdfO" and "WdfB").
 */
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_object.h"

// Major request types, with the platform's values.
enum WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = 0x00,
  WdfRequestTypeClose = 0x02,
  WdfRequestTypeRead = 0x03,
  WdfRequestTypeWrite = 0x04,
  WdfRequestTypeDeviceControl = 0x0E,
  WdfRequestTypeDeviceControlInternal = 0x0F,
};

struct WDF_REQUEST_PARAMETERS {
  USHORT Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      size_t Length;
      ULONG Key;
      LONGLONG DeviceOffset;
    } Read;
    struct {
      size_t Length;
      ULONG Key;
      LONGLONG DeviceOffset;
    } Write;
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Arg1;
      PVOID Arg2;
      union {
        ULONG IoControlCode;
        PVOID Arg3;
      };
      PVOID Arg4;
    } Others;
  } Parameters;
};
// Internal device control is read through either view: the code sits at the same place in both.
static_assert(offsetof(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(WDF_REQUEST_PARAMETERS, Parameters.Others.IoControlCode));

inline void WDF_REQUEST_PARAMETERS_INIT(WDF_REQUEST_PARAMETERS* parameters) {
  *parameters = {};
  parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
}

using EVT_WDF_REQUEST_CANCEL = void(WDFREQUEST request);
using PFN_WDF_REQUEST_CANCEL = EVT_WDF_REQUEST_CANCEL*;

void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters);
// `length` may be null.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer,
                                       size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer,
                                        size_t* length);
// Completes with the information set before (0 unless WdfRequestSetInformation was called).
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request);
// STATUS_PENDING until the request is completed, then its completion status.
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);
ULONG WdfRequestGetRequestorProcessId(WDFREQUEST request);
// The queue that holds or delivered the request; null for a request that never went through a queue.
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel);
// STATUS_SUCCESS: no longer cancelable, the callback will not run. STATUS_CANCELLED: cancellation has
// begun. STATUS_INVALID_PARAMETER: it was not cancelable. STATUS_INVALID_DEVICE_REQUEST: the driver does
// not own it (queued or completed).
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);
BOOLEAN WdfRequestIsCanceled(WDFREQUEST request);
// Moves a driver-owned, not cancelable request to another queue of the same device.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue);

namespace kernel::wdf {

class Queue;

constexpr ULONG kRequestBufferTag = poolTag("WdfB");

// Who sent a request: the process and user of the caller.
struct Requestor {
  ULONG processId = 0;
  uint32_t userId = 0;
};
// This process and user.
Requestor currentProcessRequestor();

struct RequestSpec {
  WDF_REQUEST_TYPE type = WdfRequestTypeDeviceControl;
  ULONG ioControlCode = 0;
  UCHAR minorFunction = 0;
  std::span<const uint8_t> input;  // copied; must be empty for a read
  size_t outputLength = 0;         // a read's length; must be 0 for a write
  // Internal device control: Parameters.Others.Arg1, Arg2 and Arg4 (Arg3 holds the code).
  PVOID arg1 = nullptr;
  PVOID arg2 = nullptr;
  PVOID arg4 = nullptr;
  Requestor requestor = currentProcessRequestor();
};

using CompletionHandler = std::function<void(WDFREQUEST request)>;

// Null when the pool fails. The request is the driver's to complete until it is sent to a queue.
WDFREQUEST createRequest(const RequestSpec& spec, CompletionHandler onComplete);
// A device sends to its default queue (none: STATUS_INVALID_DEVICE_REQUEST; removed device:
// STATUS_DELETE_PENDING). A queue that takes no requests completes it with STATUS_INVALID_DEVICE_STATE.
// A request can be sent once, and only before anything else happened to it.
void sendRequest(WDFDEVICE device, WDFREQUEST request);
void sendRequest(WDFQUEUE queue, WDFREQUEST request);
// As if `queue` had delivered the request, without calling a callback: for tests that call a driver's
// callback themselves.
void presentRequest(WDFQUEUE queue, WDFREQUEST request);
void cancelRequest(WDFREQUEST request);
std::span<const uint8_t> completedOutput(WDFREQUEST request);
uint32_t requestorUserId(WDFREQUEST request);

// The framework's side of one request.
class Request final : public Object {
 public:
  static Request* from(WDFREQUEST handle, const char* what);
  WDFREQUEST requestHandle() { return static_cast<WDFREQUEST>(handle()); }

  static Request* create(const RequestSpec& spec, CompletionHandler onComplete);

  // The driver's side.
  void parameters(WDF_REQUEST_PARAMETERS* out) const;
  NTSTATUS inputBuffer(size_t minimum, PVOID* buffer, size_t* length);
  NTSTATUS outputBuffer(size_t minimum, PVOID* buffer, size_t* length);
  void complete(NTSTATUS status, const ULONG_PTR* information);
  void setInformation(ULONG_PTR information);
  ULONG_PTR information();
  NTSTATUS status();
  NTSTATUS markCancelable(PFN_WDF_REQUEST_CANCEL routine);
  NTSTATUS unmarkCancelable();
  bool cancelled();
  Queue* queue();
  NTSTATUS forward(Queue* destination);

  // The sender's side.
  void cancel();
  std::span<const uint8_t> output();
  const Requestor& requestor() const { return requestor_; }
  WDF_REQUEST_TYPE type() const { return type_; }
  size_t inputLength() const { return inputLength_; }
  size_t outputLength() const { return outputLength_; }
  ULONG ioControlCode() const { return ioControlCode_; }

  // The queue's side, always under the queue's lock (queue lock first, then the request's).
  enum class State { kOwned, kQueued, kCompleted };
  // Puts the driver-owned request on `queue` (which gains a reference from it); returns the queue it
  // came from, whose reference now belongs to the caller, or null. A request that is already cancelled
  // does not wait on the queue: it becomes owned by `queue` at once and *cancelled says so.
  Queue* enterQueue(Queue* queue, bool* cancelled);
  // A request taken off its queue's list becomes owned by that queue's driver; returns whether it is
  // cancelled.
  bool leaveQueue();
  // Marks the request as handed to a driver callback; EvtIoStop is only for such requests.
  void markDelivered();
  bool delivered();
  bool isCancelable();
  // A purge: cancels the request only when it is marked cancelable.
  void cancelIfCancelable();
  // Checks that the request is fresh (never sent, presented or completed) and marks it sent.
  void claimForSending();

 private:
  Request(const RequestSpec& spec, CompletionHandler onComplete);
  ~Request() override;
  void runCancelRoutine(std::unique_lock<std::mutex>& lock);

  const WDF_REQUEST_TYPE type_;
  const ULONG ioControlCode_;
  const UCHAR minorFunction_;
  const size_t inputLength_;
  const size_t outputLength_;
  PVOID arg1_;
  PVOID arg2_;
  PVOID arg4_;
  const Requestor requestor_;
  uint8_t* buffer_ = nullptr;
  size_t bufferLength_ = 0;
  CompletionHandler onComplete_;

  std::mutex lock_;
  State state_ = State::kOwned;
  bool sent_ = false;
  bool delivered_ = false;
  Queue* queue_ = nullptr;  // referenced while set
  bool cancelled_ = false;
  PFN_WDF_REQUEST_CANCEL cancelRoutine_ = nullptr;
  bool cancelRoutineTaken_ = false;
  NTSTATUS status_ = STATUS_PENDING;
  ULONG_PTR information_ = 0;
};

}  // namespace kernel::wdf
