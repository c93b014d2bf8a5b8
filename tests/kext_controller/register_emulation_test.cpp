// The register poller's rules, one pass at a time on the manual clock: reset, run and halted, schedule
// enables, the status register's write-one-to-clear bits, the doorbell, the frame index and its rollover
// interrupt, the ports, the hub's connect on root port index 1.
#include <thread>

#include "kext/virtual_hub_jobs.h"
#include "tests/kext_controller/register_fixture.h"

namespace {

using namespace std::chrono_literals;

// Each of these belongs to one register, and the same position means different things in different
// ones: bit 12 is kHalted in the status register but kPower in a port register, and bit 5 is
// kAsync as a command but kAsyncAdvance as a status. The first five are command bits, kHalted to
// kPortChange are status bits, and the rest are port bits.
constexpr uint32_t kRun = 1u << 0;
constexpr uint32_t kReset = 1u << 1;
constexpr uint32_t kPeriodic = 1u << 4;
constexpr uint32_t kAsync = 1u << 5;
constexpr uint32_t kDoorbell = 1u << 6;
constexpr uint32_t kHalted = 1u << 12;
constexpr uint32_t kPeriodicOn = 1u << 14;
constexpr uint32_t kAsyncOn = 1u << 15;
constexpr uint32_t kAsyncAdvance = 1u << 5;
constexpr uint32_t kRollover = 1u << 3;
constexpr uint32_t kPortChange = 1u << 2;
constexpr uint32_t kConnect = 1u << 0;
constexpr uint32_t kConnectChange = 1u << 1;
constexpr uint32_t kEnabled = 1u << 2;
constexpr uint32_t kEnableChange = 1u << 3;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPower = 1u << 12;

using EhciRegisters = RegisterFixture;

TEST_F(EhciRegisters, TheBlockStartsWithTheCapabilitiesAndAHaltedController) {
  EXPECT_EQ(iokit::ioRead8At(fakeUsbMemory, 0), 0x14);
  EXPECT_EQ(iokit::ioRead16At(fakeUsbMemory, 2), 0x0100);
  EXPECT_EQ(reg(0x04), 0x12u);
  EXPECT_EQ(reg(0x08), 0x80u);
  EXPECT_EQ(reg(kRegUsbCmd), 0x00080000u);
  EXPECT_EQ(reg(kRegUsbSts), kHalted);
  // A pass over an untouched block must not change the status or raise an interrupt.
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts), kHalted);
  EXPECT_TRUE(interrupts().empty());
}

// The poller sees a command only when it makes a pass, so each write needs one before the status
// can be checked.
TEST_F(EhciRegisters, RunStopDrivesTheHaltedBit) {
  setBits(kRegUsbCmd, kRun);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts) & kHalted, 0u);
  clearBits(kRegUsbCmd, kRun);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts) & kHalted, kHalted);
}

TEST_F(EhciRegisters, ScheduleEnablesShowInTheirStatusBits) {
  struct Step {
    uint32_t command;
    uint32_t status;
  };
  // The order turns each schedule on and off again while the other is in either state. The whole
  // status is compared, so the halted bit must be gone as well.
  const Step steps[] = {
      {kRun | kAsync, kAsyncOn},
      {kRun | kAsync | kPeriodic, kAsyncOn | kPeriodicOn},
      {kRun | kPeriodic, kPeriodicOn},
      {kRun, 0},
  };
  for (const Step& step : steps) {
    write(kRegUsbCmd, 0x00080000 | step.command);
    checkMemoryOnePass();
    EXPECT_EQ(reg(kRegUsbSts), step.status) << std::hex << step.command;
  }
}

TEST_F(EhciRegisters, StatusWritesClearOnlyTheWriteOneToClearBits) {
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync | kPeriodic);
  checkMemoryOnePass();
  // These two bits belong to the emulation. The values written next try to clear them (0x00000000,
  // 0x00000001), to set everything (0xFFFFFFFF), and to set bits 0 to 5 and 12 to 15 together
  // (0x0000F03F).
  ASSERT_EQ(reg(kRegUsbSts), kAsyncOn | kPeriodicOn);
  // Whatever the driver writes, the emulation's own bits come back and bit 0 stays clear.
  for (const uint32_t written : {0x00000001u, 0x0000F03Fu, 0xFFFFFFFFu, 0x00000000u}) {
    write(kRegUsbSts, written);
    checkMemoryOnePass();
    EXPECT_EQ(reg(kRegUsbSts), kAsyncOn | kPeriodicOn) << std::hex << written;
  }
}

