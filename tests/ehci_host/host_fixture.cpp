/*
 * Starts the controller and its host driver before a test and takes them down again, driver first
 * and controller after it. With the manual clock in use, a Ticker thread steps it for whatever
 * started threads are waiting, so their timed waits end without the test's help. eventually()
 * measures its limit on the real clock instead, so a condition that never comes true still ends
 * the wait.
 */
#include "tests/ehci_host/host_fixture.h"

#include "kext/kext_globals.h"
#include "kext/pci_config_space.h"

using namespace std::chrono_literals;

Ticker::Ticker(iokit::ManualClock& clock) : clock_(clock), thread_([this] { run(); }) {}

Ticker::~Ticker() {
  stop_ = true;
  thread_.join();
}

void Ticker::run() {
  while (!stop_.load()) {
    // The 5 ms limit brings the loop back to stop_ when no thread waits, so the destructor's join
    // can end.
    if (!clock_.waitForTimedWaiters(1, 5ms)) continue;
    const size_t before = clock_.timedWaiters();
    clock_.advance(1ms);
    // Let a woken thread leave its wait before the next step, so the clock never runs ahead of them.
    const auto limit = std::chrono::steady_clock::now() + 5ms;
    // The count may not drop if another thread starts waiting meanwhile, hence the limit.
    while (clock_.timedWaiters() >= before && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void HostFixture::SetUp() {
  sysroot_ = std::make_unique<tethra::sysroot::ScopedSysroot>();
  iokit::setIOLogToStderr(false);
  log_ = std::make_unique<iokit::IOLogCapture>();
  if (manualClock_) {
    clock_ = std::make_unique<iokit::ScopedManualClock>();
    ticker_ = std::make_unique<Ticker>(**clock_);
  }
  version_major = 20;
  platform_ = new IOService("IOPlatformExpertDevice");
  provider_ = new IOService("IOResources");
  controller_ = new ov_uds_tethra_controller;
  platform_->registerService();
  provider_->registerService();
  ASSERT_TRUE(controller_->init());
  controller_->attach(provider_);
  ASSERT_TRUE(controller_->start(provider_));
  nub_ = ehci::EhciHostDriver::findController();
  ASSERT_NE(nub_, nullptr);
  driver_ = std::make_unique<ehci::EhciHostDriver>([this](const std::string& line) {
    std::lock_guard guard(driverNotesLock_);
    driverNotes_.push_back(line);
  });
  const IOReturn started = driver_->start(nub_);
  // The driver's callback can still add notes while the failure message prints them.
  std::lock_guard guard(driverNotesLock_);
  ASSERT_EQ(started, kIOReturnSuccess) << ::testing::PrintToString(driverNotes_);
}

void HostFixture::TearDown() {
  if (driver_) driver_->stop();
  driver_.reset();
  if (nub_ != nullptr) nub_->release();
  if (controller_ != nullptr) {
    controller_->stop(provider_);
    controller_->detach(provider_);
    controller_->release();
  }
  if (provider_ != nullptr) provider_->release();
  if (platform_ != nullptr) platform_->release();
  // The ticker holds a reference to the clock, so its thread must end before the clock goes.
  ticker_.reset();
  clock_.reset();
  log_.reset();
  iokit::setIOLogToStderr(true);
  sysroot_.reset();
  resetFakePCIConfigSpaces();
}

void HostFixture::takeScheduleSide() {
  driver_->writeOperational(0x00, driver_->readOperational(0x00) & ~0x30u);
  // Clearing the enables is only a request; the structures are the test's once both schedule
  // status bits read 0.
  ASSERT_TRUE(eventually([&] { return (driver_->readOperational(0x04) & 0xC000u) == 0; }));
}
