// The extension's MSI controller: software delivery on the raising thread, pending interrupts delivered
// on enable, unknown vectors ignored, and MSI switched on and off in the nub's configuration space.
#include <gtest/gtest.h>

#include <atomic>

#include "kext/msi_controller.h"
#include "kext/pci_config_space.h"
#include "platform/iokit/io_log.h"

namespace {

// A bridge with just the emulated configuration spaces behind it.
class TableBridge : public IOPCIBridge {
 public:
  // There is no memory window behind this bridge; the tests need nothing but configuration
  // accesses.
  IODeviceMemory* ioDeviceMemory() override { return nullptr; }
  UInt32 configRead32(IOPCIAddressSpace space, UInt8 offset) override {
    return fakeConfigRead32(space, offset);
  }
  void configWrite32(IOPCIAddressSpace space, UInt8 offset, UInt32 data) override {
    fakeConfigWrite32(space, offset, data);
  }
  UInt16 configRead16(IOPCIAddressSpace space, UInt8 offset) override {
    return fakeConfigRead16(space, offset);
  }
  void configWrite16(IOPCIAddressSpace space, UInt8 offset, UInt16 data) override {
    fakeConfigWrite16(space, offset, data);
  }
  UInt8 configRead8(IOPCIAddressSpace space, UInt8 offset) override { return fakeConfigRead8(space, offset); }
  void configWrite8(IOPCIAddressSpace space, UInt8 offset, UInt8 data) override {
    fakeConfigWrite8(space, offset, data);
  }
  IOPCIAddressSpace getBridgeSpace() override { return {kFakeBridgeSpace}; }
};

// The nub's configuration accesses go through the bridge into the shared fake spaces. These are
// global, so they are reset both before and after each test.
class Msi : public ::testing::Test {
 protected:
  void SetUp() override {
    iokit::setIOLogToStderr(false);
    resetFakePCIConfigSpaces();
    // init takes the first vector from this property, so it has to be set beforehand. With 0x70
    // and 64 vectors the range is 0x70 to 0xAF.
    platform_->setProperty("Base Vector Number", uint64_t{0x70});
    ASSERT_TRUE(msi_->init(kMsiVectorCount, platform_));
    nub_->setParentBridge(bridge_, IOPCIAddressSpace::make(0, 1, 0));
  }
  void TearDown() override {
    // The nub refers to its parent bridge and is released before it.
    nub_->release();
    bridge_->release();
    msi_->release();
    platform_->release();
    resetFakePCIConfigSpaces();
    iokit::setIOLogToStderr(true);
  }

  // The target is the test's own counter. It is atomic because a handler runs on whichever thread
  // raises the interrupt.
  static void count(void* target, void*, IOService*, int) { ++*static_cast<std::atomic<int>*>(target); }

