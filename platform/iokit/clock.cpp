/*
 * Serves time reads and blocking waits from whichever clock is installed, the real one until a
 * manual one takes its place. A sleep takes the dispatcher lock, fixes its deadline once, then
 * parks and checks the time again until the deadline is reached, so a spurious wake-up neither
 * ends nor lengthens it. Parking releases that lock while the thread waits. The manual clock keeps
 * the parked waits in a set guarded by the same lock, and its advance wakes those that are due.
 */
#include "platform/iokit/clock.h"

namespace iokit {
namespace {

// Allocated once and not deleted, so threads that still ask for the time during static destruction
// find a live clock.
RealClock& realClock() {
  static RealClock& instance = *new RealClock;
  return instance;
}

std::atomic<Clock*>& installed() {
  static std::atomic<Clock*> clock{&realClock()};
  return clock;
}

constexpr uint64_t kManualWallStart = 1704067200ULL * 1000 * 1000;  // 2024-01-01 00:00:00 UTC

}  // namespace

namespace detail {

std::mutex& dispatcherLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

void park(std::unique_lock<std::mutex>& lock, Parked& parked) {
  // The installed clock is looked up at each park, so a loop that parks again moves to the clock
  // installed by then.
  clock().block(lock, parked);
}

}  // namespace detail

Clock& clock() {
  return *installed().load();
}

AbsoluteTime RealClock::uptime() const {
  return static_cast<AbsoluteTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
}

uint64_t RealClock::wallMicroseconds() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void RealClock::block(std::unique_lock<std::mutex>& lock, detail::Parked& parked) {
  if (parked.deadline == kNoDeadline) {
    parked.wake.wait(lock);
    return;
  }
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(parked.deadline));
  parked.wake.wait_until(lock, deadline);
}

// Whole microseconds only: an uptime of 1,500,999 ns adds 1,500.
uint64_t ManualClock::wallMicroseconds() const {
  return kManualWallStart + uptime_.load() / 1000;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(detail::dispatcherLock());
  uptime_ += static_cast<AbsoluteTime>(by.count());
  for (detail::Parked* parked : parked_) {
    // Woken threads need the dispatcher lock to go on, so they run only after the advance has
    // released it and see the new uptime.
    if (parked->deadline <= uptime_.load()) parked->wake.notify_all();
  }
}

ManualClock::~ManualClock() {
  std::lock_guard lock(detail::dispatcherLock());
  for (detail::Parked* parked : parked_) {
    // Tells the waking thread that this clock is gone and its members must not be touched.
    parked->parkedOn = nullptr;
    parked->wake.notify_all();
  }
  parked_.clear();
}

void ManualClock::block(std::unique_lock<std::mutex>& lock, detail::Parked& parked) {
  // The lock is held from this check until the wait releases it, so no advance can slip between
  // them and leave the thread asleep past its deadline.
  if (parked.deadline <= uptime_.load()) return;
  parked_.insert(&parked);
  parked.parkedOn = this;
  parkedChanged_.notify_all();
  parked.wake.wait(lock);
  if (parked.parkedOn != this) return;  // gone with its clock, which already forgot it
  // The set holds a pointer to the caller's object, so it has to leave before the caller can
  // destroy it.
  parked_.erase(&parked);
  parked.parkedOn = nullptr;
  departures_.fetch_add(1);
}

size_t ManualClock::count(bool timedOnly) const {
  size_t n = 0;
  for (const detail::Parked* parked : parked_) {
    if (!timedOnly || parked->deadline != kNoDeadline) ++n;
  }
  return n;
}

size_t ManualClock::timedWaiters() const {
  std::lock_guard lock(detail::dispatcherLock());
  return count(true);
}

size_t ManualClock::waiters() const {
  std::lock_guard lock(detail::dispatcherLock());
  return count(false);
}

bool ManualClock::waitForTimedWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(detail::dispatcherLock());
  // The wait releases the dispatcher lock, which lets other threads park and be counted.
  return parkedChanged_.wait_for(lock, limit, [&] { return count(true) >= n; });
}

bool ManualClock::waitForWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(detail::dispatcherLock());
  return parkedChanged_.wait_for(lock, limit, [&] { return count(false) >= n; });
}

ScopedManualClock::ScopedManualClock() : previous_(installed().exchange(&clock_)) {}

ScopedManualClock::~ScopedManualClock() {
  // Runs before the clock_ member is destroyed, so the threads its destructor wakes find the
  // previous clock installed.
  installed().store(previous_);
}

}  // namespace iokit

void IOSleep(unsigned milliseconds) {
  std::unique_lock lock(iokit::detail::dispatcherLock());
  iokit::detail::Parked parked;
  // Widened to 64 bits before multiplying: 5,000 ms is 5,000,000,000 ns, too large for 32 bits.
  parked.deadline = iokit::clock().uptime() + static_cast<AbsoluteTime>(milliseconds) * kMillisecondScale;
  while (iokit::clock().uptime() < parked.deadline) iokit::detail::park(lock, parked);
}

void clock_get_uptime(AbsoluteTime* result) {
  *result = iokit::clock().uptime();
}

void clock_interval_to_deadline(uint32_t interval, uint32_t scaleFactor, AbsoluteTime* result) {
  *result = iokit::clock().uptime() + static_cast<AbsoluteTime>(interval) * scaleFactor;
}

void nanoseconds_to_absolutetime(uint64_t nanoseconds, AbsoluteTime* result) {
  *result = nanoseconds;
}

void clock_delay_until(AbsoluteTime deadline) {
  std::unique_lock lock(iokit::detail::dispatcherLock());
  iokit::detail::Parked parked;
  parked.deadline = deadline;
  while (iokit::clock().uptime() < parked.deadline) iokit::detail::park(lock, parked);
}

void clock_get_system_nanotime(clock_sec_t* seconds, clock_nsec_t* nanoseconds) {
  // Read once so both parts describe the same instant: 2,500,000,000 ns gives 2 s and 500,000,000
  // ns.
  const uint64_t now = iokit::clock().uptime();
  *seconds = now / 1000000000ULL;
  *nanoseconds = static_cast<clock_nsec_t>(now % 1000000000ULL);
}

void absolutetime_to_nanoseconds(AbsoluteTime absolute, uint64_t* result) {
  *result = absolute;
}

void clock_get_system_microtime(clock_sec_t* seconds, clock_usec_t* microseconds) {
  const uint64_t now = iokit::clock().wallMicroseconds();
  *seconds = now / 1000000;
  *microseconds = static_cast<clock_usec_t>(now % 1000000);
}
