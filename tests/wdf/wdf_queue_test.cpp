#include "platform/kernel/wdf_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/wdf/test_driver.h"

namespace {

using kernel::wdf::RequestSpec;
using kernel::wdf::TestRequest;
using wdf_test::completeWith;
using wdf_test::QueueBehaviour;
using wdf_test::Signal;
using wdf_test::TestDriver;

constexpr ULONG kBlockingCode = 0x222048;
constexpr ULONG kQuickCode = 0x222020;

// Requests a test's driver keeps for later, shared with the callbacks.
class Held {
 public:
  void add(WDFREQUEST request) {
    std::lock_guard lock(lock_);
    requests_.push_back(request);
    arrived_.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(lock_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= count; });
  }
  WDFREQUEST at(size_t index) {
    std::lock_guard lock(lock_);
    return requests_.at(index);
  }
  size_t size() {
    std::lock_guard lock(lock_);
    return requests_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<WDFREQUEST> requests_;
};

void completeCancelled(WDFREQUEST request) {
  WdfRequestComplete(request, STATUS_CANCELLED);
}

class WdfQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::poolResetAccounting(); }
  void TearDown() override { EXPECT_EQ(kernel::poolLeakReport(), ""); }
};

TEST_F(WdfQueueTest, ParallelDispatchKeepsServingWhileOneControlCallbackBlocks) {
  Signal blocked;
  Signal release;
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> ranOnSenderThread{false};
  TestDriver::Options options;
  options.behaviour.deviceControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    if (std::this_thread::get_id() == testThread) ranOnSenderThread = true;
    if (code == kBlockingCode) {
      blocked.set();
      release.wait();  // like a claim waiting for the server's answer
    }
    completeWith(request, STATUS_SUCCESS, {static_cast<uint8_t>(code)});
  };
  options.behaviour.read = [](WDFQUEUE, WDFREQUEST request, size_t) {
    completeWith(request, STATUS_SUCCESS, {7});
  };
  TestDriver driver(options);

  TestRequest slow = TestRequest::deviceControl(kBlockingCode, {}, 1);
  slow.sendTo(driver.device());
  ASSERT_TRUE(blocked.wait());

  TestRequest read = TestRequest::read(4096);
  TestRequest quick = TestRequest::deviceControl(kQuickCode, {}, 1);
  read.sendTo(driver.device());
  quick.sendTo(driver.device());
  EXPECT_TRUE(read.waitForCompletion());
  EXPECT_TRUE(quick.waitForCompletion());
  EXPECT_EQ(read.output(), std::vector<uint8_t>{7});
  EXPECT_FALSE(slow.completed());

  release.set();
  EXPECT_TRUE(slow.waitForCompletion());
  EXPECT_FALSE(ranOnSenderThread);
}

TEST_F(WdfQueueTest, SequentialDispatchDeliversTheNextOnlyAfterTheDriverIsDone) {
  Held held;
  TestDriver::Options options;
  options.dispatchType = WdfIoQueueDispatchSequential;
  options.behaviour.deviceControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    held.add(request);
  };
  TestDriver driver(options);

  TestRequest first = TestRequest::deviceControl(kQuickCode, {}, 0);
  TestRequest second = TestRequest::deviceControl(kQuickCode, {}, 0);
  first.sendTo(driver.device());
  second.sendTo(driver.device());
  ASSERT_TRUE(held.waitFor(1));
  ULONG waiting = 0;
  ULONG owned = 0;
  WdfIoQueueGetState(driver.queue(), &waiting, &owned);
  EXPECT_EQ(waiting, 1u);
  EXPECT_EQ(owned, 1u);

  WdfRequestComplete(held.at(0), STATUS_SUCCESS);
  ASSERT_TRUE(held.waitFor(2));
  EXPECT_EQ(held.at(1), second.handle());
  WdfRequestComplete(held.at(1), STATUS_SUCCESS);
}

TEST_F(WdfQueueTest, AManualQueueHandsOutRequestsOnlyWhenAsked) {
  TestDriver driver;
  WDFQUEUE manual = driver.addQueue(WdfIoQueueDispatchManual, {});
  TestRequest first = TestRequest::read(8);
  TestRequest second = TestRequest::read(8);
  first.sendTo(manual);
  second.sendTo(manual);

  WDFREQUEST got = nullptr;
  ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, first.handle());
  EXPECT_EQ(WdfRequestGetIoQueue(got), manual);
  WdfRequestComplete(got, STATUS_SUCCESS);
  ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, second.handle());
  WdfRequestComplete(got, STATUS_SUCCESS);
  EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &got), STATUS_NO_MORE_ENTRIES);
}

