#include "platform/kernel/ucx_completion_thread.h"

#include "platform/kernel/bug_check.h"

namespace kernel::ucx {

CompletionThread::CompletionThread() : thread_([this] { run(); }) {}

CompletionThread::~CompletionThread() {
  stop();
}

bool CompletionThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(lock_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      work_.notify_one();
      return true;
    }
  }
  return false;  // `task` goes here, outside the lock
}

void CompletionThread::stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    work_.notify_one();
  }
  if (thread_.joinable()) {
    if (onThisThread()) bugCheck("a completion thread was stopped from one of its own tasks");
    thread_.join();
  }
}

void CompletionThread::run() {
  std::unique_lock lock(lock_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything posted has run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next wait
    lock.lock();
  }
}

}  // namespace kernel::ucx