TEST_F(EhciRegisters, HostControllerResetClearsItselfAndEveryPort) {
  for (uint32_t n = 0; n < kRootPorts; ++n) write(PORTSC(n), kPower);
  // This pass lets the poller see the ports powered. Without it, there would be no loss of power
  // to notice after the reset.
  checkMemoryOnePass();
  IOLockLock(gAsyncListLock);
  // Stands in for a hub that has already connected. The port table and the hub's state are shared
  // with other threads and are changed under gAsyncListLock.
  portUsed[1] = true;
  virtualHubPortIndex = 1;
  virtualHubAddr = 5;
  IOLockUnlock(gAsyncListLock);
  setBits(kRegUsbCmd, kReset);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbCmd) & kReset, 0u);
  for (uint32_t n = 0; n < kRootPorts; ++n) EXPECT_EQ(reg(PORTSC(n)), 0u) << n;
  // The reset pass itself clears the port index, while portUsed and virtualHubAddr are still to be
  // cleared by the pass after it.
  EXPECT_EQ(virtualHubPortIndex, 0);
  // The next pass sees port 1 lose its power: the hub's root port is free again.
  checkMemoryOnePass();
  EXPECT_FALSE(portUsed[1]);
  EXPECT_EQ(virtualHubAddr, 0u);
}

TEST_F(EhciRegisters, TheDoorbellInterruptsOnceAndClearsAfterFiveFrames) {
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync);
  checkMemoryOnePass();
  setBits(kRegUsbCmd, kDoorbell);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbCmd) & kDoorbell, 0u);
  EXPECT_EQ(reg(kRegUsbSts) & kAsyncAdvance, kAsyncAdvance);
  ASSERT_EQ(interrupts().size(), 1u);
  EXPECT_EQ(interrupts()[0] & kAsyncAdvance, kAsyncAdvance);
  // Passes within one frame do not count down.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(passAfter(10us));
  // The ten short passes add up to 0.1 ms and stay within one frame. The bit then survives four
  // frame changes and goes at the fifth, without a second interrupt.
  for (int frame = 1; frame <= 4; ++frame) {
    EXPECT_TRUE(passAfter(1ms));
    EXPECT_EQ(reg(kRegUsbSts) & kAsyncAdvance, kAsyncAdvance) << frame;
  }
  EXPECT_TRUE(passAfter(1ms));
  EXPECT_EQ(reg(kRegUsbSts) & kAsyncAdvance, 0u);
  EXPECT_EQ(interrupts().size(), 1u);
}

TEST_F(EhciRegisters, TheDriverMayClearTheAsyncAdvanceBitItself) {
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync);
  checkMemoryOnePass();
  setBits(kRegUsbCmd, kDoorbell);
  checkMemoryOnePass();
  write(kRegUsbSts, kAsyncAdvance);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts), kAsyncOn);
  // The countdown has to end along with the bit. Left running, it would go on for an advance that
  // the driver has already dealt with.
  EXPECT_EQ(ClearAsyncDoorbellCounter, 0u);
}

TEST_F(EhciRegisters, FrameIndexFollowsTheClockAndWraps) {
  struct Case {
    std::chrono::nanoseconds at;  // uptime
    uint32_t frindex;
  };
  // The index counts 125 us microframes modulo 16384, eight to a millisecond: 100 ms gives 800,
  // 2047 ms gives 16376, and 2048 ms gives 16384, which wraps to 0.
  const Case cases[] = {{1ms, 8}, {1ms + 125us, 9}, {100ms, 800}, {2047ms, 16376}, {2048ms, 0}, {2049ms, 8}};
  std::chrono::nanoseconds now{0};
  for (const Case& c : cases) {
    // The table holds absolute uptimes but passAfter takes a step, hence the difference to the
    // previous case.
    passAfter(c.at - now);
    now = c.at;
    EXPECT_EQ(reg(kRegFrIndex), c.frindex) << c.at.count();
  }
}

