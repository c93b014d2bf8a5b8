#pragma once
/*
 * Requests made by tests, the way an application or an upper driver sends them, so that driver code runs
 * without the control-device transport.
 *
 * Promises:
 * - A TestRequest owns the sender's reference of one request (wdf_request.h) and records its completion:
 *   status, information and the output bytes (min(information, output length) of the system buffer),
 *   copied when it completes. waitForCompletion blocks at most `limit` in real time. The waiter sleeps
 *   on the completion flag itself, not on a condition variable: a woken condition-variable waiter takes
 *   its lock back marked as contended, so every completion cost the waiter one more system call (the
 *   lock's wake-up) on its way out.
 * - The request is sent once: to a device's default queue, to a queue, or presented on a queue for a test
 *   that calls the driver's callback itself; or it is used without any queue.
 * - Destroying a TestRequest drops only its reference: a request still in the driver lives on until it
 *   is completed.
 * Does not: wait in kernel time (the manual clock does not move it); throws std::bad_alloc when the pool
 * refuses the request.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/wdf_request.h"

namespace kernel::wdf {

class TestRequest {
 public:
  explicit TestRequest(const RequestSpec& spec);
  static TestRequest deviceControl(ULONG code, std::vector<uint8_t> input, size_t outputLength,
                                   Requestor requestor = currentProcessRequestor());
  static TestRequest read(size_t length, Requestor requestor = currentProcessRequestor());
  ~TestRequest();
  TestRequest(TestRequest&& other) noexcept;
  TestRequest& operator=(TestRequest&&) = delete;
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  WDFREQUEST handle() const { return request_; }
  void sendTo(WDFDEVICE device);
  void sendTo(WDFQUEUE queue);
  void presentOn(WDFQUEUE queue);
  void cancel();

  bool waitForCompletion(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool completed() const;
  NTSTATUS status() const;
  ULONG_PTR information() const;
  std::vector<uint8_t> output() const;

 private:
  struct Result {
    mutable std::mutex lock;  // guards the fields below `state`
    // kPending, kPendingWatched (a waiter sleeps on it) or kCompleted, set after the fields.
    std::atomic<uint32_t> state{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;
  };

  std::shared_ptr<Result> result_;
  WDFREQUEST request_ = nullptr;
};

}  // namespace kernel::wdf