TEST_F(WdfQueueTest, RequestsGoToTheCallbackOfTheirTypeOrToTheDefaultOne) {
  std::atomic<int> defaults{0};
  std::atomic<PVOID> urb{nullptr};
  QueueBehaviour onlyDefault;
  onlyDefault.defaultIo = [&](WDFQUEUE, WDFREQUEST request) {
    ++defaults;
    WdfRequestComplete(request, STATUS_SUCCESS);
  };
  QueueBehaviour onlyControl;
  onlyControl.deviceControl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    WdfRequestComplete(request, STATUS_SUCCESS);
  };
  onlyControl.internalDeviceControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    WDF_REQUEST_PARAMETERS parameters;
    WdfRequestGetParameters(request, &parameters);
    urb = parameters.Parameters.Others.Arg1;
    WdfRequestComplete(request, code == 0x220003 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  };
  TestDriver driver;
  WDFQUEUE defaultOnly = driver.addQueue(WdfIoQueueDispatchParallel, onlyDefault);
  WDFQUEUE controlOnly = driver.addQueue(WdfIoQueueDispatchParallel, onlyControl);

  struct Case {
    const char* name;
    WDFQUEUE queue;
    TestRequest request;
    NTSTATUS status;
  };
  int block = 0;
  RequestSpec internal;
  internal.type = WdfRequestTypeDeviceControlInternal;
  internal.ioControlCode = 0x220003;
  internal.arg1 = &block;
  std::vector<Case> cases;
  cases.push_back({"read to default", defaultOnly, TestRequest::read(8), STATUS_SUCCESS});
  cases.push_back(
      {"control to default", defaultOnly, TestRequest::deviceControl(kQuickCode, {}, 0), STATUS_SUCCESS});
  cases.push_back(
      {"read without callback", controlOnly, TestRequest::read(8), STATUS_INVALID_DEVICE_REQUEST});
  cases.push_back({"zero-length read", controlOnly, TestRequest::read(0), STATUS_SUCCESS});
  cases.push_back({"internal control", controlOnly, TestRequest(internal), STATUS_SUCCESS});
  for (Case& c : cases) {
    c.request.sendTo(c.queue);
    ASSERT_TRUE(c.request.waitForCompletion()) << c.name;
    EXPECT_EQ(c.request.status(), c.status) << c.name;
  }
  EXPECT_EQ(defaults, 2);
  EXPECT_EQ(urb, &block);
}

TEST_F(WdfQueueTest, TheRequestorAndTheQueueTravelWithTheRequest) {
  std::atomic<ULONG> process{0};
  std::atomic<uint32_t> user{0};
  std::atomic<WDFQUEUE> queue{nullptr};
  TestDriver::Options options;
  options.behaviour.deviceControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    process = WdfRequestGetRequestorProcessId(request);
    user = kernel::wdf::requestorUserId(request);
    queue = WdfRequestGetIoQueue(request);
    WdfRequestComplete(request, STATUS_SUCCESS);
  };
  TestDriver driver(options);
  TestRequest request = TestRequest::deviceControl(kQuickCode, {}, 0, {4242, 77});
  request.sendTo(driver.device());
  ASSERT_TRUE(request.waitForCompletion());
  EXPECT_EQ(process, 4242u);
  EXPECT_EQ(user, 77u);
  EXPECT_EQ(queue, driver.queue());
}

