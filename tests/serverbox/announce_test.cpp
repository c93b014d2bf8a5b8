// The box's UDP datagrams: their bytes, where they come from, when they are sent, and a stop that ends
// the periodic sending while other threads send on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "testbed/serverbox/server_box.h"
#include "tests/serverbox/udp_receiver.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A box on its own loopback address (not the receiver's), so the source address proves something.
constexpr const char* kBoxAddress = "127.0.0.3";

ServerBoxConfig announcingConfig(uint16_t toPort, std::chrono::milliseconds interval = 0ms) {
  ServerBoxConfig config;
  config.address = kBoxAddress;
  config.port = 0;
  config.announceAddress = "127.0.0.1";
  config.announcePort = toPort;
  config.announceInterval = interval;
  return config;
}

std::unique_ptr<ServerBox> started(ServerBoxConfig config) {
  auto box = std::make_unique<ServerBox>(std::move(config));
  box->start();
  return box;
}

Bytes field(const Bytes& datagram, size_t at, size_t size) {
  return Bytes(datagram.begin() + at, datagram.begin() + at + size);
}

// The text, then zeros to the end of its field.
Bytes textField(const std::string& text, size_t size) {
  Bytes out(size, 0);
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

const Bytes kBootup = {'Q', 'B', 'O', 'O', 'T', 'U', 'P'};

TEST(ServerBoxAnnounce, BootupThenAnnouncementAtStartWithTheConfiguredFields) {
  UdpReceiver receiver;
  ServerBoxConfig config = announcingConfig(receiver.port());
  config.announcement.serverName = "box-fifteen-chr";  // the longest that keeps its terminator
  config.announcement.modelName = "SB-4 model";
  config.announcement.description = "second floor printer room";
  config.announcement.fwVersion = "2.1.7";
  config.announcement.extraInfo = "extra";
  config.announcement.mac = {0x00, 0x1C, 0x42, 0xAB, 0xCD, 0xEF};
  config.announcement.announceValue = 0x11223344;
  config.announcement.announceValue2 = 0x55667788;
  auto box = started(config);

  auto bootup = receiver.receive();
  ASSERT_TRUE(bootup);
  EXPECT_EQ(kBootup, bootup->bytes);
  auto announcement = receiver.receive();
  ASSERT_TRUE(announcement);
  const Bytes& a = announcement->bytes;
  ASSERT_EQ(173u, a.size());

  EXPECT_EQ(Bytes({'Q', 'A', 'N', 'N', 'O', 'U'}), field(a, 0, 6));
  EXPECT_EQ(Bytes({0x25, 0x4E}), field(a, 6, 2));  // 20005, little-endian
  EXPECT_EQ(Bytes(5, 0), field(a, 8, 5));
  EXPECT_EQ(Bytes({0x00, 0x1C, 0x42, 0xAB, 0xCD, 0xEF}), field(a, 13, 6));
  EXPECT_EQ(textField("box-fifteen-chr", 16), field(a, 19, 16));
  EXPECT_EQ(textField("SB-4 model", 20), field(a, 35, 20));
  EXPECT_EQ(textField("second floor printer room", 32), field(a, 55, 32));
  EXPECT_EQ(textField("2.1.7", 8), field(a, 87, 8));
  EXPECT_EQ(textField("extra", 10), field(a, 95, 10));
  EXPECT_EQ(Bytes({0x88, 0x77, 0x66, 0x55}), field(a, 105, 4));
  EXPECT_EQ(Bytes(12, 0), field(a, 109, 12));
  EXPECT_EQ(Bytes({0x44, 0x33, 0x22, 0x11}), field(a, 121, 4));
  EXPECT_EQ(Bytes(48, 0), field(a, 125, 48));

  // Both come from the box's own address, on the socket it reports.
  for (const Datagram* d : {&*bootup, &*announcement}) {
    EXPECT_EQ(kBoxAddress, d->sourceAddress);
    EXPECT_EQ(box->announceSourcePort(), d->sourcePort);
  }
  EXPECT_FALSE(receiver.receive(100ms)) << "an interval of 0 sends nothing more on its own";
}

TEST(ServerBoxAnnounce, AnnouncesAgainEveryInterval) {
  UdpReceiver receiver;
  auto box = started(announcingConfig(receiver.port(), 5ms));
  auto bootup = receiver.receive();
  ASSERT_TRUE(bootup);
  EXPECT_EQ(kBootup, bootup->bytes);
  auto first = receiver.receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(173u, first->bytes.size());
  for (int i = 0; i < 3; ++i) {
    auto again = receiver.receive();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(first->bytes, again->bytes) << i;
  }
}

TEST(ServerBoxAnnounce, SendsEitherDatagramOnRequest) {
  UdpReceiver receiver;
  auto box = started(announcingConfig(receiver.port()));
  ASSERT_TRUE(receiver.receive());
  auto announcement = receiver.receive();
  ASSERT_TRUE(announcement);

  EXPECT_TRUE(box->sendBootupNow());
  EXPECT_TRUE(box->sendAnnouncementNow());
  auto bootup = receiver.receive();
  ASSERT_TRUE(bootup);
  EXPECT_EQ(kBootup, bootup->bytes);
  auto again = receiver.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(announcement->bytes, again->bytes);

  box->stop();
  EXPECT_FALSE(box->sendAnnouncementNow());
  EXPECT_FALSE(receiver.receive(50ms));
}

TEST(ServerBoxAnnounce, BroadcastsReachAReceiverOnAnyAddress) {
  UdpReceiver receiver("0.0.0.0");
  ServerBoxConfig config = announcingConfig(receiver.port());
  config.announceAddress = "127.255.255.255";
  auto box = started(config);
  auto bootup = receiver.receive();
  ASSERT_TRUE(bootup);
  EXPECT_EQ(kBootup, bootup->bytes);
  EXPECT_EQ(kBoxAddress, bootup->sourceAddress);
}

TEST(ServerBoxAnnounce, RefusesWhatItCannotAnnounce) {
  struct Case {
    const char* what;
    std::function<void(ServerBoxConfig&)> change;
  };
  const Case cases[] = {
      {"name filling its field",
       [](ServerBoxConfig& c) { c.announcement.serverName = std::string(16, 'n'); }},
      {"model filling its field",
       [](ServerBoxConfig& c) { c.announcement.modelName = std::string(20, 'm'); }},
      {"description filling its field",
       [](ServerBoxConfig& c) { c.announcement.description = std::string(32, 'd'); }},
      {"firmware filling its field",
       [](ServerBoxConfig& c) { c.announcement.fwVersion = std::string(8, 'f'); }},
      {"extra filling its field",
       [](ServerBoxConfig& c) { c.announcement.extraInfo = std::string(10, 'e'); }},
      {"name with a zero inside",
       [](ServerBoxConfig& c) { c.announcement.serverName = std::string("a\0b", 3); }},
      {"destination not IPv4", [](ServerBoxConfig& c) { c.announceAddress = "localhost"; }},
      {"destination without a port", [](ServerBoxConfig& c) { c.announcePort = 0; }},
  };
  for (const Case& c : cases) {
    ServerBoxConfig config = announcingConfig(9);
    c.change(config);
    EXPECT_THROW(ServerBox box(config), std::invalid_argument) << c.what;
  }

  ServerBoxConfig quiet;
  quiet.address = "127.0.0.1";
  quiet.port = 0;
  ServerBox box(quiet);
  box.start();
  EXPECT_THROW(box.sendAnnouncementNow(), std::logic_error);
  EXPECT_THROW(box.sendBootupNow(), std::logic_error);
  EXPECT_EQ(0, box.announceSourcePort());
}

TEST(ServerBoxAnnounce, StopEndsPeriodicSendingWhileOthersSendOnRequest) {
  UdpReceiver receiver;
  auto box = started(announcingConfig(receiver.port(), 1ms));
  std::atomic<bool> done{false};
  std::thread requester([&] {
    while (!done) {
      box->sendAnnouncementNow();
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(receiver.receive());
  ASSERT_TRUE(receiver.receive());
  box->stop();
  done = true;
  requester.join();
  // Whatever was sent before the stop may still be queued; after it the socket stays silent.
  while (receiver.receive(50ms)) {
  }
  EXPECT_FALSE(box->sendAnnouncementNow());
  EXPECT_FALSE(receiver.receive(50ms));
}

}  // namespace
}  // namespace tethra::serverbox::testing
