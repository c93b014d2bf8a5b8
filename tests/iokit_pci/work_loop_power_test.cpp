// The work loop runs actions one at a time on its own thread; the sleep/wake interest calls its handlers
// and reports their acknowledgements.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/iokit/io_power.h"
#include "platform/iokit/io_work_loop.h"

namespace {

TEST(WorkLoop, ActionsRunOnItsThreadOneAtATime) {
  IOWorkLoop* loop = IOWorkLoop::workLoop();
  ASSERT_NE(loop, nullptr);
  std::atomic<int> running{0};
  // Counts the times an action found another one still inside; the yield in the action makes such
  // an overlap more likely to show.
  std::atomic<int> overlaps{0};
  std::atomic<int> onLoop{0};
  struct Context {
    IOWorkLoop* loop;
    std::atomic<int>* running;
    std::atomic<int>* overlaps;
    std::atomic<int>* onLoop;
  } context{loop, &running, &overlaps, &onLoop};
  // The lambda captures nothing, so it can be passed as a plain function pointer; its state
  // travels through the first argument instead.
  auto action = [](OSObject*, void* argument, void*, void*, void*) -> IOReturn {
    auto* c = static_cast<Context*>(argument);
    if (++*c->running > 1) ++*c->overlaps;
    if (c->loop->onThread()) ++*c->onLoop;
    std::this_thread::yield();
    --*c->running;
    return kIOReturnSuccess;
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_EQ(loop->runAction(action, nullptr, &context), kIOReturnSuccess);
    });
  }
  // The joins come before the totals are read and before the context on this stack goes away.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 4 callers times 50 actions gives 200, so each action ran, and ran on the loop's own thread.
  EXPECT_EQ(onLoop.load(), 200);
  // An action may run another on the same loop (the gate is recursive).
  auto nested = [](OSObject*, void* argument, void*, void*, void*) -> IOReturn {
    // This already runs on the loop's thread, so a gate that was not recursive would wait for
    // itself forever. The unusual return code shows that the inner result comes back through both
    // calls.
    auto* c = static_cast<Context*>(argument);
    return c->loop->runAction([](OSObject*, void*, void*, void*, void*) { return kIOReturnBadArgument; },
                              nullptr);
  };
  EXPECT_EQ(loop->runAction(nested, nullptr, &context), kIOReturnBadArgument);
  loop->release();
}

struct Recorder {
  std::vector<uint32_t> messages;
  bool acknowledge = true;
};

IOReturn record(void* target, void* reference, UInt32 messageType, IOService*, void*, size_t) {
  auto* recorder = static_cast<Recorder*>(target);
  recorder->messages.push_back(messageType);
  // A recorder that does not acknowledge still stores the message, so delivery and acknowledgement
  // can be checked separately.
  if (recorder->acknowledge) acknowledgeSleepWakeNotification(reference);
  return kIOReturnSuccess;
}

TEST(SleepWakeInterest, HandlersHearEveryMessageUntilRemoved) {
  Recorder first;
  Recorder second;
  second.acknowledge = false;
  IONotifier* a = registerPrioritySleepWakeInterest(record, &first, &first);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemWillSleep));
  IONotifier* b = registerPrioritySleepWakeInterest(record, &second, &second);
  // One silent handler is enough to make the send report false, even though the first recorder
  // acknowledges.
  EXPECT_FALSE(iokit::sendSleepWakeMessage(kIOMessageSystemHasPoweredOn));
  b->remove();
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemWillSleep));
  a->remove();
  // With no handlers left there is nothing to wait for, so the send reports success.
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemWillSleep));
  // Three of the four messages: the last one was sent after this handler was removed.
  EXPECT_EQ(first.messages, (std::vector<uint32_t>{kIOMessageSystemWillSleep, kIOMessageSystemHasPoweredOn,
                                                   kIOMessageSystemWillSleep}));
  EXPECT_EQ(second.messages, (std::vector<uint32_t>{kIOMessageSystemHasPoweredOn}));
}

}  // namespace
