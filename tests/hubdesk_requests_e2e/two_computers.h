#pragma once
// Two computers on one machine, as two people run Hub Desk: each computer is a sysroot of its own with
// its own computer name (the host identifier its driver gives the box), its own driver host (whose USB
// stack reports what it enumerates) and its own hubdesk process, which keeps a text picture of its
// tree and, when scripted, takes a person's steps from a FIFO and answers each on its standard output.
// One simulated box on a loopback address broadcasts its announcement to both.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/serverbox/server_box.h"

class HubDeskComputer {
 public:
  // Makes the computer's sysroot: the program's resources, the discovery port in its settings, one
  // Ethernet adapter on the loopback network and the computer name.
  HubDeskComputer(std::string name, uint16_t discoveryPort);
  ~HubDeskComputer();
  HubDeskComputer(const HubDeskComputer&) = delete;
  HubDeskComputer& operator=(const HubDeskComputer&) = delete;

  // Starts the driver host (its stack's lines kept); false when it did not get ready.
  bool startDriverHost();
  // Starts hubdesk headless, or on `display` when one is given; `scripted` gives it the FIFO.
  void startHubDesk(bool scripted, const std::string& display = {});
  // One step of the script; hubdesk's answer line ("script: ok ..." or "script: failed ..."), or
  // empty when none came in time.
  std::string step(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120));
  // True when the step's answer is "ok"; a failed step is reported with its answer.
  bool ok(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits (bounded) until the tree's picture satisfies `ready`; the last picture read.
  std::string waitForTree(const std::function<bool(const std::string&)>& ready,
                          std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // What the driver host printed so far (its "stack: " lines).
  std::string stackOutput() const;
  bool waitForStack(const std::function<bool(const std::string&)>& ready,
                    std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Ends hubdesk (the script's exit step when scripted, else SIGTERM as a shut-down does; killed when
  // it hangs) and then the driver host. The exit status of hubdesk (0 when it was not running), -1
  // when it had to be killed.
  int stop();
  // Prints the computer's logs to stderr.
  void dumpLogs() const;

  const std::string& name() const { return name_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::string name_;
  std::filesystem::path root_;
  pid_t driver_ = -1;
  pid_t hubdesk_ = -1;
  int script_ = -1;
  bool scripted_ = false;
  size_t answered_ = 0;
};

class TwoComputersTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the box with these catalogue devices on a loopback address of its own, announcing every
  // second to both computers.
  tethra::serverbox::ServerBox& startBox(const std::vector<std::string>& devices);
  // Starts both hubdesks and waits until both trees show the box's `devices` devices.
  void startBoth(bool scripted, size_t devices);

  // Waits (bounded) until `done` holds.
  static bool waitUntil(const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(120));
  // The box's device lines in a tree picture ("  device N \"text\" image I (kind)"); other boxes heard
  // on the loopback network are left out.
  std::vector<std::string> boxDevices(const std::string& picture) const;
  // The box's first device line of this kind, empty when there is none.
  std::string deviceLine(const std::string& picture, const std::string& kind) const;
  // The quoted text of a tree line.
  static std::string itemText(const std::string& line);

  uint16_t discoveryPort_ = 0;
  std::unique_ptr<HubDeskComputer> a_;
  std::unique_ptr<HubDeskComputer> b_;
  std::unique_ptr<tethra::serverbox::ServerBox> box_;
};
