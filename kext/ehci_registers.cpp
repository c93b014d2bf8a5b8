#include "kext/ehci_registers.h"

#include <atomic>
#include <cstring>

#include "kext/debug_log.h"
#include "kext/msi_controller.h"
#include "kext/schedule_walker.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/clock.h"

uint8_t* fakeUsbMemory = nullptr;
uint64_t fakeUsbMemoryPhy = 0;
IOLock* gAsyncListLock = nullptr;
uint8_t snapshot[kRegisterBlockSize];
std::atomic<uint32_t> gIdleCnt{0};
uint32_t ClearAsyncDoorbellCounter = 0;
bool portUsed[kRootPorts] = {};
int gIntSource = -1;
uint32_t oldHighBits = 0;

namespace {

constexpr uint32_t kCmdRunStop = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdPeriodicEnable = 1u << 4;
constexpr uint32_t kCmdAsyncEnable = 1u << 5;
constexpr uint32_t kCmdAsyncDoorbell = 1u << 6;
constexpr uint32_t kStsPortChange = 1u << 2;
constexpr uint32_t kStsRollover = 1u << 3;
constexpr uint32_t kStsAsyncAdvance = 1u << 5;
constexpr uint32_t kStsWriteClear = 0x3F;
constexpr uint32_t kStsHalted = 1u << 12;
constexpr uint32_t kStsPeriodicOn = 1u << 14;
constexpr uint32_t kStsAsyncOn = 1u << 15;
constexpr uint32_t kPortConnect = 1u << 0;
constexpr uint32_t kPortConnectChange = 1u << 1;
constexpr uint32_t kPortEnabled = 1u << 2;
constexpr uint32_t kPortEnableChange = 1u << 3;
constexpr uint32_t kPortForceResume = 1u << 6;
constexpr uint32_t kPortSuspend = 1u << 7;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPortPower = 1u << 12;
constexpr uint32_t kHcsPortPowerControl = 1u << 4;
constexpr uint32_t kIdlePasses = 5000;
// After a completion (or any register activity) the poller walks the asynchronous ring at every step of
// its frame wait, for this many frames: the host driver queues a bulk stream's next transfer as soon as
// it hears of the last one, and a controller fetches it at once instead of at the next frame.
constexpr uint32_t kBusyPasses = 8;
constexpr uint32_t kHubReportDelayMs = 5000;

std::atomic<bool> stopRequested{false};

// Raises the interrupt of the EHCI function. Under gAsyncListLock. Answers whether the interrupt stays
// pending (its vector is disabled).
bool raise() {
  ov_IOPCIMessagedInterruptController* controller = gIOPCIMessagedInterruptController;
  if (controller == nullptr) return false;
  return controller->handleInterrupt(nullptr, nullptr, gIntSource) == kIOReturnNotReady;
}

void resolveUsbstsWrite(int line) {
  const uint32_t block = blockRead(kRegUsbSts);
  uint32_t kept = snapshotRead(kRegUsbSts);
  const uint32_t cleared = block & kStsWriteClear;
  if (cleared != 0) {
    kept &= ~cleared;
    printd("Clear Write-clear bits:%08X\n", cleared);
    if ((cleared & kStsAsyncAdvance) != 0) ClearAsyncDoorbellCounter = 0;
  }
  printd("USBSTS: %08X=>%08X changedBits:%08X, restore it L:%d\n", block, kept, block ^ kept, line);
  snapshotWrite(kRegUsbSts, kept);
  blockWrite(kRegUsbSts, kept);
}

void setStatus(uint32_t set, uint32_t clear) {
  const uint32_t value = (snapshotRead(kRegUsbSts) | set) & ~clear;
  snapshotWrite(kRegUsbSts, value);
  blockWrite(kRegUsbSts, value);
}

// Puts the reaction's value into the block unless the driver wrote the register again meanwhile: its newer
// write stays and the next pass compares it with what was accepted here.
void acceptInBlock(uint32_t offset, uint32_t seen, uint32_t value) {
  if (seen != value) iokit::ioCompareExchange32(fakeUsbMemory + offset, seen, value);
}

// Answers the value accepted into the snapshot.
uint32_t usbcmdChanged(uint32_t oldValue, uint32_t value) {
  printd("USBCMD: %08X=>%08X changedBits:%08X\n", oldValue, value, oldValue ^ value);
  const uint32_t seen = value;
  if ((value & kCmdReset) != 0) {
    value &= ~kCmdReset;
    acceptInBlock(kRegUsbCmd, seen, value);
    printd("    clear HCreset\n");
    virtualHubReset();
    for (uint32_t n = 0; n < kRootPorts; ++n) blockWrite(PORTSC(n), 0);
  }
  const uint32_t changed = oldValue ^ value;
  if ((changed & kCmdRunStop) != 0) {
    if ((value & kCmdRunStop) != 0) {
      setStatus(0, kStsHalted);
      printd("    clear Halt\n");
    } else {
      setStatus(kStsHalted, 0);
      printd("    set   Halt\n");
    }
  }
  if ((changed & kCmdAsyncEnable) != 0) {
    if ((value & kCmdAsyncEnable) != 0) {
      setStatus(kStsAsyncOn, 0);
      printd("    set   AsyncSchedule On\n");
    } else {
      setStatus(0, kStsAsyncOn | kStsAsyncAdvance);
      printd("    set   AsyncSchedule Off\n");
    }
  }
  if ((changed & kCmdPeriodicEnable) != 0) {
    if ((value & kCmdPeriodicEnable) != 0) {
      setStatus(kStsPeriodicOn, 0);
      printd("    set   PeriodiSchedulec On\n");
    } else {
      setStatus(0, kStsPeriodicOn);
      printd("    set   PeriodiSchedulec Off\n");
    }
  }
  if ((changed & kCmdAsyncDoorbell) != 0 && (value & kCmdAsyncDoorbell) != 0) {
    value &= ~kCmdAsyncDoorbell;
    acceptInBlock(kRegUsbCmd, seen & ~kCmdReset, value);
    setStatus(kStsAsyncAdvance, 0);
    DO_INTERRUPT(kStsAsyncAdvance);
    printd("Found kEHCICMDAsyncDoorbell\n");
    ClearAsyncDoorbellCounter = 5;
  }
  return value;
}

uint32_t portscChanged(uint32_t n, uint32_t oldValue, uint32_t value) {
  const uint32_t changed = oldValue ^ value;
  printd("PortSC-%d: %08X=>%08X changedBits:%08X\n", static_cast<int>(n), oldValue, value, changed);
  if ((changed & kPortReset) != 0 && (value & kPortReset) == 0) {
    value |= kPortEnabled;
    printd("PortSC-%d:     enable port =>%08X \n", static_cast<int>(n), value);
  }
  if ((changed & kPortEnableChange) != 0) {
    value &= ~kPortEnableChange;
    printd("PortSC-%d:     clear kEHCIPortSC_EnableChange port =>%08X \n", static_cast<int>(n), value);
  }
  if ((changed & kPortPower) != 0 && (value & kPortPower) != 0) {
    if (n == 1) {
      if (!queueVirtualHubJob(kJobReportHub, kHubReportDelayMs)) {
        printd("%s %d malloc job error", "checkMemorythread", 5051);
      }
    }
    printd("PortSC-%d:     power on, report v-hub port =>%08X \n", static_cast<int>(n), value);
  }
  if ((changed & kPortPower) != 0 && (value & kPortPower) == 0) {
    if ((blockRead(0x04) & kHcsPortPowerControl) != 0) {
      value &= 0xFFFFF230;
      portUsed[n] = false;
      virtualHubAddr = 0;
      printd("PortSC-%d:     power off, clear enable & connect, port =>%08X \n", static_cast<int>(n), value);
    } else {
      value |= kPortPower;
      printd("PortSC-%d:     power off (but not support) re-enable it port =>%08X \n", static_cast<int>(n),
             value);
    }
  }
  return value;
}

// Steps 1 to 5 of a pass.
void comparePass() {
  IOLockLock(gAsyncListLock);
  bool active = false;
  for (uint32_t offset = 0; offset <= kComparedEnd; offset += 4) {
    const uint32_t oldValue = snapshotRead(offset);
    uint32_t value = blockRead(offset);
    if (value == oldValue) continue;
    active = offset != kRegFrIndex;
    if (offset == kRegUsbCmd) {
      value = usbcmdChanged(oldValue, value);
    } else if (offset == kRegUsbSts) {
      resolveUsbstsWrite(__LINE__);
      continue;
    } else if (offset == kRegUsbIntr) {
      printd("USBINTR: %08X=>%08X \n", oldValue, value);
    } else if (offset == kRegPeriodicListBase) {
      printd("PeriodicListBase: %08X=>%08X \n", oldValue, value);
    } else if (offset == kRegAsyncListAddr) {
      printd("AsyncListAddr: %08X=>%08X \n", oldValue, value);
    } else if (offset == kRegConfigFlag) {
      printd("ConfigFlag: %08X=>%08X \n", oldValue, value);
    } else if (offset >= kRegPortSc0) {
      const uint32_t seen = value;
      value = portscChanged((offset - kRegPortSc0) / 4, oldValue, value);
      acceptInBlock(offset, seen, value);
    } else if (offset != kRegFrIndex) {
      printd("off:%04X: %02X %02X %02X %02X\n", offset, value & 0xFF, (value >> 8) & 0xFF,
             (value >> 16) & 0xFF, value >> 24);
    }
    snapshotWrite(offset, value);
  }
  gIdleCnt = active ? 0 : gIdleCnt.load() + 1;
  const uint32_t command = blockRead(kRegUsbCmd);
  const uint32_t asyncList = blockRead(kRegAsyncListAddr);
  const uint32_t periodicList = blockRead(kRegPeriodicListBase);
  if (asyncList != 0 && (command & kCmdAsyncEnable) != 0) ProcessQueueHead(asyncList, 0, 0);
  if (periodicList != 0 && (command & kCmdPeriodicEnable) != 0) ProcessPeriodicList(periodicList);
  if (blockRead(kRegUsbSts) != snapshotRead(kRegUsbSts)) resolveUsbstsWrite(5133);
  IOLockUnlock(gAsyncListLock);
}

// Step 7: the end of a frame.
void frameEnd() {
  IOLockLock(gAsyncListLock);
  if (ClearAsyncDoorbellCounter >= 1) {
    --ClearAsyncDoorbellCounter;
    if (ClearAsyncDoorbellCounter == 0 && (blockRead(kRegUsbSts) & kStsAsyncAdvance) != 0) {
      printd("Auto-Clear AsyncAdvance bit\n");
      setStatus(0, kStsAsyncAdvance);
    }
  }
  IOLockUnlock(gAsyncListLock);
}

}  // namespace

