#include "platform/kernel/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/bug_check.h"

namespace kernel {
namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kUnixEpochAsSystemTime = 116'444'736'000'000'000;
// 2024-01-01 00:00:00 UTC: where every manual clock's system time starts.
constexpr LONGLONG kManualSystemTimeStart = kUnixEpochAsSystemTime + 1'704'067'200LL * kTicksPerSecond;

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, kTicksPerSecond>>;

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

// The calling thread's watch and wake-up descriptor.
struct ThreadWatch {
  detail::BlockingWatch* watch = nullptr;
  int wake = -1;
  bool wakeTried = false;

  ThreadWatch() = default;
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;
  ~ThreadWatch() {
    detail::releaseBlockingWatch();
    if (wake >= 0) ::close(wake);
  }
};

thread_local ThreadWatch threadWatch;

struct HandOff {
  void (*call)(void*) = nullptr;
  void* context = nullptr;
};
thread_local HandOff threadHandOff;

// Parked on the real clock while watching a descriptor: polls it and the thread's wake-up descriptor
// until the watch is over, the thread is woken, or its deadline passes. Lock held on entry and exit.
void watchWhileParked(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread,
                      detail::BlockingWatch& watch) {
  const int wake = threadWatch.wake;
  bool over = false;
  while (thread.parked && !over) {
    timespec limit{};
    timespec* timeout = nullptr;
    if (thread.deadline != kNoDeadline) {
      const LONGLONG left = thread.deadline - realClock.interruptTime();
      if (left <= 0) break;
      limit.tv_sec = static_cast<time_t>(left / kTicksPerSecond);
      limit.tv_nsec = static_cast<long>(left % kTicksPerSecond) * 100;
      timeout = &limit;
    }
    thread.wakeDescriptor = wake;
    thread.polling = true;
    lock.unlock();
    pollfd entries[2] = {{watch.descriptor, static_cast<short>(watch.forWriting ? POLLOUT : POLLIN), 0},
                         {wake, POLLIN, 0}};
    const int ready = ::ppoll(entries, 2, timeout, nullptr);
    if (ready > 0 && entries[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake, &count, sizeof(count));
    }
    lock.lock();
    thread.polling = false;
    if (ready > 0) {
      lock.unlock();
      over = watch.ready(watch);
      lock.lock();
    }
  }
  if (!over) {
    lock.unlock();
    watch.release(watch);
    lock.lock();
  }
}

}  // namespace

