#include "platform/kernel/wdf_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_request.h"
#include "tests/wdf/test_driver.h"

namespace {

using kernel::wdf::kObjectTag;
using kernel::wdf::kRequestBufferTag;
using wdf_test::DeviceContext;
using wdf_test::TestDriver;
using wdf_test::WdfObjectGet_DeviceContext;

struct OtherContext {
  int value;
};
WDF_DECLARE_CONTEXT_TYPE(OtherContext)

// A context with a life of its own, to see when the framework makes and ends it.
struct TrackedContext {
  static inline int made = 0;
  static inline int ended = 0;
  static inline int endedBeforeDestroyCallback = -1;
  std::vector<std::string> names{"kept"};
  TrackedContext() { ++made; }
  ~TrackedContext() { ++ended; }
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TrackedContext, trackedContext)

int cleanups = 0;
int destroys = 0;

class WdfObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::poolResetAccounting();
    cleanups = destroys = 0;
    TrackedContext::made = TrackedContext::ended = 0;
  }
  void TearDown() override {
    kernel::poolClearFailures();
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }

  static WDFQUEUE trackedQueue(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TrackedContext);
    attributes.EvtCleanupCallback = [](WDFOBJECT) { ++cleanups; };
    attributes.EvtDestroyCallback = [](WDFOBJECT) {
      ++destroys;
      TrackedContext::endedBeforeDestroyCallback = TrackedContext::ended;
    };
    WDFQUEUE queue = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(device, &config, &attributes, &queue), STATUS_SUCCESS);
    return queue;
  }
};

TEST_F(WdfObjectTest, ContextsStartZeroedAndAnAccessorOfAnotherTypeGivesNull) {
  TestDriver driver;
  ASSERT_EQ(driver.addStatus(), STATUS_SUCCESS);
  ASSERT_NE(WdfObjectGet_DeviceContext(driver.device()), nullptr);
  EXPECT_EQ(WdfObjectGet_DeviceContext(driver.device())->marker, 0);
  EXPECT_EQ(WdfObjectGet_OtherContext(driver.device()), nullptr);
  EXPECT_EQ(WdfObjectGetTypedContext(driver.device(), DeviceContext),
            WdfObjectGet_DeviceContext(driver.device()));

  WDFQUEUE queue = trackedQueue(driver.device());
  EXPECT_EQ(TrackedContext::made, 1);
  EXPECT_EQ(trackedContext(queue)->names.front(), "kept");
}

TEST_F(WdfObjectTest, DeleteRunsCleanupOnceAndAReferenceKeepsTheContextUntilItGoes) {
  TestDriver driver;
  WDFQUEUE queue = trackedQueue(driver.device());
  WdfObjectReference(queue);

  WdfObjectDelete(queue);
  WdfObjectDelete(queue);  // a second delete does nothing
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(destroys, 0);
  EXPECT_EQ(trackedContext(queue)->names.front(), "kept");

  WdfObjectDereference(queue);
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(TrackedContext::endedBeforeDestroyCallback, 0);  // the callback still saw its context
  EXPECT_EQ(TrackedContext::ended, 1);
}

TEST_F(WdfObjectTest, UnloadDeletesQueuesThenTheDeviceThenUnloadsAndCleansUpTheDriver) {
  {
    TestDriver driver;
    driver.addQueue(WdfIoQueueDispatchParallel, {});
    trackedQueue(driver.device());
    driver.unload();
    // The tracked queue records no lifecycle entry; its own callbacks ran too.
    EXPECT_EQ(driver.lifecycle(), (std::vector<std::string>{"queue", "queue", "device", "unload", "driver"}));
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(destroys, 1);
  }
  EXPECT_EQ(kernel::poolUsage(kObjectTag).blocks, 0u);
}

TEST_F(WdfObjectTest, PoolFailuresFailTheCreateCallsWithoutLeaking) {
  {
    kernel::poolFailTag(kObjectTag);
    DRIVER_OBJECT driverObject;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    WDFDRIVER driver = nullptr;
    EXPECT_EQ(WdfDriverCreate(&driverObject, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driverObject.FrameworkDriver, nullptr);
    kernel::poolClearFailures();
  }

  TestDriver driver;
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, OtherContext);
  kernel::poolFailAfter(1);  // the queue is made, its context is not
  WDFQUEUE queue = nullptr;
  EXPECT_EQ(WdfIoQueueCreate(driver.device(), &config, &attributes, &queue), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(queue, nullptr);
  kernel::poolClearFailures();

  const std::vector<uint8_t> input{1, 2, 3};
  for (ULONG tag : {kObjectTag, kRequestBufferTag}) {
    kernel::poolFailTag(tag);
    kernel::wdf::RequestSpec spec;
    spec.input = input;
    EXPECT_EQ(kernel::wdf::createRequest(spec, nullptr), nullptr);
    kernel::poolClearFailures();
  }
}

TEST(WdfObjectDeathTest, MisusesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestDriver driver;
        WdfObjectDelete(driver.device());
      },
      "kernel bug check: WdfObjectDelete: the framework deletes");
  EXPECT_DEATH(
      {
        alignas(16) unsigned char junk[256] = {};
        WdfObjectReference(junk);
      },
      "kernel bug check: WdfObjectReference: not a framework object");
  EXPECT_DEATH(
      {
        TestDriver driver;
        WdfIoQueueStart(reinterpret_cast<WDFQUEUE>(driver.device()));
      },
      "kernel bug check: WdfIoQueueStart: not a queue");
}

}  // namespace
