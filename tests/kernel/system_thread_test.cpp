#include "platform/kernel/system_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/pool.h"
#include "tests/kernel/timeouts.h"

namespace {

constexpr ULONG kThreadTag = kernel::poolTag("Thre");

NTSTATUS waitOne(PVOID object, const LARGE_INTEGER* timeout = nullptr) {
  return KeWaitForSingleObject(object, Executive, KernelMode, false, timeout);
}

// Starts a system thread and keeps a reference to its object, the way the driver keeps its threads.
PVOID startReferenced(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  return object;
}

void join(PVOID threadObject) {
  EXPECT_EQ(waitOne(threadObject), STATUS_SUCCESS);
  ObDereferenceObject(threadObject);
}

// Bounded in real time; the loop ends as soon as the condition holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SystemThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::poolResetAccounting(); }
  void TearDown() override { kernel::poolClearFailures(); }
};

TEST_F(SystemThreadTest, WaitingOnTheThreadObjectAndDroppingTheLastReferenceJoinsIt) {
  struct Context {
    KEVENT go;
    std::atomic<bool> ran{false};
  } context;
  KeInitializeEvent(&context.go, NotificationEvent, false);
  PVOID thread = startReferenced(
      [](PVOID p) {
        auto* c = static_cast<Context*>(p);
        waitOne(&c->go);
        c->ran = true;
      },
      &context);

  EXPECT_EQ(waitOne(thread, &kPoll), STATUS_TIMEOUT);  // still running
  KeSetEvent(&context.go, 0, false);
  join(thread);

  EXPECT_TRUE(context.ran);
  EXPECT_EQ(kernel::activeSystemThreadCount(), 0u);
  EXPECT_EQ(kernel::poolUsage(kThreadTag).blocks, 0u);  // object freed, so the thread was joined in place
}

TEST_F(SystemThreadTest, TerminateEndsTheThreadFromDeepInsideAndUnwindsIt) {
  struct Context {
    std::atomic<bool> unwound{false};
    std::atomic<bool> continued{false};
  } context;
  PVOID thread = startReferenced(
      [](PVOID p) {
        auto* c = static_cast<Context*>(p);
        struct Guard {
          Context* c;
          ~Guard() { c->unwound = true; }
        } guard{c};
        [] { PsTerminateSystemThread(STATUS_SUCCESS); }();
        c->continued = true;
      },
      &context);
  join(thread);
  EXPECT_TRUE(context.unwound);
  EXPECT_FALSE(context.continued);
}

TEST_F(SystemThreadTest, CurrentThreadIsTheObjectBehindTheHandleAndKeepsItsPriority) {
  struct Context {
    PKTHREAD self = nullptr;
    KPRIORITY defaultPriority = 0;
    KPRIORITY setPriority = 0;
  } context;
  PVOID thread = startReferenced(
      [](PVOID p) {
        auto* c = static_cast<Context*>(p);
        c->self = KeGetCurrentThread();
        c->defaultPriority = KeSetPriorityThread(c->self, 31);
        c->setPriority = KeSetPriorityThread(c->self, 31);
      },
      &context);
  join(thread);
  EXPECT_EQ(context.self, thread);
  EXPECT_EQ(context.defaultPriority, 8);
  EXPECT_EQ(context.setPriority, 31);
  EXPECT_NE(KeGetCurrentThread(), nullptr);  // threads of our own have an identity too
}

TEST_F(SystemThreadTest, ClosingTheOnlyHandleOfARunningThreadDoesNotWaitForIt) {
  static KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, false);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) { waitOne(&go); }, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  KeSetEvent(&go, 0, false);
  EXPECT_TRUE(eventually([] { return kernel::activeSystemThreadCount() == 0; }));
}

TEST_F(SystemThreadTest, CreationFailsCleanlyWhenThePoolFails) {
  static std::atomic<bool> ran{false};
  kernel::poolFailNext(1);
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(
                &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) { ran = true; }, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel::activeSystemThreadCount(), 0u);
  EXPECT_FALSE(ran);
}

TEST(ObjectManagerTest, HandlesAndReferencesKeepTheObjectUntilTheLastGoes) {
  static OBJECT_TYPE widgetType{"Widget"};
  static int deletions;
  deletions = 0;
  int widget = 0;
  HANDLE handle = kernel::insertObject(&widget, &widgetType, [](PVOID) { ++deletions; });

  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, &widgetType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(object, &widget);
  ObReferenceObject(object);

  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  ObDereferenceObject(&widget);
  EXPECT_EQ(deletions, 0);
  ObDereferenceObject(&widget);
  EXPECT_EQ(deletions, 1);
}

}  // namespace
