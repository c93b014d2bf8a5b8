#pragma once
/*
 * The threads on which a driver's queue callbacks run: the stand-in for the callers' threads that enter a
 * driver on the platform.
 *
 * Promises:
 * - post() runs the task on an idle thread or, when none is idle, on a new one: it never waits for a busy
 *   thread, so a callback that blocks for a long time holds up nothing but itself.
 * - Tasks run at PASSIVE_LEVEL; a task that returns at another level (a spin lock left held) is a bug check.
 * - Threads stay for later tasks until shutdown(), which lets running tasks finish and joins every thread.
 *   Posting after shutdown, and destroying a pool that was not shut down, are bug checks.
 * Does not: order tasks, or bound the number of threads (whoever sends requests bounds how many it has
 * outstanding).
 */
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kernel::wdf {

class DispatchPool {
 public:
  DispatchPool() = default;
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  void post(std::function<void()> task);
  void shutdown();
  size_t threadCount() const;

 private:
  void run();

  mutable std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace kernel::wdf