// A request cancelled while it waits on a (stopped) queue never reaches the driver's I/O callback.
TEST_F(WdfQueueTest, ARequestCancelledOnItsQueueGoesToCanceledOnQueueOrIsCompletedCancelled) {
  for (bool withCallback : {true, false}) {
    std::atomic<int> delivered{0};
    std::atomic<int> canceledOnQueue{0};
    QueueBehaviour behaviour;
    behaviour.read = [&](WDFQUEUE, WDFREQUEST request, size_t) {
      ++delivered;
      WdfRequestComplete(request, STATUS_SUCCESS);
    };
    if (withCallback) {
      behaviour.canceledOnQueue = [&](WDFQUEUE, WDFREQUEST request) {
        ++canceledOnQueue;
        WdfRequestComplete(request, STATUS_PROCESS_IS_TERMINATING);
      };
    }
    TestDriver driver;
    WDFQUEUE queue = driver.addQueue(WdfIoQueueDispatchParallel, behaviour);
    WdfIoQueueStopSynchronously(queue);
    TestRequest request = TestRequest::read(8);
    request.sendTo(queue);
    request.cancel();
    ASSERT_TRUE(request.waitForCompletion());
    EXPECT_EQ(request.status(), withCallback ? STATUS_PROCESS_IS_TERMINATING : STATUS_CANCELLED);
    EXPECT_EQ(canceledOnQueue, withCallback ? 1 : 0);
    WdfIoQueueStart(queue);
    EXPECT_EQ(delivered, 0);
  }
}

TEST_F(WdfQueueTest, PurgeCancelsWhatItCanRefusesNewRequestsAndReportsWhenTheDriverIsDone) {
  Held held;
  QueueBehaviour behaviour;
  behaviour.deviceControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    if (code == kBlockingCode) {
      ASSERT_EQ(WdfRequestMarkCancelableEx(request, completeCancelled), STATUS_SUCCESS);
    }
    held.add(request);
  };
  TestDriver driver;
  WDFQUEUE queue = driver.addQueue(WdfIoQueueDispatchParallel, behaviour);
  TestRequest cancelable = TestRequest::deviceControl(kBlockingCode, {}, 0);
  TestRequest plain = TestRequest::deviceControl(kQuickCode, {}, 0);
  cancelable.sendTo(queue);
  ASSERT_TRUE(held.waitFor(1));
  plain.sendTo(queue);
  ASSERT_TRUE(held.waitFor(2));

  Signal purged;
  WdfIoQueuePurge(
      queue, [](WDFQUEUE, WDFCONTEXT context) { static_cast<Signal*>(context)->set(); }, &purged);
  ASSERT_TRUE(cancelable.waitForCompletion());
  EXPECT_EQ(cancelable.status(), STATUS_CANCELLED);
  EXPECT_FALSE(purged.isSet());  // the driver still holds the plain one

  TestRequest refused = TestRequest::deviceControl(kQuickCode, {}, 0);
  refused.sendTo(queue);
  EXPECT_EQ(refused.status(), STATUS_INVALID_DEVICE_STATE);

  WdfRequestComplete(held.at(1), STATUS_SUCCESS);
  EXPECT_TRUE(purged.wait());

  WdfIoQueueStart(queue);
  TestRequest after = TestRequest::deviceControl(kQuickCode, {}, 0);
  after.sendTo(queue);
  ASSERT_TRUE(held.waitFor(3));
  WdfRequestComplete(held.at(2), STATUS_SUCCESS);
}

TEST_F(WdfQueueTest, StopAndPurgeCancelsWaitingRequestsButKeepsNewOnesForTheRestart) {
  Held held;
  QueueBehaviour behaviour;
  behaviour.read = [&](WDFQUEUE, WDFREQUEST request, size_t) { held.add(request); };
  TestDriver driver;
  WDFQUEUE queue = driver.addQueue(WdfIoQueueDispatchParallel, behaviour);
  WdfIoQueueStopSynchronously(queue);
  TestRequest waiting = TestRequest::read(8);
  waiting.sendTo(queue);

  WdfIoQueueStopAndPurgeSynchronously(queue);
  EXPECT_EQ(waiting.status(), STATUS_CANCELLED);
  TestRequest kept = TestRequest::read(8);
  kept.sendTo(queue);
  EXPECT_FALSE(kept.completed());
  EXPECT_EQ(held.size(), 0u);

  WdfIoQueueStart(queue);
  ASSERT_TRUE(held.waitFor(1));
  EXPECT_EQ(held.at(0), kept.handle());
  WdfRequestComplete(held.at(0), STATUS_SUCCESS);
}

