#pragma once
/*
 * The user-mode platform's one clock: every timed wait of the Win32 stand-in reads it.
 *
 * Promises:
 * - Tick count in milliseconds since the clock began, never going back. The real clock follows the
 *   machine's steady clock.
 * - A manual clock stands still until a test calls advance(). An advance makes runnable, before it
 *   returns, every timed wait whose deadline it reaches; the others stay blocked.
 * - Tests can wait, bounded in real time, until N threads are blocked on the manual clock (in timed
 *   waits, or in any wait), and so advance in lock-step with the code under test.
 * - ScopedManualClock installs a fresh manual clock (tick count 0) and puts the previous one back.
 * Does not: let a manual clock go while threads are in timed waits on it (join them first), or move
 * waits that began on another clock.
 *
 * win32::detail is the seam to the waits: every thread blocks under the one dispatcher lock, which the
 * manual clock also takes to advance, so that an advance and a wait never miss each other.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/win32/win32_types.h"

namespace win32 {

constexpr ULONGLONG kNoDeadline = UINT64_MAX;

class Clock;

namespace detail {

// Guards every waitable object's state, every blocked thread and the manual clock's time.
std::mutex& dispatcherLock();

// One thread blocked under the dispatcher lock.
struct ParkedThread {
  std::condition_variable wake;
  ULONGLONG deadline = kNoDeadline;  // tick count
  Clock* clock = nullptr;            // the clock it was parked on
  bool parked = false;
};

// Blocks the caller, which holds dispatcherLock() through `lock`, until unpark(), until the clock reaches
// thread.deadline, or spuriously: the caller re-checks its condition.
void park(std::unique_lock<std::mutex>& lock, ParkedThread& thread);
// Makes a parked thread runnable; the caller holds dispatcherLock().
void unpark(ParkedThread& thread);

}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ULONGLONG tickCount() const = 0;

 private:
  friend void detail::park(std::unique_lock<std::mutex>&, detail::ParkedThread&);
  virtual void block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) = 0;
};

class RealClock final : public Clock {
 public:
  ULONGLONG tickCount() const override;

 private:
  void block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) override;
};

class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  ULONGLONG tickCount() const override;
  void advance(std::chrono::milliseconds by);

  // Block (real time, at most `limit`) until at least n threads are blocked on this clock, in timed
  // waits only or in any wait; false when the limit ran out.
  bool waitForTimedWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) override;
  size_t countParked(bool timedOnly) const;

  std::atomic<ULONGLONG> tickCount_{0};  // read anywhere, changed under the dispatcher lock
};

// The installed clock (the real one unless a test installed a manual one).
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

}  // namespace win32
