// The controller's life cycle in the test process: the load refused on a too-new kernel, start's register
// block and published functions, the MSI controller handed out by callPlatformFunction, the sleep
// handler, and the EHCI host-driver stand-in bringing the controller up against the real poller and job
// thread on the manual clock (the poller and the driver share the register block through relaxed atomics).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kext/controller.h"
#include "kext/ehci_registers.h"
#include "kext/kext_globals.h"
#include "kext/msi_controller.h"
#include "kext/pci_config_space.h"
#include "platform/ehci/ehci_host_driver.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/io_power.h"
#include "platform/sysroot/scoped_sysroot.h"

namespace {

using namespace std::chrono_literals;

// Moves the manual clock on in 1 ms steps whenever a thread waits on it, until it goes. After each step it
// waits (briefly) for a woken thread to leave its wait, so the clock never runs ahead of the threads.
class Ticker {
 public:
  // The thread starts in the initializer list and runs run() at once, so clock_ and stop_ have to
  // be ready by then. Members are built in declaration order, which is why thread_ is declared
  // last.
  explicit Ticker(iokit::ManualClock& clock) : clock_(clock), thread_([this] { run(); }) {}
  // Joining here means the clock is not touched after the destructor returns. The owner must
  // therefore destroy the Ticker before the clock it refers to.
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_.load()) {
      // The 5 ms timeout is what lets the loop look at stop_ again when no thread waits on the
      // clock. Without it the join in the destructor could block for good.
      if (!clock_.waitForTimedWaiters(1, 5ms)) continue;
      const size_t before = clock_.timedWaiters();
      clock_.advance(1ms);
      // The limit runs on the real clock. A woken thread may start its next wait before the count
      // is read here, so the count need not be seen to drop, and the loop must then go on by
      // itself.
      const auto limit = std::chrono::steady_clock::now() + 5ms;
      while (clock_.timedWaiters() >= before && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    }
  }
  iokit::ManualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls on the real clock, sleeping 1 ms between tries. The condition is tested before the
// deadline, so one that already holds succeeds even with a limit of zero.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test gets a fresh controller, platform and provider. The two flags record how far a test
// brought the controller, so that TearDown undoes just those steps.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_ = std::make_unique<tethra::sysroot::ScopedSysroot>();
    iokit::setIOLogToStderr(false);
    log_ = std::make_unique<iokit::IOLogCapture>();
    clock_ = std::make_unique<iokit::ScopedManualClock>();
    ticker_ = std::make_unique<Ticker>(**clock_);
    // Set before a test calls init, which refuses a major version of 21. Tests that want the
    // refusal overwrite it first.
    version_major = 20;
    platform_->registerService();
    provider_->registerService();
  }

  void TearDown() override {
    // Stop comes before detach, and detach before the release. The ticker still runs at this
    // point, so a thread that waits on the manual clock during stop keeps getting time.
    if (started_) controller_->stop(provider_);
    if (attached_) controller_->detach(provider_);
    controller_->release();
    provider_->release();
    platform_->release();
    // The ticker holds a reference to the manual clock and has to be joined before clock_ is
    // destroyed.
    ticker_.reset();
    clock_.reset();
    log_.reset();
    iokit::setIOLogToStderr(true);
    sysroot_.reset();
    resetFakePCIConfigSpaces();
  }

  void load() {
    ASSERT_TRUE(controller_->init());
    controller_->attach(provider_);
    attached_ = true;
  }

  // started_ is set only after start has succeeded. A test that calls stop itself has to clear it,
  // or TearDown would stop the controller a second time.
  void loadAndStart() {
    load();
    ASSERT_TRUE(controller_->start(provider_));
    started_ = true;
  }

  // Returns the first nub of that name, or null if there is none. No reference is taken, so the
  // caller must not release the result.
  IOPCIDevice* nubNamed(const char* name) {
    for (IOPCIDevice* nub : controller_->nubs()) {
      if (std::strcmp(nub->getName(), name) == 0) return nub;
    }
    return nullptr;
  }

  std::unique_ptr<tethra::sysroot::ScopedSysroot> sysroot_;
  std::unique_ptr<iokit::IOLogCapture> log_;
  std::unique_ptr<iokit::ScopedManualClock> clock_;
  std::unique_ptr<Ticker> ticker_;
  IOService* platform_ = new IOService("IOPlatformExpertDevice");
  IOService* provider_ = new IOService("IOResources");
  ov_uds_tethra_controller* controller_ = new ov_uds_tethra_controller;
  bool attached_ = false;
  bool started_ = false;
};

// Since load() is not used, attached_ stays false and TearDown goes straight to releasing the
// controller.
TEST_F(Controller, AKernelOfMajorVersion21IsRefused) {
  version_major = 21;
  EXPECT_FALSE(controller_->init());
  EXPECT_EQ(kext_init_fail, 1u);
  EXPECT_TRUE(log_->contains("Tethra:Failed to load driver because OSX version_major:21 too high."));
}