namespace detail {

std::mutex& dispatcherLock() {
  static std::mutex lock;
  return lock;
}

void park(std::unique_lock<std::mutex>& lock, ParkedThread& thread) {
  if (const HandOff handOff = std::exchange(threadHandOff, HandOff{}); handOff.call != nullptr) {
    // The caller re-checks its condition and parks again; whatever signalled meanwhile is not lost.
    lock.unlock();
    handOff.call(handOff.context);
    lock.lock();
    return;
  }
  Clock& current = clock();
  BlockingWatch* watch = std::exchange(threadWatch.watch, nullptr);
  if (watch != nullptr && &current != &realClock) {
    // Manual time cannot run a poll: the call goes back to its owner, and the caller parks again.
    lock.unlock();
    watch->release(*watch);
    lock.lock();
    return;
  }
  thread.clock = &current;
  thread.parked = true;
  parkedThreads().push_back(&thread);
  parkedChanged().notify_all();
  if (watch != nullptr) {
    watchWhileParked(lock, thread, *watch);
  } else {
    current.block(lock, thread);
  }
  if (thread.parked) unlist(thread);
}

void unpark(ParkedThread& thread) {
  if (thread.parked) unlist(thread);
  if (thread.polling) {
    signalWakeDescriptor(thread.wakeDescriptor);
  } else {
    thread.wake.notify_one();
  }
}

void WakeList::add(ParkedThread& thread) {
  if (thread.parked) unlist(thread);
  thread.wakesInFlight.fetch_add(1, std::memory_order_relaxed);
  thread.wakeByDescriptor = thread.polling;
  thread.nextWake = head_;
  head_ = &thread;
}

void WakeList::deliver() {
  while (ParkedThread* thread = head_) {
    head_ = thread->nextWake;
    // The record stays until the count drops. A thread that polled when it was chosen polls until its
    // descriptor is signalled, however late; one that did not is waiting on its condition variable or
    // sees, under the lock, that it is no longer parked.
    if (thread->wakeByDescriptor) {
      signalWakeDescriptor(thread->wakeDescriptor);
    } else {
      thread->wake.notify_one();
    }
    thread->wakesInFlight.fetch_sub(1, std::memory_order_release);
  }
}

void awaitWakesDelivered(ParkedThread& thread) {
  while (thread.wakesInFlight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

int threadWakeDescriptor() {
  if (!threadWatch.wakeTried) {
    threadWatch.wakeTried = true;
    threadWatch.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return threadWatch.wake;
}

void signalWakeDescriptor(int descriptor) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof(one));
}

void setBlockingHandOff(void (*handOff)(void* context), void* context) {
  threadHandOff = HandOff{handOff, context};
}

void handOffBlockedTurn() {
  if (const HandOff handOff = std::exchange(threadHandOff, HandOff{}); handOff.call != nullptr)
    handOff.call(handOff.context);
}

bool setBlockingWatch(BlockingWatch* watch) {
  if (threadWatch.watch != nullptr || &clock() != &realClock || threadWakeDescriptor() < 0) return false;
  threadWatch.watch = watch;
  return true;
}

void releaseBlockingWatch() {
  if (BlockingWatch* watch = std::exchange(threadWatch.watch, nullptr)) watch->release(*watch);
}

}  // namespace detail

LONGLONG RealClock::interruptTime() const {
  // The start is fixed before now is read: on the very first call the other order gives a time below 0,
  // which deadline arithmetic does not expect.
  const std::chrono::steady_clock::time_point start = realStart();
  return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now() - start).count();
}

LONGLONG RealClock::systemTime() const {
  const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochAsSystemTime + std::chrono::duration_cast<Ticks>(sinceUnixEpoch).count();
}

void RealClock::block(std::unique_lock<std::mutex>& lock, detail::ParkedThread& thread) {
  // Deadlines centuries away would overflow the steady clock's nanoseconds; they never come anyway.
  constexpr LONGLONG kFarFuture = 100LL * 365 * 24 * 3600 * kTicksPerSecond;
  if (thread.deadline == kNoDeadline || thread.deadline - interruptTime() > kFarFuture) {
    thread.wake.wait(lock);
  } else {
    thread.wake.wait_until(lock, realStart() + Ticks(thread.deadline));
  }
}

ManualClock::ManualClock() : systemTimeAtStart_(kManualSystemTimeStart) {}

ManualClock::~ManualClock() {
  std::lock_guard lock(detail::dispatcherLock());
  for (detail::ParkedThread* thread : parkedThreads()) {
    if (thread->clock != this) continue;
    if (thread->deadline != kNoDeadline)
      bugCheck("manual clock removed while a thread is in a timed wait on it");
    thread->clock = nullptr;
  }
}

LONGLONG ManualClock::interruptTime() const {
  return interruptTime_.load();
}

LONGLONG ManualClock::systemTime() const {
  return systemTimeAtStart_ + interruptTime_.load();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(detail::dispatcherLock());
  const LONGLONG now = interruptTime_.load() + std::chrono::duration_cast<Ticks>(by).count();
  interruptTime_.store(now);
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
  if (thread.deadline > interruptTime_.load()) thread.wake.wait(lock);
}

size_t ManualClock::countParked(bool timedOnly) const {
  return static_cast<size_t>(
      std::count_if(parkedThreads().begin(), parkedThreads().end(), [&](const detail::ParkedThread* thread) {
        return thread->clock == this && (!timedOnly || thread->deadline != kNoDeadline);
      }));
}

size_t ManualClock::timedWaiters() const {
  std::lock_guard lock(detail::dispatcherLock());
  return countParked(true);
}

size_t ManualClock::waiters() const {
  std::lock_guard lock(detail::dispatcherLock());
  return countParked(false);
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

}  // namespace kernel
