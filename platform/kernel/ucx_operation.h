#pragma once
/*
 * One call of the USB stack side into the host controller driver that completes later: a URB, a request
 * carrying a parameter record (address a device, root-hub information, ...), or a handshake that the
 * driver ends with a completion call (purge, abort, controller reset).
 *
 * Promises to the stack side:
 * - The operation completes exactly once. From then on completed() is true, status() and information()
 *   hold the request's completion status and information (or the handshake's result), and wait() returns
 *   true at once; wait() is woken on the completing thread, as soon as the driver has completed.
 * - The callback, when one was given, runs once afterwards on the owner's completion thread, never on the
 *   driver's thread and never with a driver lock held; callbacks of one owner run in completion order.
 *   It is dropped when that thread has already stopped.
 * - cancel() acts like cancelling the platform's IRP: the driver's cancel routine runs (once) when the
 *   request is marked cancelable, a request still waiting on a queue is cancelled there, and a request not
 *   yet delivered reaches the driver already cancelled. It does nothing after completion or for a
 *   handshake.
 * - The URB, its buffer and the record stay owned by the operation; read them once completed() is true.
 * Promises to the stand-in: finish() may be called on any thread at any IRQL; a second call is a bug check.
 * Does not: time out (wait() is bounded in real time, the operation itself is not), or retry.
 */
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/wdf_request.h"

namespace kernel::ucx {

class CompletionThread;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  using Callback = std::function<void()>;

  Operation(std::shared_ptr<CompletionThread> thread, Callback callback);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // The stack side.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool completed() const;
  NTSTATUS status() const;  // STATUS_PENDING until completed
  ULONG_PTR information() const;
  void cancel();
  WDFREQUEST request() const { return request_; }  // null for a handshake; valid while the operation lives
  usb::UrbBuffer* urbBuffer() { return urb_ ? &*urb_ : nullptr; }
  URB* urb() { return urb_ ? &urb_->urb() : nullptr; }
  // 0 without a URB.
  USBD_STATUS urbStatus() const;
  ULONG transferLength() const;
  std::span<const uint8_t> transferred() const;
  // The record handed to the driver; null when there is none or it is smaller than T.
  template <typename T>
  T* record() {
    return recordSize_ >= sizeof(T) ? reinterpret_cast<T*>(record_.get()) : nullptr;
  }

  // The stand-in.
  void setUrb(usb::UrbBuffer urb) { urb_.emplace(std::move(urb)); }
  // Zeroed blocks owned by the operation: the record, then the arrays it points at.
  void* allocateRecord(size_t size);
  void* allocateExtra(size_t size);
  // The internal device control request that carries `arg1`. False when the pool refused it: the
  // operation is then finished with STATUS_INSUFFICIENT_RESOURCES.
  bool makeRequest(ULONG ioControlCode, PVOID arg1);
  // Runs inside finish(), on the completing thread, before anyone can see the completion: for the
  // platform's own bookkeeping (streams opened or closed). It must not block.
  void setFinishHook(std::function<void(NTSTATUS)> hook) { finishHook_ = std::move(hook); }
  // Callers hold a reference to the operation for the length of the call.
  void finish(NTSTATUS status, ULONG_PTR information = 0);

 private:
  const std::shared_ptr<CompletionThread> thread_;
  Callback callback_;
  std::function<void(NTSTATUS)> finishHook_;
  std::optional<usb::UrbBuffer> urb_;
  std::unique_ptr<std::byte[]> record_;
  size_t recordSize_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> extras_;
  WDFREQUEST request_ = nullptr;  // the sender's reference

  mutable std::mutex lock_;
  mutable std::condition_variable done_;
  bool finishing_ = false;
  bool completed_ = false;
  NTSTATUS status_ = STATUS_PENDING;
  ULONG_PTR information_ = 0;
};

using OperationPtr = std::shared_ptr<Operation>;

}  // namespace kernel::ucx
