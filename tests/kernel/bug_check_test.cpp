#include "platform/kernel/bug_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/system_thread.h"

namespace {

// Misuses that stop a Windows machine stop the process, so a driver fault shows where it happens.
struct Misuse {
  const char* name;
  std::function<void()> act;
  const char* reason;
};

void PrintTo(const Misuse& m, std::ostream* os) {
  *os << m.name;
}

class BugCheckTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(BugCheckTest, StopsTheProcessWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().act(), std::string("kernel bug check: ") + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, BugCheckTest,
    ::testing::Values(Misuse{"BlockingWaitAtDispatchLevel",
                             [] {
                               KEVENT event;
                               KeInitializeEvent(&event, NotificationEvent, false);
                               KIRQL old;
                               KeRaiseIrql(DISPATCH_LEVEL, &old);
                               KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
                             },
                             "blocking wait above APC_LEVEL"},
                      Misuse{"ReleaseOfAMutexOwnedByAnotherThread",
                             [] {
                               KMUTEX mutex;
                               KeInitializeMutex(&mutex, 0);
                               std::thread([&] {
                                 KeWaitForSingleObject(&mutex, Executive, KernelMode, false, nullptr);
                               }).join();
                               KeReleaseMutex(&mutex, false);
                             },
                             "KeReleaseMutex by a thread that does not own it"},
                      Misuse{"FreeWithTheWrongTag",
                             [] {
                               PVOID block = ExAllocatePoolWithTag(NonPagedPool, 4, kernel::poolTag("Good"));
                               ExFreePoolWithTag(block, kernel::poolTag("Bad!"));
                             },
                             "ExFreePoolWithTag with a wrong tag"},
                      Misuse{"PagedPoolAtDispatchLevel",
                             [] {
                               KIRQL old;
                               KeRaiseIrql(DISPATCH_LEVEL, &old);
                               ExAllocatePoolWithTag(PagedPool, 4, kernel::poolTag("Page"));
                             },
                             "paged pool allocated at DISPATCH_LEVEL"},
                      Misuse{"SpinLockTakenTwice",
                             [] {
                               KSPIN_LOCK lock;
                               KeInitializeSpinLock(&lock);
                               KIRQL old;
                               KeAcquireSpinLock(&lock, &old);
                               KeAcquireSpinLockAtDpcLevel(&lock);
                             },
                             "spin lock acquired recursively"},
                      Misuse{"SystemThreadEndingWithASpinLockHeld",
                             [] {
                               static KSPIN_LOCK lock;
                               KeInitializeSpinLock(&lock);
                               HANDLE handle;
                               PsCreateSystemThread(
                                   &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID) {
                                     KIRQL old;
                                     KeAcquireSpinLock(&lock, &old);
                                   },
                                   nullptr);
                               PVOID thread;
                               ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr);
                               KeWaitForSingleObject(thread, Executive, KernelMode, false, nullptr);
                             },
                             "system thread ended above PASSIVE_LEVEL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