TEST_F(EhciRegisters, RolloverInterruptsEvery1024FramesWhenEnabled) {
  write(kRegUsbCmd, 0x00080000 | kRun);
  checkMemoryOnePass();
  passAfter(1023ms);
  passAfter(1ms);  // bit 13 of the microframe count sets: not enabled yet
  EXPECT_TRUE(interrupts().empty());
  write(kRegUsbIntr, kRollover);
  // The change of bit 13 at 1.024 s is past. Enabling the interrupt afterwards must not report it
  // late.
  checkMemoryOnePass();
  passAfter(1023ms);
  EXPECT_TRUE(interrupts().empty());
  passAfter(1ms);  // 2.048 s: bit 13 clears
  ASSERT_EQ(interrupts().size(), 1u);
  EXPECT_EQ(interrupts()[0] & kRollover, kRollover);
  EXPECT_EQ(reg(kRegUsbSts) & kRollover, 0u);  // withdrawn once the handler returned
  // Bit 13 sets again at 3.072 s. Both of its edges count, which makes one interrupt every 1024
  // frames.
  passAfter(1024ms);
  EXPECT_EQ(interrupts().size(), 2u);
}

TEST_F(EhciRegisters, AnInterruptRaisedWhileItsVectorIsDisabledKeepsItsStatusUntilCleared) {
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync);
  write(kRegUsbIntr, kRollover);
  checkMemoryOnePass();
  // With the vector off the interrupt stays pending in the MSI controller. The status bit has to
  // remain set across passes, because the handler will look at it when it finally runs.
  ASSERT_EQ(msi_->disableInterrupt(nullptr, source_), kIOReturnSuccess);
  passAfter(1024ms);
  EXPECT_TRUE(interrupts().empty());
  EXPECT_EQ(reg(kRegUsbSts) & kRollover, kRollover);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts) & kRollover, kRollover);
  // Enabling delivers the pending interrupt inside this call, and the handler still finds the
  // rollover bit. Only the driver's write below clears it.
  ASSERT_EQ(msi_->enableInterrupt(nullptr, source_), kIOReturnSuccess);
  ASSERT_EQ(interrupts().size(), 1u);
  EXPECT_EQ(interrupts()[0] & kRollover, kRollover);
  write(kRegUsbSts, kRollover);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts), kAsyncOn);
}

TEST_F(EhciRegisters, EndingAPortResetEnablesThePort) {
  write(PORTSC(1), kPower | kConnect);
  checkMemoryOnePass();
  write(PORTSC(1), kPower | kConnect | kPortReset);
  checkMemoryOnePass();
  EXPECT_EQ(reg(PORTSC(1)) & kEnabled, 0u);
  // The value written has no enable bit, so kEnabled can only come from the emulation, on the pass
  // that sees the reset gone.
  write(PORTSC(1), kPower | kConnect);
  checkMemoryOnePass();
  EXPECT_EQ(reg(PORTSC(1)), kPower | kConnect | kEnabled);
  // The enable-change bit never stays.
  setBits(PORTSC(1), kEnableChange);
  checkMemoryOnePass();
  EXPECT_EQ(reg(PORTSC(1)), kPower | kConnect | kEnabled);
}

TEST_F(EhciRegisters, PoweringRootPortOneQueuesTheHubReportAndNoOtherPortDoes) {
  write(PORTSC(0), kPower);
  write(PORTSC(2), kPower);
  checkMemoryOnePass();
  EXPECT_EQ(job_queue_head, nullptr);
  write(PORTSC(1), kPower);
  checkMemoryOnePass();
  // This test starts no job thread, so the queued job stays at the head and can be examined.
  ASSERT_NE(job_queue_head, nullptr);
  EXPECT_EQ(job_queue_head->type, kJobReportHub);
  // The due time is in seconds of uptime. The manual clock has not moved from zero, so it equals
  // the hub's delay of 5 s.
  EXPECT_EQ(job_queue_head->dueSeconds, 5u);
  EXPECT_EQ(job_queue_head->next, nullptr);
  // Power that stays on queues nothing more.
  checkMemoryOnePass();
  EXPECT_EQ(job_queue_head->next, nullptr);
}

