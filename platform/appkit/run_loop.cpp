/*
 * Drives callbacks from one thread by sleeping in poll() on a wake pipe and the watched
 * descriptors, with the sleep cut short by the earliest timer deadline. Other threads queue work
 * under lock_ and then write to the pipe, which ends a poll already in progress. Callbacks are
 * called with lock_ released, because the mutex is not recursive and a callback may itself post,
 * add timers or unwatch.
 */
#include "platform/appkit/run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <stdexcept>

namespace appkit {
namespace {

class RealClock : public Clock {
 public:
  uint64_t nowMs() const override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

RealClock gRealClock;
std::atomic<Clock*> gClock{&gRealClock};

}  // namespace

uint64_t ManualClock::nowMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return now_;
}

void ManualClock::advance(uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ += ms;
}

Clock& clock() { return *gClock.load(); }

ScopedManualClock::ScopedManualClock() : previous_(gClock.exchange(&clock_)) {}
ScopedManualClock::~ScopedManualClock() { gClock.store(previous_); }

RunLoop::RunLoop() {
  // Both ends are non-blocking: the draining read in runOnce must end once the pipe is empty, and
  // wake() must not hang on a full one.
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("run loop: pipe failed");
}

RunLoop::~RunLoop() {
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

void RunLoop::wake() {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);  // a full pipe is already awake
}

void RunLoop::post(Callback callback) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back(std::move(callback));
  }
  wake();
}

RunLoop::TimerId RunLoop::addTimer(uint64_t delayMs, Callback callback) {
  TimerId id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextTimer_++;
    timers_.emplace(clock().nowMs() + delayMs, std::make_pair(id, std::move(callback)));
  }
  wake();
  return id;
}

void RunLoop::cancelTimer(TimerId id) {
  std::lock_guard<std::mutex> guard(lock_);
  // The map is ordered by deadline, so an id takes a scan to find; one that has already run is not
  // found and nothing happens.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void RunLoop::watch(int fd, Callback onReadable) {
  std::lock_guard<std::mutex> guard(lock_);
  sources_[fd] = std::move(onReadable);
}

void RunLoop::unwatch(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  sources_.erase(fd);
}

size_t RunLoop::pendingTimers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timers_.size();
}

uint64_t RunLoop::nextDeadline() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timers_.empty() ? UINT64_MAX : timers_.begin()->first;
}

bool RunLoop::runOnce(int maxWaitMs) {
  std::vector<pollfd> fds;
  int wait = maxWaitMs;
  {
    std::lock_guard<std::mutex> guard(lock_);
    fds.push_back({wakePipe_[0], POLLIN, 0});
    for (const auto& [fd, cb] : sources_) fds.push_back({fd, POLLIN, 0});
    if (!posted_.empty()) wait = 0;
    // With maxWaitMs 1000 and a timer due in 30 ms the wait becomes 30; a negative maxWaitMs sets
    // no limit, so the timer alone decides. Manual time does not pass during poll, so there a
    // deadline counts only once it has been reached.
    if (!timers_.empty() && !clock().manual()) {
      uint64_t now = clock().nowMs();
      uint64_t due = timers_.begin()->first;
      int untilDue = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, INT_MAX));
      if (wait < 0 || untilDue < wait) wait = untilDue;
    } else if (!timers_.empty() && timers_.begin()->first <= clock().nowMs()) {
      wait = 0;
    }
  }
  int ready = ::poll(fds.data(), fds.size(), wait);
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    char buffer[64];
    while (::read(wakePipe_[0], buffer, sizeof buffer) > 0) {
    }
  }

  bool ran = false;
  std::vector<Callback> posted;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Swapping takes a fixed batch: what these callbacks post waits for the next pass, so a
    // callback that reposts itself cannot hold up timers and descriptors.
    posted.swap(posted_);
  }
  for (auto& cb : posted) {
    cb();
    ran = true;
  }

  // Only the timers due at the start of this pass run in it.
  std::vector<TimerId> due;
  {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t now = clock().nowMs();
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) due.push_back(it->second.first);
  }
  // Each id is looked up again, because an earlier callback of this pass may have cancelled it.
  for (TimerId id : due) {
    Callback cb;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
          cb = std::move(it->second.second);
          timers_.erase(it);
          break;
        }
      }
    }
    if (cb) {
      cb();
      ran = true;
    }
  }

  for (size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Callback cb;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = sources_.find(fds[i].fd);
      if (it == sources_.end()) continue;  // unwatched by an earlier callback of this pass
      // Copied, not moved: the source stays watched, and the callback may unwatch its own
      // descriptor while it runs.
      cb = it->second;
    }
    cb();
    ran = true;
  }
  return ran;
}

// advance() does not wake the loop, so under a manual clock the 50 ms bound how long poll can
// sleep past a newly due timer.
void RunLoop::run() {
  while (!stopped()) runOnce(clock().manual() ? 50 : 1000);
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
  }
  wake();
}

bool RunLoop::stopped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

}  // namespace appkit
