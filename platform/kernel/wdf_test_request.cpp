#include "platform/kernel/wdf_test_request.h"

#include <new>

namespace kernel::wdf {

TestRequest::TestRequest(const RequestSpec& spec) : result_(std::make_shared<Result>()) {
  std::weak_ptr<Result> weak = result_;
  request_ = createRequest(spec, [weak](WDFREQUEST request) {
    auto result = weak.lock();
    if (!result) return;
    std::span<const uint8_t> bytes = completedOutput(request);
    {
      std::lock_guard lock(result->lock);
      result->status = WdfRequestGetStatus(request);
      result->information = WdfRequestGetInformation(request);
      result->output.assign(bytes.begin(), bytes.end());
      result->completed = true;
    }
    // Outside the lock, so the woken waiter does not block on it at once; `result` keeps it alive.
    result->done.notify_all();
  });
  if (request_ == nullptr) throw std::bad_alloc();
}

TestRequest TestRequest::deviceControl(ULONG code, std::vector<uint8_t> input, size_t outputLength,
                                       Requestor requestor) {
  RequestSpec spec;
  spec.type = WdfRequestTypeDeviceControl;
  spec.ioControlCode = code;
  spec.input = input;
  spec.outputLength = outputLength;
  spec.requestor = requestor;
  return TestRequest(spec);
}

TestRequest TestRequest::read(size_t length, Requestor requestor) {
  RequestSpec spec;
  spec.type = WdfRequestTypeRead;
  spec.outputLength = length;
  spec.requestor = requestor;
  return TestRequest(spec);
}

TestRequest::~TestRequest() {
  if (request_) WdfObjectDereference(request_);
}

TestRequest::TestRequest(TestRequest&& other) noexcept
    : result_(std::move(other.result_)), request_(other.request_) {
  other.request_ = nullptr;
}

void TestRequest::sendTo(WDFDEVICE device) {
  sendRequest(device, request_);
}

void TestRequest::sendTo(WDFQUEUE queue) {
  sendRequest(queue, request_);
}

void TestRequest::presentOn(WDFQUEUE queue) {
  presentRequest(queue, request_);
}

void TestRequest::cancel() {
  cancelRequest(request_);
}

bool TestRequest::waitForCompletion(std::chrono::milliseconds limit) const {
  std::unique_lock lock(result_->lock);
  return result_->done.wait_for(lock, limit, [this] { return result_->completed; });
}

bool TestRequest::completed() const {
  std::lock_guard lock(result_->lock);
  return result_->completed;
}

NTSTATUS TestRequest::status() const {
  std::lock_guard lock(result_->lock);
  return result_->status;
}

ULONG_PTR TestRequest::information() const {
  std::lock_guard lock(result_->lock);
  return result_->information;
}

std::vector<uint8_t> TestRequest::output() const {
  std::lock_guard lock(result_->lock);
  return result_->output;
}

}  // namespace kernel::wdf
