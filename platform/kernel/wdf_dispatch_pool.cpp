#include "platform/kernel/wdf_dispatch_pool.h"

#include "platform/kernel/bug_check.h"
#include "platform/kernel/irql.h"

namespace kernel::wdf {

DispatchPool::~DispatchPool() {
  std::lock_guard lock(lock_);
  if (!threads_.empty() && !stopped_) bugCheck("a dispatch pool was destroyed with its threads running");
}

void DispatchPool::post(std::function<void()> task) {
  std::lock_guard lock(lock_);
  if (stopping_) bugCheck("a queue callback was dispatched after the driver's threads were stopped");
  tasks_.push_back(std::move(task));
  // An idle thread that is not already spoken for takes it; otherwise a new thread does.
  if (tasks_.size() <= idle_) {
    work_.notify_one();
  } else {
    threads_.emplace_back([this] { run(); });
  }
}

void DispatchPool::run() {
  std::unique_lock lock(lock_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      work_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the next wait
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) bugCheck("a queue callback returned above PASSIVE_LEVEL");
    lock.lock();
  }
}

void DispatchPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(lock_);
  stopped_ = true;
}

size_t DispatchPool::threadCount() const {
  std::lock_guard lock(lock_);
  return threads_.size();
}

}  // namespace kernel::wdf
