#include "platform/kernel/wdf_dispatch_pool.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/irql.h"

namespace kernel::wdf {
namespace {

std::atomic<size_t> failingThreadStarts{0};

std::thread startThread(std::function<void()> body) {
  for (size_t left = failingThreadStarts.load(); left > 0;) {
    if (failingThreadStarts.compare_exchange_weak(left, left - 1)) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread start failure injected");
    }
  }
  return std::thread(std::move(body));
}

}  // namespace

DispatchPool::~DispatchPool() {
  joinRetired();
  std::lock_guard lock(lock_);
  if (!threads_.empty() && !stopped_) bugCheck("a dispatch pool was destroyed with its threads running");
}

void DispatchPool::failNextThreadStarts(size_t count) {
  failingThreadStarts = count;
}

void DispatchPool::setIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(lock_);
  idleLimit_ = limit;
  work_.notify_all();  // idle threads measure again
}

bool DispatchPool::post(std::function<void()> task) {
  joinRetired();
  std::lock_guard lock(lock_);
  if (stopping_) bugCheck("a queue callback was dispatched after the driver's threads were stopped");
  tasks_.push_back(std::move(task));
  // An idle thread that is not already spoken for takes it; otherwise a new thread does.
  if (tasks_.size() <= idle_) {
    work_.notify_one();
    return true;
  }
  try {
    std::thread thread = startThread([this] { run(); });
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  } catch (const std::system_error& error) {
    tasks_.pop_back();
    DbgPrint("dispatch pool: cannot start a thread: %s", error.what());
    return false;
  }
  return true;
}

void DispatchPool::run() {
  std::unique_lock lock(lock_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      const bool woken = work_.wait_for(lock, idleLimit_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && tasks_.empty() && !stopping_) {
        // Idle for the whole limit: this thread goes; whoever posts or shuts down next joins it.
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          retired_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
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

void DispatchPool::joinRetired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(lock_);
    retired.swap(retired_);
  }
  for (std::thread& thread : retired) thread.join();
}

void DispatchPool::shutdown() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
  joinRetired();
  std::lock_guard lock(lock_);
  stopped_ = true;
}

size_t DispatchPool::threadCount() const {
  std::lock_guard lock(lock_);
  return threads_.size();
}

}  // namespace kernel::wdf