TEST_F(EhciRegisters, PowerOffClearsThePortAndFreesItsIndex) {
  // The port begins with its state bits set, so that a bit left behind by the power-off would
  // show.
  write(PORTSC(3), kPower | kConnect | kConnectChange | kEnabled | kPortReset | (1u << 7) | (3u << 10));
  checkMemoryOnePass();
  IOLockLock(gAsyncListLock);
  portUsed[3] = true;
  IOLockUnlock(gAsyncListLock);
  // The same bits without power, plus bit 13. Of all of them only bit 13 may survive the pass,
  // giving 0x2000.
  write(PORTSC(3), kConnect | kConnectChange | kEnabled | kPortReset | (1u << 7) | (3u << 10) | (1u << 13));
  checkMemoryOnePass();
  EXPECT_EQ(reg(PORTSC(3)), 1u << 13);
  EXPECT_FALSE(portUsed[3]);
}

TEST_F(EhciRegisters, AConnectReportRaisesPortChangeAndClearsConnectChangeAfter60Ms) {
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync);
  write(PORTSC(1), kPower);
  checkMemoryOnePass();
  int index = 0;
  // The report sleeps twice on the manual clock, 30 ms before it withdraws port change and 30 ms
  // more before it clears connect change. It needs its own thread while the test moves the time.
  std::thread reporter([&] { index = pciReportUSBPortConnect(); });
  // One waiter means that the report has reached its first sleep, so the interrupt and both
  // registers are settled and can be checked.
  ASSERT_TRUE((*clock_)->waitForTimedWaiters(1));
  ASSERT_EQ(interrupts().size(), 1u);
  EXPECT_EQ(interrupts()[0] & kPortChange, kPortChange);
  EXPECT_EQ(reg(PORTSC(1)), kPower | kConnect | kConnectChange);
  EXPECT_EQ(reg(kRegUsbSts) & kPortChange, kPortChange);
  (*clock_)->advance(29ms);
  checkMemoryOnePass();
  EXPECT_EQ(reg(kRegUsbSts) & kPortChange, kPortChange);
  (*clock_)->advance(1ms);
  // The woken thread clears the bit in its own time, so the test waits on the real clock, with a
  // limit.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while ((reg(kRegUsbSts) & kPortChange) != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_EQ(reg(kRegUsbSts) & kPortChange, 0u);
  // The second sleep has to have begun before time moves on. An earlier advance would not count
  // towards its 30 ms.
  ASSERT_TRUE((*clock_)->waitForTimedWaiters(1));
  (*clock_)->advance(29ms);
  // Connect change is not write-one-to-clear: the driver's write of a one leaves it for the report to clear.
  write(PORTSC(1), kPower | kConnect | kConnectChange);
  checkMemoryOnePass();
  EXPECT_EQ(reg(PORTSC(1)) & kConnectChange, kConnectChange);
  (*clock_)->advance(1ms);
  reporter.join();
  EXPECT_EQ(index, 1);
  EXPECT_EQ(reg(PORTSC(1)), kPower | kConnect);
  EXPECT_TRUE(portUsed[1]);
}