uint32_t snapshotRead(uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, snapshot + (offset & ~3u), sizeof value);
  return value;
}

void snapshotWrite(uint32_t offset, uint32_t value) {
  std::memcpy(snapshot + (offset & ~3u), &value, sizeof value);
}

void resetRegisterEmulation() {
  std::memset(snapshot, 0, sizeof snapshot);
  gIdleCnt = 0;
  ClearAsyncDoorbellCounter = 0;
  for (bool& used : portUsed) used = false;
  oldHighBits = 0;
  gIntSource = -1;
  virtualHubReset();
  resetScheduleWalker();
}

void writeInitialRegisters() {
  blockWrite(0x00, 0x01000000u | kCapLength);  // CAPLENGTH 0x14, HCIVERSION 0x0100
  blockWrite(0x04, 0x12);
  blockWrite(0x08, 0x80);
  blockWrite(kRegUsbCmd, 0x00080000);
  blockWrite(kRegUsbSts, kStsHalted);
}

void resolvePendingUsbstsWrite(int line) {
  if (blockRead(kRegUsbSts) != snapshotRead(kRegUsbSts)) resolveUsbstsWrite(line);
}

void DO_INTERRUPT(uint32_t bits) {
  resolvePendingUsbstsWrite(250);
  blockWrite(kRegUsbSts, blockRead(kRegUsbSts) | bits);
  // A disabled vector leaves the interrupt pending: the bits stay (latched like the async-advance bit)
  // until the driver clears them, so the handler that enableVector runs later still finds them.
  if (raise()) snapshotWrite(kRegUsbSts, snapshotRead(kRegUsbSts) | bits);
  blockWrite(kRegUsbSts, snapshotRead(kRegUsbSts));
}

