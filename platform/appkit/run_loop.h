#pragma once
/*
 * The application's clock and run loop.
 *
 * Promises:
 * - `clock()` is the one clock of this platform: real (the machine's steady clock) unless a test
 *   installs a manual one with ScopedManualClock, which stands still until advance().
 * - A RunLoop runs, on the thread that calls run()/runOnce(), everything given to it: callbacks posted
 *   from any thread (in the order posted), one-shot timers once the clock reaches their deadline
 *   (earliest first, equal deadlines in the order added), and a callback for each watched file
 *   descriptor that has become readable. A timer added by a callback runs in a later pass, never in
 *   the pass that added it, so a timer of 0 ms cannot starve the loop.
 * - run() returns after stop(); stop() may be called from any thread.
 * Does not: run anything on a thread of its own, or preempt a callback that blocks.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace appkit {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t nowMs() const = 0;
  // Whether time only moves when a test says so (the run loop then never sleeps for a timer).
  virtual bool manual() const { return false; }
};

class ManualClock : public Clock {
 public:
  uint64_t nowMs() const override;
  bool manual() const override { return true; }
  void advance(uint64_t ms);

 private:
  mutable std::mutex lock_;
  uint64_t now_ = 0;
};

Clock& clock();

class ScopedManualClock {
 public:
  ScopedManualClock();
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
  Clock* previous_;
};

class RunLoop {
 public:
  using Callback = std::function<void()>;
  using TimerId = uint64_t;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void post(Callback callback);
  TimerId addTimer(uint64_t delayMs, Callback callback);
  void cancelTimer(TimerId id);
  void watch(int fd, Callback onReadable);
  void unwatch(int fd);

  // One pass: waits at most maxWaitMs of real time for something to do (0: does not wait), then runs
  // the posted callbacks, the due timers and the readable descriptors' callbacks. Returns whether
  // anything ran.
  bool runOnce(int maxWaitMs);
  // Passes until stop().
  void run();
  void stop();
  bool stopped() const;
  size_t pendingTimers() const;
  // Deadline of the earliest timer, or UINT64_MAX.
  uint64_t nextDeadline() const;

 private:
  void wake();

  mutable std::mutex lock_;
  std::vector<Callback> posted_;
  std::multimap<uint64_t, std::pair<TimerId, Callback>> timers_;
  std::map<int, Callback> sources_;
  TimerId nextTimer_ = 1;
  bool stopped_ = false;
  int wakePipe_[2] = {-1, -1};
};

}  // namespace appkit