TEST_F(Controller, StartWritesTheRegisterBlockAndPlacesBar0OnIt) {
  loadAndStart();
  ASSERT_NE(fakeUsbMemory, nullptr);
  // This byte is the length of the capability registers, so the operational registers begin at
  // 0x14: the command register is at 0x14 and the status register at 0x18. The 0x1000 expected
  // there is the halted bit.
  EXPECT_EQ(iokit::ioRead8At(fakeUsbMemory, 0), 0x14);
  EXPECT_EQ(iokit::ioRead16At(fakeUsbMemory, 2), 0x0100);
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, 4), 0x12u);
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, 8), 0x80u);
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, 0x14), 0x00080000u);
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, 0x18), 0x00001000u);
  // BAR0 is a 32-bit register here. An address under 4 GiB loses nothing in the cast below, and
  // the configuration space can hold it whole.
  EXPECT_LT(fakeUsbMemoryPhy, 0x100000000ull);
  EXPECT_EQ(fakeUsbMemoryPhy % 4096, 0u);
  EXPECT_EQ(iokit::physicalToVirtual(fakeUsbMemoryPhy, 4096), fakeUsbMemory);
  EXPECT_EQ(fakeConfigRead32(IOPCIAddressSpace::make(0, 1, 0), 0x10),
            static_cast<uint32_t>(fakeUsbMemoryPhy));
  EXPECT_EQ(controller_->ioDeviceMemory()->getLength(), 0x10000u);
  EXPECT_EQ(controller_->getParentEntry(kIODeviceTreePlane), platform_);
  EXPECT_EQ(controller_->powerStateCount(), 4u);
}

TEST_F(Controller, StartPublishesTheBridgeAndTheEhciFunctionWithMsi) {
  loadAndStart();
  ASSERT_EQ(controller_->nubs().size(), 2u);
  IOPCIDevice* bridge = nubNamed("pcif1c5,3");
  IOPCIDevice* ehciNub = nubNamed("pcif1c5,4");
  ASSERT_NE(bridge, nullptr);
  ASSERT_NE(ehciNub, nullptr);
  EXPECT_EQ(std::get<uint64_t>(*ehciNub->getProperty("class-code")), 0x0C0320u);
  EXPECT_EQ(std::get<std::string>(*ehciNub->getProperty("compatible")), "pcif1c5,4 pciclass,0c0320");
  // With the capability at 0x40, the message address lies four bytes further on, at 0x44, which is
  // read below. The bridge has no capability and reports 0.
  EXPECT_EQ(ehciNub->msiCapabilityOffset, 0x40);
  EXPECT_EQ(bridge->msiCapabilityOffset, 0);
  EXPECT_EQ(ehciNub->getInterruptController(), gIOPCIMessagedInterruptController);
  EXPECT_EQ(ehciNub->configRead32(0x44), 0xFEE00000u);
  // The sizing left BAR0 on the register block.
  EXPECT_EQ(ehciNub->configRead32(0x10), static_cast<uint32_t>(fakeUsbMemoryPhy));
  IOPCIDevice* found = ehci::EhciHostDriver::findController();
  EXPECT_EQ(found, ehciNub);
  // findController hands out a reference that the caller has to give back.
  if (found != nullptr) found->release();

  IOInterruptController* msi = nullptr;
  // The call fills in msi and still returns kIOReturnUnsupported, so a caller has to judge by the
  // pointer and not by the return code.
  EXPECT_EQ(controller_->callPlatformFunction("GetMessagedInterruptController", false, nullptr, &msi, nullptr,
                                              nullptr),
            kIOReturnUnsupported);
  EXPECT_EQ(msi, gIOPCIMessagedInterruptController);
  EXPECT_EQ(controller_->getBridgeSpace().bits, 0x00031100u);
}

TEST_F(Controller, PowerStatesFollowTheDomainFlags) {
  const struct {
    IOPMPowerFlags flags;
    // The mixed values fix the precedence: 0x402 gives 2 because 0x2 wins over 0x400, and 0x1400
    // gives 1 because 0x400 wins over 0x1000. Flags with none of the three bits, such as 0x8000,
    // give state 0.
    unsigned long state;
  } cases[] = {{0x2, 2}, {0x402, 2}, {0x400, 1}, {0x1400, 1}, {0x1000, 3}, {0x0, 0}, {0x8000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(controller_->maxCapabilityForDomainState(c.flags), c.state) << std::hex << c.flags;
    EXPECT_EQ(controller_->initialPowerStateForDomainState(c.flags), c.state);
    EXPECT_EQ(controller_->powerStateForDomainState(c.flags), c.state);
  }
}

// Only init and attach have run here, so the handler has to answer before start is ever called.
TEST_F(Controller, TheSleepHandlerAcknowledgesEveryMessage) {
  load();
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemWillSleep));
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemHasPoweredOn));
}