int UpdateFrameNumber() {
  const uint32_t before = iokit::ioRead32At(fakeUsbMemory, kRegFrIndex) >> 3;
  clock_sec_t seconds = 0;
  clock_nsec_t nanoseconds = 0;
  clock_get_system_nanotime(&seconds, &nanoseconds);
  const uint32_t microframes = static_cast<uint32_t>(seconds) * 8000u + nanoseconds / 125000u;
  const uint32_t frindex = microframes & 0x3FFF;
  iokit::ioWrite32At(fakeUsbMemory, kRegFrIndex, frindex);
  const uint32_t highBit = (microframes >> 13) & 1u;
  if (highBit != oldHighBits) {
    oldHighBits = highBit;
    IOLockLock(gAsyncListLock);
    if ((blockRead(kRegUsbIntr) & kStsRollover) != 0) DO_INTERRUPT(kStsRollover);
    IOLockUnlock(gAsyncListLock);
  }
  return (frindex >> 3) != before ? 1 : 0;
}

int pciReportUSBPortConnect() {
  IOLockLock(gAsyncListLock);
  int index = -1;
  for (int i = 1; i < static_cast<int>(kRootPorts); ++i) {
    if (!portUsed[i]) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    printd("%s all port used! do nothing...\n", "pciReportUSBPortConnect");
    IOLockUnlock(gAsyncListLock);
    return -1;
  }
  portUsed[index] = true;
  printd("%s use portIndex %d \n", "pciReportUSBPortConnect", index);
  const uint32_t port = PORTSC(static_cast<uint32_t>(index));
  // The port's bits change in place (block and snapshot alike): a copy of the whole register into the
  // snapshot would swallow a write the driver made since the last comparison, such as the end of a reset.
  blockWrite(kRegUsbSts, blockRead(kRegUsbSts) | kStsPortChange);
  iokit::ioOr32(fakeUsbMemory + port, kPortConnect | kPortConnectChange);
  snapshotWrite(port, snapshotRead(port) | kPortConnect | kPortConnectChange);
  snapshotWrite(kRegUsbSts, blockRead(kRegUsbSts));
  raise();
  blockWrite(kRegUsbSts, snapshotRead(kRegUsbSts));
  IOLockUnlock(gAsyncListLock);

  IOSleep(30);
  IOLockLock(gAsyncListLock);
  setStatus(0, kStsPortChange);
  IOLockUnlock(gAsyncListLock);

  IOSleep(30);
  IOLockLock(gAsyncListLock);
  iokit::ioAnd32(fakeUsbMemory + port, ~kPortConnectChange);
  snapshotWrite(port, snapshotRead(port) & ~kPortConnectChange);
  IOLockUnlock(gAsyncListLock);
  return index;
}

