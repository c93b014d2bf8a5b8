#pragma once
// The kext's controller started in the test process (its register poller running) and the EHCI host
// driver brought up on its EHCI function; on the manual clock, moved on by a ticker whenever a thread
// waits on it, or on the real clock for tests that only wait for frames (a poller starved of the CPU
// while the ticker steps for a busier thread would let the driver's register waits run out). The schedule
// walker's side is played by the tests: they read the driver's structures in the arena and write tokens back
// as a controller would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kext/controller.h"
#include "platform/ehci/ehci_host_driver.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_log.h"
#include "platform/sysroot/scoped_sysroot.h"

// Moves the manual clock on in 1 ms steps whenever a thread waits on it, until it goes.
class Ticker {
 public:
  explicit Ticker(iokit::ManualClock& clock);
  ~Ticker();

 private:
  void run();
  iokit::ManualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits (real time, bounded) for the condition.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(120));

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test plays the schedule side alone: both schedule enables off (the controller keeps running,
  // counting frames and answering the doorbell), so the kext's walker leaves the structures alone.
  void takeScheduleSide();
  uint32_t word(uint32_t physical) const { return ehci::readWord(physical); }
  void setWord(uint32_t physical, uint32_t value) { ehci::writeWord(physical, value); }

  bool manualClock_ = true;  // set before SetUp
  std::unique_ptr<tethra::sysroot::ScopedSysroot> sysroot_;
  std::unique_ptr<iokit::IOLogCapture> log_;
  std::unique_ptr<iokit::ScopedManualClock> clock_;
  std::unique_ptr<Ticker> ticker_;
  IOService* platform_ = nullptr;
  IOService* provider_ = nullptr;
  ov_uds_tethra_controller* controller_ = nullptr;
  IOPCIDevice* nub_ = nullptr;
  std::mutex driverNotesLock_;
  std::vector<std::string> driverNotes_;
  std::unique_ptr<ehci::EhciHostDriver> driver_;
};
