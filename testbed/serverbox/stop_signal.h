#pragma once
// The box's shut-down flag: set once by ServerBox::stop(), waited on by stalled connections.
#include <condition_variable>
#include <mutex>

namespace tethra::serverbox {

class StopSignal {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace tethra::serverbox
