#include "platform/kernel/wdf_test_request.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <new>

namespace kernel::wdf {
namespace {

constexpr uint32_t kPending = 0;
constexpr uint32_t kPendingWatched = 1;
constexpr uint32_t kCompleted = 2;

// The futex word is the atomic's own storage (a lock-free 32-bit atomic has no other member).
uint32_t* word(std::atomic<uint32_t>& state) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&state);
}

}  // namespace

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
    }
    // A wake-up only when a waiter sleeps; `result` keeps the word alive across the call.
    if (result->state.exchange(kCompleted, std::memory_order_acq_rel) == kPendingWatched) {
      syscall(SYS_futex, word(result->state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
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
  std::atomic<uint32_t>& state = result_->state;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == kCompleted) return true;
    if (seen == kPending &&
        !state.compare_exchange_strong(seen, kPendingWatched, std::memory_order_acq_rel)) {
      continue;  // completed meanwhile
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return state.load(std::memory_order_acquire) == kCompleted;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec relative{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    // Returns at once when the word is no longer kPendingWatched; EINTR and spurious returns loop.
    syscall(SYS_futex, word(state), FUTEX_WAIT_PRIVATE, kPendingWatched, &relative, nullptr, 0);
  }
}

bool TestRequest::completed() const {
  return result_->state.load(std::memory_order_acquire) == kCompleted;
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
