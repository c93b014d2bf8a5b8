#pragma once
/*
 * The thread on which the USB stack side hears of completions from the host controller driver.
 *
 * Promises: tasks run one at a time, in the order they were posted, on the one thread, never on the
 * poster's thread, so a driver that completes a request with a lock held never runs the stack's code under
 * it. stop() runs every task already posted, then joins the thread; a task posted after stop() is
 * dropped (it is destroyed on the poster's thread without running). The destructor stops the thread.
 * Does not: bound the queue or time the tasks.
 */
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kernel::ucx {

class CompletionThread {
 public:
  CompletionThread();
  ~CompletionThread();
  CompletionThread(const CompletionThread&) = delete;
  CompletionThread& operator=(const CompletionThread&) = delete;

  // False when the thread has stopped and the task was dropped.
  bool post(std::function<void()> task);
  void stop();
  bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kernel::ucx
