// Selector 2 against a box that accepts the connection and then says nothing: the handshake's time-out on
// the kernel clock ends the build, and an abort, selector 15 or the building client's death end it at once.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "kext/user_client.h"
#include "platform/iokit/clock.h"
#include "tests/kext/kext_fixture.h"

namespace {

using namespace std::chrono_literals;

class BusBuild : public KextFixture {
 protected:
  void SetUp() override {
    KextFixture::SetUp();
    management_ = std::make_unique<ManagementClient>();
    ASSERT_EQ(management_->open, kIOReturnSuccess);
    // 127.0.0.0/8 is this host's subnet: the boxes below are connected without a monitor.
    std::vector<uint8_t> table(240, 0);
    const uint8_t entry[8] = {127, 0, 0, 1, 255, 0, 0, 0};
    std::copy(std::begin(entry), std::end(entry), table.begin());
    ASSERT_EQ(
        IOConnectCallStructMethod(management_->connect, 22, table.data(), table.size(), nullptr, nullptr),
        kIOReturnSuccess);
  }

  static TcpBus* makeBus(uint32_t address) {
    const uint8_t id[kBusIdSize] = {};
    return TcpBus::newBus(address, __builtin_bswap16(kServerPort), "quiet box", id, 0, 0);
  }

  // Selector 2 for `address` on its own thread. A build that never ends fails the test instead of holding
  // it: the caller's connection is ended first.
  struct Build {
    Build(io_connect_t c, uint32_t address) : connect(c) {
      result = std::async(std::launch::async, [c, address] {
        const uint64_t scalar = address;
        return IOConnectCallScalarMethod(c, 2, &scalar, 1, nullptr, nullptr);
      });
    }
    ~Build() {
      if (result.valid() && result.wait_for(0s) != std::future_status::ready) iokit::disconnect(connect);
    }
    io_connect_t connect;
    std::future<IOReturn> result;
  };

  // The hello and the challenge's random data went out on the handshake's socket.
  static bool helloSent(const std::vector<SocketEvent>& events, uint32_t descriptor) {
    return sentData(events, descriptor).size() >= 18;
  }
  static bool closed(const std::vector<SocketEvent>& events, uint32_t descriptor) {
    for (const SocketEvent& event : events) {
      if (event.op == SOCK_EVENT_CLOSE && event.fields.at(0) == descriptor) return true;
    }
    return false;
  }
  static size_t creations(const std::vector<SocketEvent>& events) {
    size_t n = 0;
    for (const SocketEvent& event : events) n += event.op == SOCK_EVENT_SOCKET ? 1 : 0;
    return n;
  }

  void TearDown() override {
    management_.reset();
    KextFixture::TearDown();
  }

  std::unique_ptr<ManagementClient> management_;
};

TEST_F(BusBuild, ABoxSilentAfterItsHelloEndsTheBuildAfterTwentySecondsWithoutARetry) {
  iokit::ScopedManualClock clock;
  FakeHelper helper(standardAnswers());
  ASSERT_NE(makeBus(0x0200007F), nullptr);
  Build build(management_->connect, 0x0200007F);
  std::future<IOReturn>& result = build.result;
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return helloSent(events, 10); }));
  clock->advance(std::chrono::seconds(kHandshakeTimeoutSeconds - 1));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), static_cast<IOReturn>(kBuildNoChallengeAnswer));
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return closed(events, 10); }));
  EXPECT_EQ(creations(helper.events()), 1u);  // version 3 was not tried on a box that went quiet
  // The build's end freed selector 2 for the next box.
  EXPECT_FALSE(TcpBus::isBusExist(0x0200007F));
}

// Each way a build in progress is reached ends it at once: the manual clock never moves here.
TEST_F(BusBuild, AnAbortSelector15OrTheBuildersDeathEndsABuildInProgress) {
  iokit::ScopedManualClock clock;
  FakeHelper helper(standardAnswers());
  enum class Way { kAbort, kDeleteWanServer, kBuildersDeath };
  const struct {
    const char* what;
    Way way;
  } cases[] = {
      {"selector 11", Way::kAbort},
      {"selector 15", Way::kDeleteWanServer},
      {"the building client's death", Way::kBuildersDeath},
  };
  uint32_t descriptor = 10;
  uint32_t address = 0x0200007F;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(makeBus(address), nullptr);
    ManagementClient builder;
    Build build(builder.connect, address);
    std::future<IOReturn>& result = build.result;
    ASSERT_TRUE(helper.waitFor([&](const auto& events) { return helloSent(events, descriptor); }));
    switch (c.way) {
      case Way::kAbort: {
        ManagementClient other;
        EXPECT_EQ(IOConnectCallScalarMethod(other.connect, 11, nullptr, 0, nullptr, nullptr),
                  kIOReturnSuccess);
        break;
      }
      case Way::kDeleteWanServer: {
        const uint64_t scalar = address;
        EXPECT_EQ(IOConnectCallScalarMethod(management_->connect, 15, &scalar, 1, nullptr, nullptr),
                  kIOReturnSuccess);
        break;
      }
      case Way::kBuildersDeath:
        iokit::disconnect(builder.connect);
        break;
    }
    ASSERT_TRUE(helper.waitFor([&](const auto& events) { return closed(events, descriptor); }));
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(),
              c.way == Way::kBuildersDeath ? kIOReturnNoDevice : static_cast<IOReturn>(kBuildFailed));
    EXPECT_EQ(clock->uptime(), 0u);
    ++descriptor;
    address += 1u << 24;
  }
  EXPECT_EQ(creations(helper.events()), 3u);  // no build went on to try version 3
}

}  // namespace
