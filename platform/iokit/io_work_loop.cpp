/*
 * Runs queued actions one at a time on a thread the object owns, while each caller blocks until
 * its own result is ready. Freeing stops new requests, lets the queue drain and joins the thread.
 */
#include "platform/iokit/io_work_loop.h"

#include "platform/iokit/io_memory.h"

IOWorkLoop* IOWorkLoop::workLoop() {
  if (iokit::detail::allocationShouldFail()) return nullptr;
  return new IOWorkLoop;
}

// thread_ is declared last, so the lock, condition and queue exist before loop() uses them.
IOWorkLoop::IOWorkLoop() : thread_([this] { loop(); }) {}

void IOWorkLoop::loop() {
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !work_.empty(); });
    // Woken with an empty queue means ending, so work already queued runs first.
    if (work_.empty()) return;
    auto next = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    next();
    lock.lock();
  }
}

IOReturn IOWorkLoop::runAction(Action action, OSObject* target, void* arg0, void* arg1, void* arg2,
                               void* arg3) {
  // Queueing from the loop's own thread would wait for itself forever.
  if (onThread()) return action(target, arg0, arg1, arg2, arg3);
  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;
  IOReturn result = kIOReturnSuccess;
  {
    std::lock_guard lock(lock_);
    if (ending_) return kIOReturnNotReady;
    // Capturing the caller's locals by reference works because the caller waits for done.
    // Notifying under doneLock keeps it from returning and destroying the condition too early.
    work_.push_back([&] {
      const IOReturn answer = action(target, arg0, arg1, arg2, arg3);
      std::lock_guard doneGuard(doneLock);
      result = answer;
      done = true;
      doneChanged.notify_all();
    });
  }
  wake_.notify_all();
  std::unique_lock doneGuard(doneLock);
  doneChanged.wait(doneGuard, [&] { return done; });
  return result;
}

void IOWorkLoop::free() {
  {
    std::lock_guard lock(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  OSObject::free();
}
