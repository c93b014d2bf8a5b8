#pragma once
// The hubdesk program as a person runs it: a fresh sysroot whose machine description gives the
// computer an Ethernet adapter on the loopback network, the driver host serving its control device,
// simulated boxes on 127.0.x.y that broadcast their announcements on the loopback network, and hubdesk
// itself, which keeps a text picture of its tree in a file.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "testbed/serverbox/server_box.h"

class HubDeskProgramTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A box with these catalogue devices on the next loopback address, announcing every second; `adjust`
  // may change its configuration before it starts.
  tethra::serverbox::ServerBox& addBox(
      const std::string& name, const std::vector<std::string>& devices,
      const std::function<void(tethra::serverbox::ServerBoxConfig&)>& adjust = {});
  // Starts hubdesk with these extra arguments and environment entries ("NAME=value"); DISPLAY is
  // unset unless given.
  void startHubDesk(const std::vector<std::string>& arguments = {},
                    const std::vector<std::string>& environment = {});
  // Waits (bounded) until the tree's picture satisfies `ready`; the last picture read.
  std::string waitForTree(const std::function<bool(const std::string&)>& ready,
                          std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits for hubdesk to end by itself; its exit status, or -1 when it did not end in time.
  int waitForHubDeskExit(std::chrono::seconds limit);
  // Sends hubdesk a signal; false when it is not running.
  bool signalHubDesk(int signal);
  std::string treeFile() const;
  // What the driver host printed on stdout when it was started with driverArguments_.
  std::string driverOutput() const;
  // What hubdesk wrote so far (its stdout and stderr, the debug output among it).
  std::string hubDeskLog() const;

  tethra::sysroot::ScopedSysroot sysroot_;
  std::vector<std::unique_ptr<tethra::serverbox::ServerBox>> boxes_;
  uint16_t discoveryPort_ = 0;
  // Set before SetUp: more arguments for the driver host (such as "--show-devices"), whose stdout then
  // goes to the file driverOutput() reads.
  std::vector<std::string> driverArguments_;

 private:
  pid_t driver_ = -1;
  pid_t hubdesk_ = -1;
  int thirdOctet_ = 0;
};

// Hub Desk driven through --script: steps written to a FIFO, each answered by its report line.
class ScriptedProgramTest : public HubDeskProgramTest {
 protected:
  void TearDown() override;
  // Starts hubdesk reading its steps from a FIFO that this test writes; environment as startHubDesk's.
  void startScripted(const std::vector<std::string>& environment = {});
  // The lines hubdesk reported for its steps so far.
  std::vector<std::string> reports() const;
  // Sends one step and waits for its report (empty when none came).
  std::string step(const std::string& line);

  int writer_ = -1;
  size_t steps_ = 0;
};

// Polls `done` (bounded in real time): the program and the driver host are processes of their own.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120));
