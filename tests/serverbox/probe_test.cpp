// The port that stands for the box's port 80: accepted and closed at once, refused, or never answered;
// and a box that shuts down cleanly whichever it is.
#include <gtest/gtest.h>

#include <system_error>

#include "testbed/serverbox/server_box.h"
#include "tests/serverbox/udp_receiver.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoxAddress = "127.0.0.4";

std::unique_ptr<ServerBox> probedBox(ProbeMode mode, uint16_t probePort = 0) {
  ServerBoxConfig config;
  config.address = kBoxAddress;
  config.port = 0;
  config.probe = mode;
  config.probePort = probePort;
  auto box = std::make_unique<ServerBox>(std::move(config));
  box->start();
  return box;
}

TEST(ServerBoxProbe, AcceptModeAcceptsAndClosesEveryConnect) {
  auto box = probedBox(ProbeMode::accept);
  ASSERT_NE(0, box->probePort());
  EXPECT_NE(box->port(), box->probePort());
  for (int i = 0; i < 2; ++i) {
    bool closedAtOnce = false;
    EXPECT_EQ(ConnectOutcome::connected, probeConnect(kBoxAddress, box->probePort(), 60s, &closedAtOnce));
    EXPECT_TRUE(closedAtOnce) << i;
  }
}

TEST(ServerBoxProbe, RefuseModeRefusesConnects) {
  auto box = probedBox(ProbeMode::refuse);
  ASSERT_NE(0, box->probePort());
  EXPECT_EQ(ConnectOutcome::refused, probeConnect(kBoxAddress, box->probePort(), 60s));
}

TEST(ServerBoxProbe, StallModeLeavesConnectsUnanswered) {
  auto box = probedBox(ProbeMode::stall);
  ASSERT_NE(0, box->probePort());
  EXPECT_EQ(ConnectOutcome::pending, probeConnect(kBoxAddress, box->probePort(), 300ms));
  // The box's own TCP port still serves.
  EXPECT_EQ(ConnectOutcome::connected, probeConnect(kBoxAddress, box->port(), 60s));
}

TEST(ServerBoxProbe, NoProbePortUnlessAsked) {
  auto box = probedBox(ProbeMode::off);
  EXPECT_EQ(0, box->probePort());
}

TEST(ServerBoxProbe, AGivenPortIsUsedAndAPortInUseFailsTheStart) {
  auto first = probedBox(ProbeMode::refuse);
  const uint16_t taken = first->probePort();
  first.reset();
  // The port just freed is bound again as asked (nothing listened on it, so it is free at once).
  auto again = probedBox(ProbeMode::accept, taken);
  EXPECT_EQ(taken, again->probePort());
  EXPECT_EQ(ConnectOutcome::connected, probeConnect(kBoxAddress, taken, 60s));

  // A second box that wants the same port fails to start and still shuts down cleanly.
  ServerBoxConfig config;
  config.address = kBoxAddress;
  config.port = 0;
  config.probe = ProbeMode::stall;
  config.probePort = taken;
  ServerBox clash(config);
  EXPECT_THROW(clash.start(), std::system_error);
}

TEST(ServerBoxProbe, StopWithConnectsInEveryModeJoinsEverything) {
  for (ProbeMode mode : {ProbeMode::accept, ProbeMode::refuse, ProbeMode::stall}) {
    auto box = probedBox(mode);
    probeConnect(kBoxAddress, box->probePort(), 100ms);
    box->stop();
    // Once stopped the port is not listened on.
    EXPECT_NE(ConnectOutcome::connected, probeConnect(kBoxAddress, box->probePort(), 100ms))
        << probeModeName(mode);
  }
}

}  // namespace
}  // namespace tethra::serverbox::testing
