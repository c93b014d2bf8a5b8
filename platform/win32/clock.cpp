#include "platform/win32/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace win32 {
namespace {

std::chrono::steady_clock::time_point realStart() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

constinit RealClock realClock;
constinit std::atomic<Clock*> installed{&realClock};

// Every parked thread, guarded by the dispatcher lock; the manual clock wakes and counts from it.
// Never destroyed, so threads ending during process exit still find it.
std::vector<detail::ParkedThread*>& parkedThreads() {
  static std::vector<detail::ParkedThread*>& list = *new std::vector<detail::ParkedThread*>;
  return list;
}

// Signalled whenever a thread parks, for the tests' waitFor*Waiters().
std::condition_variable& parkedChanged() {
  static std::condition_variable& cv = *new std::condition_variable;
  return cv;
}

void unlist(detail::ParkedThread& thread) {
  auto& list = parkedThreads();
  list.erase(std::find(list.begin(), list.end(), &thread));
  thread.parked = false;
}

}  // namespace

namespace detail {

std::mutex& dispatcherLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

void park(std::unique_lock<std::mutex>& lock, ParkedThread& thread) {
  Clock& current = clock();
  thread.clock = &current;
  thread.parked = true;
  parkedThreads().push_back(&thread);
  parkedChanged().notify_all();
  current.block(lock, thread);
  if (thread.parked) unlist(thread);
}

void unpark(ParkedThread& thread) {
  if (thread.parked) unlist(thread);
  thread.wake.notify_one();
}

}  // namespace detail

ULONGLONG RealClock::tickCount() const {
  return static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart())
          .count());
}

void RealClock::block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) {
  // Deadlines centuries away would overflow the steady clock; they never come anyway.
  constexpr ULONGLONG kFarFuture = 100ULL * 365 * 24 * 3600 * 1000;
  const ULONGLONG now = tickCount();
  if (thread.deadline == kNoDeadline || thread.deadline - std::min(thread.deadline, now) > kFarFuture) {
    thread.wake.wait(lock);
  } else {
    thread.wake.wait_until(lock, realStart() + std::chrono::milliseconds(thread.deadline));
  }
}

ManualClock::~ManualClock() {
  std::lock_guard lock(detail::dispatcherLock());
  for (detail::ParkedThread* thread : parkedThreads()) {
    if (thread->clock != this) continue;
    if (thread->deadline != kNoDeadline) {
      std::fprintf(stderr, "win32 clock: manual clock removed while a thread is in a timed wait on it\n");
      std::abort();
    }
    thread->clock = nullptr;
  }
}

ULONGLONG ManualClock::tickCount() const {
  return tickCount_.load();
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(detail::dispatcherLock());
  const ULONGLONG now = tickCount_.load() + static_cast<ULONGLONG>(by.count());
  tickCount_.store(now);
  auto& list = parkedThreads();
  for (size_t i = 0; i < list.size();) {
    detail::ParkedThread* thread = list[i];
    if (thread->clock == this && thread->deadline <= now) {
      detail::unpark(*thread);  // removes list[i]
    } else {
      ++i;
    }
  }
}

void ManualClock::block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) {
  // No real time passes here: advance() or a signal ends the wait.
  if (thread.deadline > tickCount_.load()) thread.wake.wait(lock);
}

size_t ManualClock::countParked(bool timedOnly) const {
  return static_cast<size_t>(
      std::count_if(parkedThreads().begin(), parkedThreads().end(), [&](const detail::ParkedThread* thread) {
        return thread->clock == this && (!timedOnly || thread->deadline != kNoDeadline);
      }));
}

bool ManualClock::waitForTimedWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(detail::dispatcherLock());
  return parkedChanged().wait_for(lock, limit, [&] { return countParked(true) >= n; });
}

bool ManualClock::waitForWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(detail::dispatcherLock());
  return parkedChanged().wait_for(lock, limit, [&] { return countParked(false) >= n; });
}

Clock& clock() {
  return *installed.load();
}

ScopedManualClock::ScopedManualClock() : previous_(installed.exchange(&clock_)) {}

ScopedManualClock::~ScopedManualClock() {
  installed.store(previous_);
}

}  // namespace win32
