// The box's life: several clients at once, its own keep-alives, and a shut-down that wakes and joins
// every connection wherever it stands (ASan reports anything left behind).
#include <gtest/gtest.h>

#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerBoxLifecycle, ServesSeveralClientsAtOnce) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_EQ(0, clients.back()->connectTo("127.0.0.1", box->port()));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ClientHandshake h;
    h.challenge = false;
    h.localID = "host-" + std::to_string(i);
    clientHandshake(*clients[i], h);
    EXPECT_EQ(box->config().devices.size(), readDeviceList(*clients[i], true).size());
  }
  ASSERT_TRUE(box->record().waitFor(
      [](const auto& c) {
        return c.size() == 4 &&
               std::all_of(c.begin(), c.end(), [](const auto& f) { return f.deviceListSent; });
      },
      60s));
  std::set<std::string> ids;
  for (const auto& f : box->record().connections()) ids.insert(f.localID);
  EXPECT_EQ(4u, ids.size());
}

TEST(ServerBoxLifecycle, SendsItsOwnKeepAlivesWhenConfigured) {
  ServerBoxConfig config;
  config.challenge = false;
  config.keepAliveInterval = 20ms;
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(client, h);
  readDeviceList(client, true);
  EXPECT_EQ(Bytes({0, 0}), client.read(2));
}

TEST(ServerBoxLifecycle, StopWithClientsAtEveryStageJoinsEverything) {
  ServerBoxConfig config;
  config.script = HostileScript::parse("stream stall conn=3\n");
  auto box = startBox(std::move(config));

  RawClient idle;  // connected, nothing sent
  ASSERT_EQ(0, idle.connectTo("127.0.0.1", box->port()));
  RawClient midChallenge;  // hello and half of randomData
  ASSERT_EQ(0, midChallenge.connectTo("127.0.0.1", box->port()));
  ASSERT_TRUE(midChallenge.send({'V', 5, 1, 2, 3}));
  RawClient stalled;  // a full handshake, then the box stalls
  ASSERT_EQ(0, stalled.connectTo("127.0.0.1", box->port()));
  ASSERT_TRUE(box->record().waitFor([](const auto& c) { return c.size() == 3; }, 60s));
  clientHandshake(stalled, ClientHandshake{});
  readDeviceList(stalled, true);
  RawClient streaming;  // in the message stream
  ASSERT_EQ(0, streaming.connectTo("127.0.0.1", box->port()));
  clientHandshake(streaming, ClientHandshake{});
  readDeviceList(streaming, true);
  ASSERT_TRUE(streaming.send({0}));
  ASSERT_TRUE(
      box->record().waitFor([](const auto& c) { return c.size() == 4 && !c[3].messages.empty(); }, 60s));

  box->stop();
  for (RawClient* c : {&idle, &midChallenge, &stalled, &streaming}) {
    EXPECT_NE(RawClient::End::StillOpen, c->nextEvent(60s));
  }
  for (const auto& f : box->record().connections()) EXPECT_TRUE(f.ended) << f.id;
  box.reset();  // destructor after stop() is a no-op
}

TEST(ServerBoxLifecycle, StartFailsOnAPortInUse) {
  auto first = startBox();
  ServerBoxConfig config;
  config.address = "127.0.0.1";
  config.port = first->port();
  ServerBox second(std::move(config));
  EXPECT_THROW(second.start(), std::system_error);
}

TEST(ServerBoxLifecycle, EventLinesGoToTheSink) {
  std::mutex mutex;
  std::vector<std::string> lines;
  ServerBoxConfig config;
  config.challenge = false;
  config.eventSink = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(client, h);
  readDeviceList(client, true);
  ASSERT_TRUE(client.send({0x0D}));
  ASSERT_TRUE(
      box->record().waitFor([](const auto& c) { return c.size() == 1 && !c[0].messages.empty(); }, 60s));
  box->stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(box->record().events(), lines);
  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("hello version 5"));
  EXPECT_TRUE(has("device list sent: 5 devices with portnum"));
  EXPECT_TRUE(has("unknown client message: op 0x0D"));
}

}  // namespace
}  // namespace tethra::serverbox::testing