bool pciReportUSBPortResume(int portIndex) {
  if (portIndex < 0 || portIndex >= static_cast<int>(kRootPorts)) return false;
  IOLockLock(gAsyncListLock);
  const uint32_t port = PORTSC(static_cast<uint32_t>(portIndex));
  if (!portUsed[portIndex]) {
    printd("%s port NOT used! do nothing...\n", "pciReportUSBPortResume");
    IOLockUnlock(gAsyncListLock);
    return false;
  }
  if ((blockRead(port) & kPortSuspend) == 0) {
    printd("%s port NOT suspend! do nothing...\n", "pciReportUSBPortResume");
    IOLockUnlock(gAsyncListLock);
    return false;
  }
  printd("resume suspended port:%d\n", portIndex);
  blockWrite(port, (blockRead(port) & ~(kPortForceResume | kPortSuspend)) | kPortForceResume);
  blockWrite(kRegUsbSts, blockRead(kRegUsbSts) | kStsPortChange);
  snapshotWrite(kRegUsbSts, blockRead(kRegUsbSts));
  raise();
  blockWrite(kRegUsbSts, snapshotRead(kRegUsbSts));
  snapshotWrite(port, blockRead(port));
  IOLockUnlock(gAsyncListLock);
  IOSleep(1);
  IOLockLock(gAsyncListLock);
  setStatus(0, kStsPortChange);
  IOLockUnlock(gAsyncListLock);
  return true;
}