TEST_F(EhciRegisters, AResumeIsSignalledOnlyForAUsedSuspendedPort) {
  constexpr uint32_t kSuspend = 1u << 7;
  constexpr uint32_t kForceResume = 1u << 6;
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync);
  write(PORTSC(2), kPower | kConnect | kEnabled | kSuspend);
  checkMemoryOnePass();
  // Port 2 is suspended but not yet marked as used. Port 3 below is the opposite case, and both
  // conditions must hold for a resume.
  EXPECT_FALSE(pciReportUSBPortResume(2));  // not used
  IOLockLock(gAsyncListLock);
  portUsed[2] = true;
  portUsed[3] = true;
  IOLockUnlock(gAsyncListLock);
  EXPECT_FALSE(pciReportUSBPortResume(3));  // not suspended
  EXPECT_FALSE(pciReportUSBPortResume(-1));
  EXPECT_FALSE(pciReportUSBPortResume(15));
  EXPECT_TRUE(interrupts().empty());
  bool resumed = false;
  std::thread resumer([&] { resumed = pciReportUSBPortResume(2); });
  ASSERT_TRUE((*clock_)->waitForTimedWaiters(1));
  ASSERT_EQ(interrupts().size(), 1u);
  EXPECT_EQ(interrupts()[0] & kPortChange, kPortChange);
  // The report replaces suspend with force resume and leaves the other port bits alone.
  EXPECT_EQ(reg(PORTSC(2)), kPower | kConnect | kEnabled | kForceResume);
  (*clock_)->advance(1ms);
  resumer.join();
  EXPECT_TRUE(resumed);
  // Port change is held for 1 ms and is withdrawn before the call returns.
  EXPECT_EQ(reg(kRegUsbSts) & kPortChange, 0u);
}

TEST_F(EhciRegisters, PassesWithoutAChangeCountAsIdle) {
  for (int i = 0; i < 3; ++i) checkMemoryOnePass();
  EXPECT_EQ(gIdleCnt.load(), 3u);
  // A register write by the driver counts as activity and sets the idle count back to 0. The two
  // frame changes that follow raise it to 2.
  write(kRegUsbIntr, 0x37);
  checkMemoryOnePass();
  EXPECT_EQ(gIdleCnt.load(), 0u);
  // The frame index moving is not activity.
  passAfter(1ms);
  passAfter(1ms);
  EXPECT_EQ(gIdleCnt.load(), 2u);
}

TEST_F(EhciRegisters, WithEveryRootPortIndexUsedAConnectDoesNothing) {
  IOLockLock(gAsyncListLock);
  // Index 0 is left free on purpose: the connect must still fail, as that index is not handed out.
  for (uint32_t i = 1; i < kRootPorts; ++i) portUsed[i] = true;
  IOLockUnlock(gAsyncListLock);
  // Called on the test's own thread with nobody moving the clock, so the refusal has to come
  // before any sleep.
  EXPECT_EQ(pciReportUSBPortConnect(), -1);
  EXPECT_TRUE(interrupts().empty());
  for (uint32_t n = 0; n < kRootPorts; ++n) EXPECT_EQ(reg(PORTSC(n)), 0u);
}

TEST_F(EhciRegisters, TheHubConnectsOnRootPortIndexOneFiveSecondsAfterPowerOn) {
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  write(kRegUsbCmd, 0x00080000 | kRun | kAsync);
  write(PORTSC(1), kPower);
  checkMemoryOnePass();
  // The job thread must be waiting for the due time before the clock jumps. The jump stops 10 ms
  // short of the 5 s, and 1 ms steps then cover the rest.
  ASSERT_TRUE((*clock_)->waitForTimedWaiters(1));
  (*clock_)->advance(4990ms);
  EXPECT_EQ(reg(PORTSC(1)) & kConnect, 0u);
  ASSERT_TRUE(advanceUntil([&] { return (reg(PORTSC(1)) & kConnect) != 0; }, 1ms));
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  EXPECT_GE(now, 5000ull * kMillisecondScale);
  ASSERT_TRUE(advanceUntil(
      [&] {
        IOLockLock(gAsyncListLock);
        // The index is set under the lock by the job thread, while connect change takes another 60
        // ms to clear. Both are awaited so that the port is checked in its final state.
        const bool reported = virtualHubPortIndex == 1;
        IOLockUnlock(gAsyncListLock);
        return reported && (reg(PORTSC(1)) & kConnectChange) == 0;
      },
      1ms));
  EXPECT_EQ(reg(PORTSC(1)), kPower | kConnect);
  ASSERT_FALSE(interrupts().empty());
  EXPECT_EQ(interrupts().back() & kPortChange, kPortChange);
}

}  // namespace
