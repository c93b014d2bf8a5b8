#pragma once
/*
 * The threads on which a driver's queue callbacks run: the stand-in for the callers' threads that enter a
 * driver on the platform.
 *
 * Promises:
 * - post() runs the task on an idle thread or, when none is idle, on a new one: it never waits for a busy
 *   thread, so a callback that blocks for a long time holds up nothing but itself.
 * - When no idle thread is there and a new one cannot be started (the system has no threads left), post()
 *   returns false and the task is dropped unrun: the caller fails its work (a request completes with
 *   STATUS_INSUFFICIENT_RESOURCES). It never throws.
 * - Tasks run at PASSIVE_LEVEL; a task that returns at another level (a spin lock left held) is a bug check.
 * - A thread that found no task for the idle limit ends (kDefaultIdleLimit unless set); threadCount()
 *   counts the live ones. shutdown() lets running tasks finish and joins every thread. Posting after
 *   shutdown, and destroying a pool that was not shut down, are bug checks.
 * Does not: order tasks, or bound the number of threads (whoever sends requests bounds how many it has
 * outstanding: the control-device transport keeps a budget).
 */
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kernel::wdf {

class DispatchPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{std::chrono::seconds(30)};

  DispatchPool() = default;
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  [[nodiscard]] bool post(std::function<void()> task);
  void shutdown();
  size_t threadCount() const;
  void setIdleLimit(std::chrono::milliseconds limit);

  // Tests: the next `count` thread starts of any pool fail as when the system has no threads left.
  static void failNextThreadStarts(size_t count);

 private:
  void run();
  void joinRetired();

  mutable std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;  // the live ones
  std::vector<std::thread> retired_;                // ended on their own, to be joined
  size_t idle_ = 0;
  std::chrono::milliseconds idleLimit_ = kDefaultIdleLimit;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace kernel::wdf
