#pragma once
/*
 * The kernel's one clock: uptime, the absolute deadlines built from it, the wall clock, IOSleep, and
 * every timed wait of the stand-in (Mach semaphores).
 *
 * Promises:
 * - Absolute time is nanoseconds of uptime (one absolute-time unit is one nanosecond); it never goes
 *   back. The real clock follows the machine's steady clock and wall clock.
 * - A manual clock stands still until a test calls advance(). An advance makes runnable, before it
 *   returns, every sleep and timed wait whose deadline it reaches; the others stay blocked.
 * - Tests can wait, bounded in real time, until N threads are blocked on the manual clock (in timed
 *   waits and sleeps only, or in any wait), and so advance in lock-step with the code under test.
 * - ScopedManualClock installs a fresh manual clock (uptime 0, wall clock 2024-01-01 00:00:00 UTC) and
 *   puts the previous clock back when it goes.
 * - A manual clock that goes wakes the threads still waiting on it; they look at their condition again
 *   and go on waiting on the clock installed then (so a test's clock may go before the threads of the
 *   system under test that it can no longer drive are joined).
 * Does not: move waits that began on another clock when a manual clock is installed.
 *
 * iokit::detail is the seam to the semaphores: every blocking wait of the stand-in happens under the one
 * dispatcher lock, which the manual clock also takes to advance, so an advance and a wait never miss
 * each other.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/iokit/iokit_types.h"

using AbsoluteTime = uint64_t;
using clock_sec_t = uint64_t;
using clock_usec_t = uint32_t;
using clock_nsec_t = uint32_t;

constexpr uint32_t kNanosecondScale = 1;
constexpr uint32_t kMicrosecondScale = 1000;
constexpr uint32_t kMillisecondScale = 1000 * 1000;
constexpr uint32_t kSecondScale = 1000 * 1000 * 1000;

void IOSleep(unsigned milliseconds);
void clock_get_uptime(AbsoluteTime* result);
void clock_interval_to_deadline(uint32_t interval, uint32_t scaleFactor, AbsoluteTime* result);
void nanoseconds_to_absolutetime(uint64_t nanoseconds, AbsoluteTime* result);
void absolutetime_to_nanoseconds(AbsoluteTime absolute, uint64_t* result);
void clock_get_system_microtime(clock_sec_t* seconds, clock_usec_t* microseconds);
// Uptime as seconds and nanoseconds (the kernel's system clock).
void clock_get_system_nanotime(clock_sec_t* seconds, clock_nsec_t* nanoseconds);
// Blocks until the clock reaches the absolute deadline.
void clock_delay_until(AbsoluteTime deadline);

namespace iokit {

constexpr AbsoluteTime kNoDeadline = UINT64_MAX;

class Clock;

namespace detail {

std::mutex& dispatcherLock();

struct Parked {
  std::condition_variable wake;
  AbsoluteTime deadline = kNoDeadline;
  Clock* parkedOn = nullptr;  // the manual clock that holds it, under the dispatcher lock
};

// Blocks the caller, which holds dispatcherLock() through `lock`, until notified, until the clock reaches
// parked.deadline, or spuriously: the caller re-checks its condition.
void park(std::unique_lock<std::mutex>& lock, Parked& parked);

}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  virtual AbsoluteTime uptime() const = 0;
  // Wall clock, microseconds since 1970.
  virtual uint64_t wallMicroseconds() const = 0;

 private:
  friend void detail::park(std::unique_lock<std::mutex>&, detail::Parked&);
  virtual void block(std::unique_lock<std::mutex>& lock, detail::Parked& parked) = 0;
};

class RealClock final : public Clock {
 public:
  AbsoluteTime uptime() const override;
  uint64_t wallMicroseconds() const override;

 private:
  void block(std::unique_lock<std::mutex>& lock, detail::Parked& parked) override;
};

class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  AbsoluteTime uptime() const override { return uptime_.load(); }
  uint64_t wallMicroseconds() const override;
  void advance(std::chrono::nanoseconds by);

  size_t timedWaiters() const;
  size_t waiters() const;
  // How many waits have ended so far: a test that steps the clock waits for this to grow before it steps
  // again, so a woken thread never misses a step while it has not yet run.
  uint64_t departures() const { return departures_.load(); }
  // Block (real time, at most `limit`) until at least n threads are so blocked; false when the limit ran out.
  bool waitForTimedWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void block(std::unique_lock<std::mutex>& lock, detail::Parked& parked) override;
  size_t count(bool timedOnly) const;

  std::atomic<AbsoluteTime> uptime_{0};  // read anywhere, changed under the dispatcher lock
  std::set<detail::Parked*> parked_;     // under the dispatcher lock
  std::atomic<uint64_t> departures_{0};
  mutable std::condition_variable parkedChanged_;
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

}  // namespace iokit