void checkMemoryStep(int line) {
  IOLockLock(gAsyncListLock);
  if (gIdleCnt.load() < kBusyPasses) {
    const uint32_t asyncList = blockRead(kRegAsyncListAddr);
    if (asyncList != 0 && (blockRead(kRegUsbCmd) & kCmdAsyncEnable) != 0) ProcessQueueHead(asyncList, 0, 0);
  }
  if (blockRead(kRegUsbSts) != snapshotRead(kRegUsbSts)) resolveUsbstsWrite(line);
  IOLockUnlock(gAsyncListLock);
}

bool checkMemoryOnePass() {
  comparePass();
  if (UpdateFrameNumber() != 0) {
    frameEnd();
    return true;
  }
  checkMemoryStep(5186);
  return false;
}

void checkMemoryTakeSnapshot() {
  IOLockLock(gAsyncListLock);
  for (uint32_t offset = 0; offset < kRegisterBlockSize; offset += 4)
    snapshotWrite(offset, blockRead(offset));
  IOLockUnlock(gAsyncListLock);
}

namespace {

// The pacing reads what completions (gIdleCnt) and the hub's reports (totalReportedDevice) write from
// other threads under gAsyncListLock: both are atomics, so the poller need not take the lock each step.
bool idleWithoutDevices() {
  return totalReportedDevice.load() == 0 && gIdleCnt.load() > kIdlePasses;
}

bool noDeviceShown() {
  return totalReportedDevice.load() == 0;
}

// A wait that is already over. The host driver orders what it wrote into guest memory before the
// controller's next look with its barrier, which meets the poller's waits; a pass that follows the last
// one without a wait (the frame turned during a long pass) takes this one instead.
void orderPoint() {
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  clock_delay_until(now);
}

}  // namespace

void checkMemorythread(void*, int) {
  checkMemoryTakeSnapshot();
  while (!stopRequested.load()) {
    orderPoint();
    comparePass();
    while (!stopRequested.load()) {
      if (UpdateFrameNumber() != 0) break;
      if (idleWithoutDevices()) {
        for (int step = 0; step < 1000 && noDeviceShown() && !stopRequested.load(); ++step) IOSleep(1);
      } else {
        AbsoluteTime deadline = 0;
        clock_interval_to_deadline(125, kMicrosecondScale, &deadline);
        clock_delay_until(deadline);
      }
      checkMemoryStep(5186);
    }
    frameEnd();
  }
}

void requestCheckMemoryStop() {
  stopRequested = true;
}
void resetCheckMemoryStop() {
  stopRequested = false;
}