TEST_F(WdfQueueTest, ForwardingMovesADriverOwnedRequestToAnotherQueueOfTheDevice) {
  std::atomic<NTSTATUS> cancelableForward{STATUS_SUCCESS};
  std::atomic<NTSTATUS> selfForward{STATUS_SUCCESS};
  QueueBehaviour second;
  second.deviceControl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    completeWith(request, STATUS_SUCCESS, {2});
  };
  TestDriver::Options options;
  WDFQUEUE secondQueue = nullptr;
  options.behaviour.deviceControl = [&](WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    selfForward = WdfRequestForwardToIoQueue(request, queue);
    ASSERT_EQ(WdfRequestMarkCancelableEx(request, completeCancelled), STATUS_SUCCESS);
    cancelableForward = WdfRequestForwardToIoQueue(request, secondQueue);
    ASSERT_EQ(WdfRequestUnmarkCancelable(request), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestForwardToIoQueue(request, secondQueue), STATUS_SUCCESS);
  };
  TestDriver driver(options);
  secondQueue = driver.addQueue(WdfIoQueueDispatchSequential, second);

  TestRequest request = TestRequest::deviceControl(kQuickCode, {}, 1);
  request.sendTo(driver.device());
  ASSERT_TRUE(request.waitForCompletion());
  EXPECT_EQ(request.output(), std::vector<uint8_t>{2});
  EXPECT_EQ(selfForward, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(cancelableForward, STATUS_INVALID_DEVICE_REQUEST);
  ULONG owned = 1;
  WdfIoQueueGetState(driver.queue(), nullptr, &owned);
  EXPECT_EQ(owned, 0u);
}

// Removal as at unload: every held request gets EvtIoStop, cancelable ones are cancelled, waiting ones
// cancelled, and the unload returns only once the driver completed the rest.
TEST_F(WdfQueueTest, UnloadStopsQueuesAndWaitsForTheRequestsTheDriverHolds) {
  Held held;
  std::mutex flagsLock;
  std::vector<std::pair<WDFREQUEST, ULONG>> stops;
  std::thread completer;
  TestDriver::Options options;
  options.behaviour.read = [&](WDFQUEUE, WDFREQUEST request, size_t) {
    ASSERT_EQ(WdfRequestMarkCancelableEx(request, completeCancelled), STATUS_SUCCESS);
    held.add(request);
  };
  options.behaviour.deviceControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    held.add(request);
  };
  options.behaviour.stop = [&](WDFQUEUE, WDFREQUEST request, ULONG flags) {
    std::lock_guard lock(flagsLock);
    stops.emplace_back(request, flags);
    if ((flags & WdfRequestStopRequestCancelable) == 0) {
      // The driver finishes it a little later, on its own thread.
      completer = std::thread([request] { WdfRequestComplete(request, STATUS_SUCCESS); });
    }
  };
  auto driver = std::make_unique<TestDriver>(options);
  WDFQUEUE stopped = driver->addQueue(WdfIoQueueDispatchParallel, {});
  WdfIoQueueStopSynchronously(stopped);

  TestRequest read = TestRequest::read(8);
  TestRequest control = TestRequest::deviceControl(kQuickCode, {}, 0);
  TestRequest waiting = TestRequest::read(8);
  read.sendTo(driver->device());
  control.sendTo(driver->device());
  waiting.sendTo(stopped);
  ASSERT_TRUE(held.waitFor(2));

  driver->unload();
  EXPECT_TRUE(control.completed());
  EXPECT_EQ(control.status(), STATUS_SUCCESS);
  EXPECT_EQ(read.status(), STATUS_CANCELLED);
  EXPECT_EQ(waiting.status(), STATUS_CANCELLED);
  completer.join();
  {
    std::lock_guard lock(flagsLock);
    ASSERT_EQ(stops.size(), 2u);
    for (const auto& [request, flags] : stops) {
      EXPECT_TRUE(flags & WdfRequestStopActionPurge);
      EXPECT_EQ((flags & WdfRequestStopRequestCancelable) != 0, request == read.handle());
    }
  }
  EXPECT_EQ(driver->lifecycle(), (std::vector<std::string>{"queue", "queue", "device", "unload", "driver"}));
}

TEST_F(WdfQueueTest, ARemovedDeviceRefusesRequests) {
  TestDriver driver;
  WDFDEVICE device = driver.device();
  WdfObjectReference(device);  // as a handle that is still open would
  driver.unload();
  TestRequest late = TestRequest::read(8);
  late.sendTo(device);
  EXPECT_EQ(late.status(), STATUS_DELETE_PENDING);
  WdfObjectDereference(device);
}

}  // namespace
