#include "platform/kernel/ucx_operation.h"

#include "platform/kernel/bug_check.h"
#include "platform/kernel/ucx_completion_thread.h"

namespace kernel::ucx {

Operation::Operation(std::shared_ptr<CompletionThread> thread, Callback callback)
    : thread_(std::move(thread)), callback_(std::move(callback)) {}

Operation::~Operation() {
  if (request_) WdfObjectDereference(request_);
}

bool Operation::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return done_.wait_for(lock, limit, [this] { return completed_; });
}

bool Operation::completed() const {
  std::lock_guard lock(lock_);
  return completed_;
}

NTSTATUS Operation::status() const {
  std::lock_guard lock(lock_);
  return status_;
}

ULONG_PTR Operation::information() const {
  std::lock_guard lock(lock_);
  return information_;
}

void Operation::cancel() {
  if (request_) wdf::cancelRequest(request_);
}

USBD_STATUS Operation::urbStatus() const {
  return urb_ ? urb_->urb().UrbHeader.Status : USBD_STATUS_SUCCESS;
}

ULONG Operation::transferLength() const {
  if (!urb_ || !usb::isTransferFunction(urb_->function())) return 0;
  return urb_->urb().UrbBulkOrInterruptTransfer.TransferBufferLength;
}

std::span<const uint8_t> Operation::transferred() const {
  return urb_ ? urb_->transferred() : std::span<const uint8_t>{};
}

void* Operation::allocateRecord(size_t size) {
  record_.reset(new std::byte[size]());
  recordSize_ = size;
  return record_.get();
}

void* Operation::allocateExtra(size_t size) {
  extras_.emplace_back(new std::byte[size]());
  return extras_.back().get();
}

bool Operation::makeRequest(ULONG ioControlCode, PVOID arg1) {
  wdf::RequestSpec spec;
  spec.type = WdfRequestTypeDeviceControlInternal;
  spec.ioControlCode = ioControlCode;
  spec.arg1 = arg1;
  // The request keeps the operation alive until it is completed; the handler is dropped right after.
  OperationPtr self = shared_from_this();
  request_ = wdf::createRequest(spec, [self](WDFREQUEST request) {
    self->finish(WdfRequestGetStatus(request), WdfRequestGetInformation(request));
  });
  if (request_ == nullptr) {
    finish(STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  return true;
}

void Operation::finish(NTSTATUS status, ULONG_PTR information) {
  std::function<void(NTSTATUS)> hook;
  {
    std::lock_guard lock(lock_);
    if (finishing_) bugCheck("a UCX operation was completed twice");
    finishing_ = true;
    hook = std::move(finishHook_);
  }
  if (urb_) urb_->releaseMdl();  // before anyone can see the completion
  if (hook) {
    hook(status);
    hook = nullptr;
  }
  Callback callback;
  {
    std::lock_guard lock(lock_);
    completed_ = true;
    status_ = status;
    information_ = information;
    callback = std::move(callback_);
    done_.notify_all();
  }
  if (callback && thread_) {
    // The callback may hold the operation; it is destroyed on the completion thread once it has run.
    thread_->post(std::move(callback));
  }
}

}  // namespace kernel::ucx
