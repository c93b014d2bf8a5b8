#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <ostream>
#include <thread>

#include "platform/kernel/irp.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pool.h"

using namespace std::chrono_literals;

namespace {

constexpr ULONG kIrpTag = kernel::poolTag("Irp ");
constexpr ULONG kMdlTag = kernel::poolTag("Mdl ");

struct Seen {
  int calls = 0;
  bool pendingReturned = false;
};

NTSTATUS recordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->pendingReturned = irp->PendingReturned != 0;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::poolResetAccounting(); }
  void TearDown() override {
    kernel::poolClearFailures();
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }
};

TEST_F(IrpTest, CompletionRoutineSeesPendingOnlyWhenTheLowerLayerMarkedIt) {
  PIRP irp = IoAllocateIrp(1, 0);
  ASSERT_NE(irp, nullptr);
  Seen seen;
  IoSetCompletionRoutine(irp, recordCompletion, &seen, 1, 1, 1);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.pendingReturned);

  IoReuseIrp(irp, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
  IoSetCompletionRoutine(irp, recordCompletion, &seen, 1, 1, 1);
  IoMarkIrpPending(irp);
  irp->IoStatus.Status = STATUS_CONNECTION_RESET;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_TRUE(seen.pendingReturned);
  IoFreeIrp(irp);
}

std::atomic<int> cancelRoutineCalls{0};
void countCancel(PDEVICE_OBJECT, PIRP) {
  ++cancelRoutineCalls;
}

TEST_F(IrpTest, CancelCallsTheRoutineOnceAndAlwaysSetsTheFlag) {
  PIRP irp = IoAllocateIrp(1, 0);
  EXPECT_FALSE(IoCancelIrp(irp));  // nobody holds it: only the flag
  EXPECT_TRUE(IoIsCancelled(irp));

  IoReuseIrp(irp, STATUS_SUCCESS);
  EXPECT_FALSE(IoIsCancelled(irp));
  cancelRoutineCalls = 0;
  IoSetCancelRoutine(irp, countCancel);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(cancelRoutineCalls.load(), 1);
  EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), nullptr);
  IoFreeIrp(irp);
}

// The WSK provider relies on this: once it has cleared the routine, no cancel routine still looks at
// the call it is about to free.
std::promise<void>* routineEntered = nullptr;
std::shared_future<void>* routineRelease = nullptr;
void blockingCancel(PDEVICE_OBJECT, PIRP) {
  routineEntered->set_value();
  routineRelease->wait();
}

TEST_F(IrpTest, ClearingTheCancelRoutineWaitsForARoutineStillRunning) {
  PIRP irp = IoAllocateIrp(1, 0);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  routineEntered = &entered;
  routineRelease = &released;
  IoSetCancelRoutine(irp, blockingCancel);
  std::thread canceller([&] { IoCancelIrp(irp); });
  entered.get_future().wait();
  auto cleared = std::async(std::launch::async, [&] { return IoSetCancelRoutine(irp, nullptr); });
  EXPECT_EQ(cleared.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(cleared.get(), nullptr);
  canceller.join();
  IoFreeIrp(irp);
}

TEST_F(IrpTest, IrpsAndMdlsComeFromThePool) {
  kernel::poolFailTag(kIrpTag);
  EXPECT_EQ(IoAllocateIrp(1, 0), nullptr);
  kernel::poolClearFailures();
  kernel::poolFailTag(kMdlTag);
  char buffer[16];
  EXPECT_EQ(IoAllocateMdl(buffer, sizeof(buffer), 0, 0, nullptr), nullptr);
  kernel::poolClearFailures();

  PIRP irp = IoAllocateIrp(1, 0);
  PMDL mdl = IoAllocateMdl(buffer + 3, 10, 0, 0, irp);
  EXPECT_EQ(kernel::poolUsage(kIrpTag).blocks, 1u);
  EXPECT_EQ(kernel::poolUsage(kMdlTag).blocks, 1u);
  EXPECT_EQ(irp->MdlAddress, mdl);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 10u);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer + 3);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer + 3);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  IoFreeIrp(irp);
}

NTSTATUS passUp(PDEVICE_OBJECT, PIRP, PVOID) {
  return STATUS_SUCCESS;
}

struct Misuse {
  const char* name;
  std::function<void()> act;
  const char* reason;
};

void PrintTo(const Misuse& misuse, std::ostream* out) {
  *out << misuse.name;
}

class IrpMisuseTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(IrpMisuseTest, IsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().act(), std::string("kernel bug check: .*") + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, IrpMisuseTest,
                         ::testing::Values(Misuse{"CompletedTwice",
                                                  [] {
                                                    PIRP irp = IoAllocateIrp(1, 0);
                                                    Seen seen;
                                                    IoSetCompletionRoutine(irp, recordCompletion, &seen, 1, 1,
                                                                           1);
                                                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                                                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                                                  },
                                                  "completed already"},
                                           Misuse{"RoutineLetsThePacketGoUp",
                                                  [] {
                                                    PIRP irp = IoAllocateIrp(1, 0);
                                                    IoSetCompletionRoutine(irp, passUp, nullptr, 1, 1, 1);
                                                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                                                  },
                                                  "further up"},
                                           Misuse{"FreedWhileQueued",
                                                  [] {
                                                    PIRP irp = IoAllocateIrp(1, 0);
                                                    IoSetCancelRoutine(irp, countCancel);
                                                    IoFreeIrp(irp);
                                                  },
                                                  "still queued"},
                                           Misuse{"MdlFreedLocked",
                                                  [] {
                                                    char buffer[4];
                                                    PMDL mdl =
                                                        IoAllocateMdl(buffer, sizeof(buffer), 0, 0, nullptr);
                                                    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
                                                    IoFreeMdl(mdl);
                                                  },
                                                  "still locked"},
                                           Misuse{"UnlockedMdlMapped",
                                                  [] {
                                                    char buffer[4];
                                                    PMDL mdl =
                                                        IoAllocateMdl(buffer, sizeof(buffer), 0, 0, nullptr);
                                                    MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
                                                  },
                                                  "not locked"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
