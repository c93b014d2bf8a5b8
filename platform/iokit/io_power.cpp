/*
 * Keeps a process-wide list of sleep/wake handlers and calls them in registration order, judging
 * each by whether its own reference was acknowledged while it ran. Registration, removal,
 * acknowledgement and sending share one state under one lock. That lock is recursive and held
 * through the whole send, so a handler may call back in from the same thread, while other threads
 * wait.
 */
#include "platform/iokit/io_power.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Interest {
  IONotifier* notifier;
  IOServiceInterestHandler handler;
  void* self;
  void* ref;
};

struct PowerState {
  std::recursive_mutex lock;  // a handler may acknowledge from inside the call
  std::vector<Interest> interests;
  std::vector<void*> acknowledged;
};

PowerState& power() {
  static PowerState& instance = *new PowerState;
  return instance;
}

}  // namespace

IONotifier* registerPrioritySleepWakeInterest(IOServiceInterestHandler handler, void* self, void* ref) {
  if (handler == nullptr) return nullptr;
  auto* notifier = new IONotifier;
  std::lock_guard lock(power().lock);
  power().interests.push_back({notifier, handler, self, ref});
  return notifier;
}

void IONotifier::remove() {
  {
    std::lock_guard lock(power().lock);
    auto& interests = power().interests;
    interests.erase(std::remove_if(interests.begin(), interests.end(),
                                   [this](const Interest& interest) { return interest.notifier == this; }),
                    interests.end());
  }
  delete this;
}

void acknowledgeSleepWakeNotification(void* ref) {
  std::lock_guard lock(power().lock);
  power().acknowledged.push_back(ref);
}

namespace iokit {

bool sendSleepWakeMessage(uint32_t messageType) {
  std::lock_guard lock(power().lock);
  bool all = true;
  // Walks a copy, since a handler that registers or removes an interest changes the shared vector
  // and would invalidate the loop's iterators.
  for (const Interest interest : std::vector<Interest>(power().interests)) {
    // Emptied for each handler, so an earlier acknowledgement cannot count for a later handler
    // with an equal reference.
    power().acknowledged.clear();
    interest.handler(interest.self, interest.ref, messageType, nullptr, nullptr, 0);
    all = all && std::find(power().acknowledged.begin(), power().acknowledged.end(), interest.ref) !=
                     power().acknowledged.end();
  }
  return all;
}

}  // namespace iokit
