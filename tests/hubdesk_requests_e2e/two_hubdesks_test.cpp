// A device request between two hubdesk processes on one machine, each on a sysroot and driver host of
// its own, one simulated box between them. Both computers reach the box from the loopback's own
// address, as two programs on one computer do: the box tells them apart by their host identifiers.
#include <gtest/gtest.h>

#include <string>

#include "tests/hubdesk_requests_e2e/two_computers.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using TwoHubDesksTest = TwoComputersTest;

TEST_F(TwoHubDesksTest, BothComputersSeeTheBoxAndTheBoxSeesTwoClients) {
  auto& box = startBox({"msc-flash-kingston-dt20", "hid-keyboard-trust"});
  startBoth(false, 2);
  if (HasFatalFailure()) return;
  // Each driver fetched the device list on a connection of its own, under its own host identifier.
  for (const char* host : {"HOST-A", "HOST-B"}) {
    EXPECT_TRUE(box.record().waitFor(
        [&](const auto& connections) {
          for (const auto& c : connections)
            if (!c.ended && c.deviceListSent && c.localID.starts_with(host)) return true;
          return false;
        },
        std::chrono::seconds(30)))
        << "no connection from " << host;
  }
  // Nobody holds anything yet: no owner in either tree, nothing enumerated by either stack.
  for (auto* computer : {a_.get(), b_.get()}) {
    const std::string picture = computer->waitForTree([](const std::string&) { return true; });
    EXPECT_FALSE(deviceLine(picture, "mass-storage").empty()) << picture;
    EXPECT_FALSE(contains(picture, "[")) << picture;
    EXPECT_FALSE(contains(computer->stackOutput(), "stack: device")) << computer->stackOutput();
  }
}

}  // namespace