  IOService* platform_ = new IOService("IOPlatformExpertDevice");
  ov_IOPCIMessagedInterruptController* msi_ = new ov_IOPCIMessagedInterruptController;
  TableBridge* bridge_ = new TableBridge;
  IOPCIDevice* nub_ = new IOPCIDevice;
  std::atomic<int> calls_{0};
};

TEST_F(Msi, HasSixtyFourVectorsAfterThePlatformsBase) {
  EXPECT_EQ(msi_->baseVector(), 0x70);
  EXPECT_EQ(msi_->vectorCount(), 64u);
  EXPECT_EQ(std::get<uint64_t>(*msi_->getProperty("Vector Count")), 64u);
}

TEST_F(Msi, AnEnabledVectorDeliversAtOnceOnTheRaisingThread) {
  ASSERT_EQ(msi_->registerInterrupt(nullptr, 0x75, &calls_, count, nullptr), kIOReturnSuccess);
  ASSERT_EQ(msi_->enableInterrupt(nullptr, 0x75), kIOReturnSuccess);
  // Delivery happens inside this call, so the counter can be checked right after it without any
  // waiting.
  EXPECT_EQ(msi_->handleInterrupt(nullptr, nullptr, 0x75), kIOReturnSuccess);
  EXPECT_EQ(calls_.load(), 1);
}

// Pending is a flag and not a count: two raises while disabled give one delivery. Enabling uses
// the flag up, so the second disable and enable deliver nothing.
TEST_F(Msi, ADisabledVectorGoesPendingAndIsDeliveredOnceOnEnable) {
  ASSERT_EQ(msi_->registerInterrupt(nullptr, 0x70, &calls_, count, nullptr), kIOReturnSuccess);
  EXPECT_EQ(msi_->handleInterrupt(nullptr, nullptr, 0x70), kIOReturnNotReady);
  EXPECT_EQ(msi_->handleInterrupt(nullptr, nullptr, 0x70), kIOReturnNotReady);
  EXPECT_EQ(calls_.load(), 0);
  ASSERT_EQ(msi_->enableInterrupt(nullptr, 0x70), kIOReturnSuccess);
  EXPECT_EQ(calls_.load(), 1);
  ASSERT_EQ(msi_->disableInterrupt(nullptr, 0x70), kIOReturnSuccess);
  ASSERT_EQ(msi_->enableInterrupt(nullptr, 0x70), kIOReturnSuccess);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(Msi, UnknownAndUnregisteredVectorsAreIgnored) {
  ASSERT_EQ(msi_->registerInterrupt(nullptr, 0x70, &calls_, count, nullptr), kIOReturnSuccess);
  ASSERT_EQ(msi_->enableInterrupt(nullptr, 0x70), kIOReturnSuccess);
  // The sources are one below the range (0x6F), one past its end (0xB0), a negative number, a
  // vector in range without a handler (0x71) and the largest int. Each has to be turned away
  // before it is used as an index.
  for (const int source : {0x6F, 0x70 + 64, -1, 0x71, 0x7FFFFFFF}) {
    EXPECT_EQ(msi_->handleInterrupt(nullptr, nullptr, source), kIOReturnNoInterrupt) << source;
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_NE(msi_->registerInterrupt(nullptr, 0x70 + 64, &calls_, count, nullptr), kIOReturnSuccess);
  // The vector was enabled and is not disabled first. Unregistering alone must be enough to keep
  // the old handler from being called.
  ASSERT_EQ(msi_->unregisterInterrupt(nullptr, 0x70), kIOReturnSuccess);
  EXPECT_EQ(msi_->handleInterrupt(nullptr, nullptr, 0x70), kIOReturnNoInterrupt);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Msi, ANubGetsItsMessageAndMsiIsOnWhileAHandlerIsRegistered) {
  // Allocation writes the message address at 0x44 and the data, here the vector 0x70, at 0x48. It
  // leaves the enable bit, bit 0 of the control word at 0x42, clear until a handler is registered.
  ASSERT_EQ(msi_->allocateDeviceInterrupts(nub_, 0, kFakeEhciMsiCapability), kIOReturnSuccess);
  EXPECT_EQ(nub_->configRead32(0x44), 0xFEE00000u);
  EXPECT_EQ(nub_->configRead16(0x48), 0x70);
  EXPECT_EQ(nub_->getInterruptController(), msi_);
  EXPECT_EQ(nub_->configRead16(0x42) & 1, 0);

  ASSERT_EQ(nub_->registerInterrupt(0, &calls_, count), kIOReturnSuccess);
  // A vector takes one handler. The refused second registration leaves the first in place, which
  // is why the raise below counts once.
  ASSERT_EQ(msi_->registerInterrupt(nub_, 0x70, &calls_, count, nullptr), kIOReturnNoResources);
  EXPECT_EQ(nub_->configRead16(0x42) & 1, 1);
  // 0x0002 lets the function answer memory accesses, 0x0004 lets it master the bus, and 0x0400
  // turns its legacy interrupt line off while MSI is in use.
  EXPECT_EQ(nub_->configRead16(kIOPCIConfigCommand), 0x0002 | 0x0404);
  EXPECT_TRUE(nub_->getProperty("IOPCIMSIMode").has_value());
  ASSERT_EQ(nub_->enableInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(msi_->handleInterrupt(nullptr, nullptr, 0x70), kIOReturnSuccess);
  EXPECT_EQ(calls_.load(), 1);
  // The nub was given a single interrupt, so index 1 does not exist.
  EXPECT_EQ(nub_->registerInterrupt(1, &calls_, count), kIOReturnNoInterrupt);

  ASSERT_EQ(nub_->unregisterInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(nub_->configRead16(0x42) & 1, 0);
  // Unregistering takes back just 0x0400; memory access and bus mastering stay on.
  EXPECT_EQ(nub_->configRead16(kIOPCIConfigCommand), 0x0002 | 0x0004);
  EXPECT_FALSE(nub_->getProperty("IOPCIMSIMode").has_value());
}

}  // namespace