// The controller is merely constructed, without init or start, and most arguments are null. These
// answers must not depend on any state or on what they are passed.
TEST_F(Controller, TheBridgesSmallOperationsAnswerTheirFixedValues) {
  EXPECT_EQ(controller_->firstBusNum(), 0);
  EXPECT_EQ(controller_->lastBusNum(), 255);
  EXPECT_TRUE(controller_->isDTNub(nullptr));
  EXPECT_EQ(controller_->getNubAddressing(nullptr), kIOReturnError);
  EXPECT_EQ(controller_->constructProperties({}), nullptr);
  EXPECT_EQ(controller_->checkLink(), 0u);
  EXPECT_EQ(controller_->createAGPSpace(nullptr, 0, nullptr, nullptr), kIOReturnUnsupported);
  EXPECT_EQ(controller_->destroyAGPSpace(nullptr), kIOReturnUnsupported);
  EXPECT_EQ(controller_->commitAGPMemory(nullptr, nullptr, 0, 0), kIOReturnUnsupported);
  EXPECT_EQ(controller_->releaseAGPMemory(nullptr, nullptr, 0, 0), kIOReturnUnsupported);
  EXPECT_EQ(controller_->resetAGPDevice(nullptr), kIOReturnUnsupported);
  EXPECT_EQ(controller_->getAGPSpace(nullptr, nullptr, nullptr), kIOReturnUnsupported);
  EXPECT_EQ(controller_->getAGPRangeAllocator(nullptr), nullptr);
  EXPECT_EQ(controller_->getAGPStatus(nullptr), 0u);
  EXPECT_TRUE(controller_->configure(nullptr));
}

TEST_F(Controller, AfterStopThePollerNoLongerReacts) {
  loadAndStart();
  // The pointer is copied before stop so that the same block can be looked at afterwards.
  uint8_t* block = fakeUsbMemory;
  controller_->stop(provider_);
  started_ = false;
  // A running poller would answer the run bit by clearing 0x1000 in the status register at 0x18.
  iokit::ioWrite32At(block, 0x14, 0x00080001);  // run
  (**clock_).advance(100ms);
  EXPECT_EQ(iokit::ioRead32At(block, 0x18), 0x00001000u);  // still halted: nobody polls
  EXPECT_TRUE(controller_->nubs().empty());
  EXPECT_EQ(ehci::EhciHostDriver::findController(), nullptr);
}

TEST_F(Controller, FailedAllocationsInStartFailIt) {
  load();
  iokit::ScopedAllocationFailure failure(0);
  EXPECT_FALSE(controller_->start(provider_));
  // The failure object is local and is gone by the time TearDown calls stop.
  started_ = true;  // stop undoes what a failed start made
}

TEST_F(Controller, TheEhciHostDriverBringsTheControllerUpAndSeesTheHubOnPort1) {
  loadAndStart();
  IOPCIDevice* nub = ehci::EhciHostDriver::findController();
  ASSERT_NE(nub, nullptr);
  std::vector<std::string> notes;
  std::mutex notesLock;
  // The callback may run on the bring-up thread while the test thread reads the notes, hence the
  // lock. The vector and the mutex are declared before the driver, so they outlive it.
  ehci::EhciHostDriver driver([&](const std::string& line) {
    std::lock_guard lock(notesLock);
    notes.push_back(line);
  });
  // -2 means no result yet and -3 that start failed. Any other value is what
  // waitForConnectAndReset returned.
  std::atomic<int> port{-2};
  // Bring-up blocks on the manual clock, so it gets its own thread and the test thread can put a
  // real-time limit on it.
  std::thread bringUp([&] {
    if (driver.start(nub) != kIOReturnSuccess) {
      port = -3;
      return;
    }
    port = driver.waitForConnectAndReset(20000);
  });
  ASSERT_TRUE(eventually([&] { return port.load() != -2; }));
  bringUp.join();
  {
    std::lock_guard lock(notesLock);
    EXPECT_EQ(port.load(), 1) << ::testing::PrintToString(notes);
  }
  EXPECT_GE(driver.interruptCount(), 1u);
  EXPECT_NE(driver.statusSeen() & 0x04, 0u);                      // the hub's port change reached the handler
  // Offsets here count from the operational base at 0x14. The port registers start at 0x44 and are
  // four bytes apart, so port 1 is the second one, counted from zero.
  EXPECT_EQ(driver.readOperational(0x44 + 4) & 0x1005, 0x1005u);  // powered, connected, enabled
  EXPECT_EQ(driver.readOperational(0x04) & 0x1000, 0u);           // running
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  EXPECT_GE(now, 5000ull * kMillisecondScale);  // the hub waits 5 s after the port's power
  {
    std::lock_guard lock(notesLock);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "ehci: port 1 reset and enabled");
  }
  // The driver goes first because it works through the nub, whose reference is given back last.
  driver.stop();
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, 0x18) & 0x1000, 0x1000u);  // halted again
  nub->release();
}

}  // namespace
