#pragma once
/*
 * IOWorkLoop: one thread that runs actions one at a time.
 *
 * Promises: runAction runs the action on the work loop's thread and returns its result once it ran; a
 * call from the work loop's own thread runs the action at once (the gate is recursive). release ends
 * and joins the thread after the actions already asked for.
 * Does not: have event sources, timers or interrupt sources.
 */
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/iokit/io_service.h"

class IOWorkLoop : public OSObject {
 public:
  using Action = IOReturn (*)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

  // Null when allocations are told to fail.
  static IOWorkLoop* workLoop();
  IOReturn runAction(Action action, OSObject* target, void* arg0 = nullptr, void* arg1 = nullptr,
                     void* arg2 = nullptr, void* arg3 = nullptr);
  bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 protected:
  void free() override;

 private:
  IOWorkLoop();
  void loop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;  // under lock_
  bool ending_ = false;                     // under lock_
  std::thread thread_;
};
