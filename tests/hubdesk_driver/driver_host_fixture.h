#pragma once
// Hub Desk's core against the real driver: a fresh sysroot, the driver host process serving its control
// device there, the control device opened through DriverAPI, an event reader keeping one read pending
// (the driver takes announcements only while a client reads events), and simulated boxes on loopback
// addresses whose announcements are forwarded to the driver.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubdesk/core/driver_api.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "testbed/serverbox/server_box.h"

class DriverHostTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a box with these catalogue devices on the next free loopback address and, unless told
  // otherwise, announces it.
  tethra::serverbox::ServerBox& addBox(const std::string& name, const std::vector<std::string>& devices,
                                       bool announceNow = true);
  // Forwards the box's announcement to the driver again.
  void announce(tethra::serverbox::ServerBox& box);
  // Waits until the driver's bus list names `count` servers.
  bool waitForBuses(size_t count);
  // Waits until the driver lists `count` devices of the box.
  bool waitForDevices(const tethra::serverbox::ServerBox& box, size_t count);
  // Waits until the box's device list read from the driver satisfies `ready`: the box's answers to
  // claims and locks reach the driver after the request itself returns. The last list read (null if
  // none could be read).
  std::unique_ptr<CDeviceList> waitForDeviceList(const tethra::serverbox::ServerBox& box,
                                                 const std::function<bool(const CDeviceList&)>& ready);
  // Waits for an event of this type read from the driver; its bytes.
  std::vector<uint8_t> waitForEvent(uint8_t type);

  // Ends the driver host (SIGTERM) and waits for it.
  void stopDriverHost();

  // Starts the event reader: one read pending on the control handle at all times.
  void startEventReader();
  void stopEventReader();

  tethra::sysroot::ScopedSysroot sysroot_;
  // The boxes' own keep-alives (0: none); a box that sends none sees an idle connection ended after the
  // driver's receive limit.
  std::chrono::milliseconds boxKeepAlive_{0};
  pid_t host_ = -1;
  std::vector<std::unique_ptr<tethra::serverbox::ServerBox>> boxes_;

 private:
  void readEvents();

  int thirdOctet_ = 0;
  std::thread reader_;
  bool readerRunning_ = false;
  std::mutex eventsLock_;
  std::condition_variable eventArrived_;
  std::vector<std::vector<uint8_t>> events_;
};
