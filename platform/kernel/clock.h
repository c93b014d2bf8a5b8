#pragma once
/*
 * The kernel's one clock: every time query, timed wait and sleep of the kernel stand-in reads it.
 *
 * Promises:
 * - Interrupt time in 100-ns units that never goes back, and system time in 100-ns units since
 *   1601-01-01 UTC. The real clock follows the machine (steady clock, wall clock).
 * - A manual clock stands still until a test calls advance(). An advance makes runnable, before it
 *   returns, every timed wait and sleep whose deadline it reaches; the others stay blocked.
 * - Tests can wait, bounded in real time, until N threads are blocked on the manual clock (in timed
 *   waits and sleeps, or in any wait), and so advance in lock-step with the code under test.
 * - ScopedManualClock installs a fresh manual clock (interrupt time 0, system time 2024-01-01 00:00 UTC)
 *   and puts the previous clock back when it goes.
 * Does not: let a clock go while threads are in timed waits on it (a bug check: join them first), or
 * move waits that began on another clock. Absolute time-outs are turned into interrupt time when the
 * wait begins; later changes of system time do not move them.
 *
 * kernel::detail is the seam to the dispatcher: every kernel thread blocks under the one dispatcher lock,
 * which the manual clock also takes to advance, so that an advance and a wait can never miss each other.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernel/nt_types.h"

namespace kernel {

constexpr LONGLONG kTicksPerSecond = 10'000'000;  // 100-ns units
constexpr LONGLONG kNoDeadline = INT64_MAX;

class Clock;

namespace detail {

// Guards every dispatcher object, every waiting thread and the manual clock's time.
std::mutex& dispatcherLock();

// One thread blocked under the dispatcher lock.
struct ParkedThread {
  std::condition_variable wake;
  LONGLONG deadline = kNoDeadline;  // interrupt time
  Clock* clock = nullptr;           // the clock it was parked on
  bool parked = false;
  // Blocked in poll on a watched descriptor (see BlockingWatch) rather than on `wake`; woken through its
  // wake-up descriptor.
  bool polling = false;
  int wakeDescriptor = -1;
  // Wakes chosen under the dispatcher lock but not yet delivered (see WakeList). The thread does not
  // leave its wait, and so does not free this record, while any is on its way.
  std::atomic<int> wakesInFlight{0};
  // Set by the waker under the dispatcher lock, read by it after: how the wake is to be delivered.
  ParkedThread* nextWake = nullptr;
  bool wakeByDescriptor = false;
};

// Threads made runnable under the dispatcher lock, woken once the waker has let go of the lock: a
// woken thread then does not block on the lock at once. No allocation: the list runs through the
// records themselves.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { deliver(); }

  // Under the dispatcher lock: as unpark, but the signal waits for deliver().
  void add(ParkedThread& thread);
  // Without the dispatcher lock: signals every thread added.
  void deliver();

 private:
  ParkedThread* head_ = nullptr;
};

// At the end of a wait, without the dispatcher lock: returns once no wake for `thread` is on its way.
void awaitWakesDelivered(ParkedThread& thread);

// A descriptor that a thread watches while it blocks, for a call it made just before that could not
// finish at once: when the descriptor is ready, the call's owner finishes it in this thread's context,
// so no other thread has to wake up first. A thread has at most one watch; it lasts for the thread's
// next wait on the real clock and is given back to its owner when that wait ends without finishing it
// (or at once when the thread waits on a manual clock).
struct BlockingWatch {
  int descriptor = -1;
  bool forWriting = false;  // readiness to write, else to read (an error or hang-up counts as ready)
  void* owner = nullptr;
  // Called without the dispatcher lock when the descriptor is ready or the thread's wake-up descriptor
  // was signalled; true when the watch is over.
  bool (*ready)(BlockingWatch& watch) = nullptr;
  // Called without the dispatcher lock when the watch ends before it is over.
  void (*release)(BlockingWatch& watch) = nullptr;
};

// The calling thread's wake-up descriptor (an eventfd, made on first use; -1 when none can be made).
// Signalling it makes the thread's watch look at its call again (a cancel, a close).
int threadWakeDescriptor();
void signalWakeDescriptor(int descriptor);
// The calling thread's next wait watches `watch`; false (nothing changes) when it already has a watch
// or the real clock is not installed.
bool setBlockingWatch(BlockingWatch* watch);
// Gives a watch that is not over back to its owner; every wait calls it as it ends.
void releaseBlockingWatch();

// A thread that runs one queue's callbacks in turn (see Queue) gives that turn to another thread as soon
// as it has to block: park() calls the hook once, without the dispatcher lock, and returns
// spuriously; a spin lock does the same after spinning far longer than a spin lock is ever held. Cleared
// by setBlockingHandOff(nullptr, nullptr) once the callback has returned without blocking.
void setBlockingHandOff(void (*handOff)(void* context), void* context);
// Calls and clears the calling thread's hand-off, if it has one (a long spin on a spin lock).
void handOffBlockedTurn();

// Blocks the caller, which holds dispatcherLock() through `lock`, until unpark(), until the clock reaches
// thread.deadline, or spuriously: the caller re-checks its condition.
void park(std::unique_lock<std::mutex>& lock, ParkedThread& thread);
// Makes a parked thread runnable; the caller holds dispatcherLock().
void unpark(ParkedThread& thread);

}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LONGLONG interruptTime() const = 0;
  virtual LONGLONG systemTime() const = 0;

 private:
  friend void detail::park(std::unique_lock<std::mutex>&, detail::ParkedThread&);
  virtual void block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) = 0;
};

class RealClock final : public Clock {
 public:
  LONGLONG interruptTime() const override;
  LONGLONG systemTime() const override;

 private:
  void block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) override;
};

class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  LONGLONG interruptTime() const override;
  LONGLONG systemTime() const override;

  void advance(std::chrono::nanoseconds by);

  // Threads blocked on this clock now: in timed waits and sleeps only, or in any wait.
  size_t timedWaiters() const;
  size_t waiters() const;
  // Block (real time, at most `limit`) until at least n threads are so blocked; false when the limit ran out.
  bool waitForTimedWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) override;
  size_t countParked(bool timedOnly) const;

  std::atomic<LONGLONG> interruptTime_{0};  // read anywhere, changed under the dispatcher lock
  const LONGLONG systemTimeAtStart_;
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

}  // namespace kernel
