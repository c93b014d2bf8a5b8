// Discovery and the configuration exchanges against the simulated box's LAN side, on loopback.
#include "hubdesk/core/config_exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hubdesk/core/discovery.h"
#include "lan_fixture.h"
#include "platform/win32/debug_output.h"
#include "testbed/serverbox/box_lan_service.h"

namespace {

using tethra::serverbox::BoxLanConfig;
using tethra::serverbox::BoxLanService;

// Exchanges real UDP datagrams over loopback between the core's configuration calls and an
// in-process box, then checks both the return value and what the box recorded. The fixture sets
// the interface table and opens the sockets; a test then starts a box on the shared
// g_discoveryPort and passes its identify to each request. Some tests run a second thread beside
// the exchange, and each of these loops on an atomic flag that must be cleared before the join.
class ConfigExchangeTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    // One loopback interface is the default. A test that needs two sets the table again and
    // repeats OpenSocket(false).
    useInterfaces({loopbackAdapter("127.0.0.1", 1)});
    ASSERT_TRUE(OpenSocket(false));
  }
  // The listener goes first because it is still calling ParseUdpPacket on the sockets. Joining it
  // here also covers a test that left early through an ASSERT, since destroying a joinable
  // std::thread ends the whole process.
  void TearDown() override {
    stopListener();
    box_.reset();
    LanTest::TearDown();
  }

  // The config is taken by value and its address, port, MAC and three block bytes are overwritten;
  // other settings, such as noReply or replyDelay, pass through. The box belongs to box_, so a
  // second call destroys the earlier box and references to it dangle.
  BoxLanService& startBox(BoxLanConfig config = {}) {
    config.address = "127.0.0.1";
    config.port = g_discoveryPort;
    config.announcement.mac = {0x00, 0x1C, 0x42, 0x12, 0x34, 0xAB};
    // Marker bytes: a read that brings back 'B' here or 1 in tcpip[24] cannot be mistaken for the
    // caller's own zeroed buffer.
    config.general[52] = 'B';
    config.general[84] = 1;
    config.tcpip[24] = 1;
    box_ = std::make_unique<BoxLanService>(std::move(config));
    return *box_;
  }

  // The UDP listener running beside the exchanges, as in the program.
  void startListener() {
    // Set before the thread starts, because its loop tests the flag first and would end at once on
    // false.
    listening_ = true;
    listener_ = std::thread([this] {
      while (listening_) ParseUdpPacket();
    });
  }
  // The flag goes down before the sockets close, so the pass woken by the close finds it false and
  // ends. A second call does nothing, as a joined thread is no longer joinable.
  void stopListener() {
    if (!listener_.joinable()) return;
    listening_ = false;
    CloseSockets();  // wakes the pass
    listener_.join();
  }

  std::unique_ptr<BoxLanService> box_;
  std::atomic<bool> listening_{false};
  std::thread listener_;
};

TEST_F(ConfigExchangeTest, ReadsAndThePasswordCheck) {
  BoxLanService& box = startBox();
  ConfigReplyHeader reply{};
  std::array<uint8_t, kGeneralBlockSize> general{};
  ASSERT_EQ(GetConfig(reply, general, BuildConfigRequest(box.identify(), CONFIG_CMD_GENERAL, 0)), 0);
  EXPECT_EQ(general, box.general());
  std::array<uint8_t, kTcpIpBlockSize> tcpip{};
  ASSERT_EQ(GetConfig(reply, tcpip, BuildConfigRequest(box.identify(), CONFIG_CMD_TCPIP, 0)), 0);
  EXPECT_EQ(tcpip[24], 1);

  struct Case {
    std::string user, password;
    int result;
  };
  win32::DebugOutputCapture log;
  // A wrong user and a wrong password both give 1, the box's refusal; the -1 below comes from an
  // empty identify.
  for (const Case& c : {Case{"admin", "admin", 0}, Case{"root", "admin", 1}, Case{"admin", "guess", 1}}) {
    SCOPED_TRACE(c.user + "/" + c.password);
    EXPECT_EQ(CheckUserPassword(box.identify(), c.user, c.password), c.result);
  }
  EXPECT_EQ(CheckUserPassword("", "admin", "admin"), -1);
  EXPECT_TRUE(log.contains("user: root"));
  // "guess" is the password to search for, because "admin" is also a user name and could be in the
  // log for that reason.
  EXPECT_FALSE(log.contains("guess"));  // the password is never logged
}

// Two interfaces with ten sends each make the 20 requests counted below, while the box must count
// a single write.
TEST_F(ConfigExchangeTest, AWriteSentTenTimesPerInterfaceIsAppliedOnce) {
  useInterfaces({loopbackAdapter("127.0.0.1", 1), loopbackAdapter("127.0.0.1", 2)});
  ASSERT_TRUE(OpenSocket(false));
  BoxLanService& box = startBox();
  std::array<uint8_t, kGeneralBlockSize> general{};
  std::memcpy(general.data() + 52, "Fifteen chars..", 16);  // 15 characters and the terminator
  ConfigReplyHeader reply{};
  // Filled with a non-zero pattern so that the all-zero header below proves SetConfig cleared it.
  reply.fill(0xEE);
  EXPECT_EQ(SetConfig(general, BuildConfigRequest(box.identify(), CONFIG_CMD_SET_GENERAL, 1), reply), 0);
  EXPECT_EQ(reply, ConfigReplyHeader{});
  // The writes are not answered: wait until all twenty arrived.
  for (int i = 0; i < 500 && box.requests() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(box.requests(), 20);
  EXPECT_EQ(box.generalWrites(), 1);
  EXPECT_EQ(box.general(), general);

  // With the sockets closed nothing goes out, and that is no success.
  CloseSockets();
  EXPECT_EQ(SetConfig(general, BuildConfigRequest(box.identify(), CONFIG_CMD_SET_GENERAL, 1), reply), -1);
  useInterfaces({});
  EXPECT_EQ(SetConfig(general, BuildConfigRequest(box.identify(), CONFIG_CMD_SET_GENERAL, 1), reply), -1);
  EXPECT_EQ(GetConfig(reply, {}, BuildConfigRequest(box.identify(), CONFIG_CMD_CHECK_USER_PASSWORD, 0)), -1);
}

TEST_F(ConfigExchangeTest, MisbehavingBoxesGetNoSuccess) {
  struct Case {
    const char* what;
    BoxLanConfig config;
  };
  BoxLanConfig noReply, wrongIdentify, wrongCommand, shortReply;
  noReply.noReply = true;
  wrongIdentify.wrongIdentify = true;
  wrongCommand.wrongCommand = true;
  // Only ten bytes follow the header, which cuts the reply inside the block: tcpip[24] exists, so
  // the block has at least 25.
  shortReply.replyLimit = kConfigReplyHeaderSize + 10;
  for (const Case& c : {Case{"no reply", noReply}, Case{"wrong identify", wrongIdentify},
                        Case{"wrong command", wrongCommand}, Case{"short reply", shortReply}}) {
    SCOPED_TRACE(c.what);
    BoxLanService& box = startBox(c.config);
    ConfigReplyHeader reply{};
    std::array<uint8_t, kTcpIpBlockSize> tcpip{};
    EXPECT_EQ(GetConfig(reply, tcpip, BuildConfigRequest(box.identify(), CONFIG_CMD_TCPIP, 0)), -1);
    // The caller's block must stay zeroed, so nothing from a rejected reply can pass for settings.
    EXPECT_EQ(tcpip, (std::array<uint8_t, kTcpIpBlockSize>{}));
  }

  BoxLanConfig refusing;
  refusing.forcedResult = 7;
  BoxLanService& box = startBox(refusing);
  ConfigReplyHeader reply{};
  std::array<uint8_t, kTcpIpBlockSize> tcpip{};
  // A refusal in a well-formed reply still counts as a completed exchange, so a caller has to
  // check the result word as well as the 0 returned.
  ASSERT_EQ(GetConfig(reply, tcpip, BuildConfigRequest(box.identify(), CONFIG_CMD_TCPIP, 0)), 0);
  EXPECT_EQ(reply[14], 7);  // the reader sees the failure in the result word
}

// Small junk on the network (every 20 ms) and a box that answers in 300 ms: the junk is too short to
// name a command, no reply to anything, and must not use up the tries before the reply comes.
TEST_F(ConfigExchangeTest, DatagramsTooShortToNameACommandAreSkipped) {
  BoxLanConfig slow;
  // With one junk datagram every 20 ms, about 15 are sent before the reply is due.
  slow.replyDelay = std::chrono::milliseconds(300);
  BoxLanService& box = startBox(slow);
  std::atomic<bool> sending{true};
  std::thread junk([&] {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_discoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The size runs from 1 to 9 and starts over: 8 % 9 + 1 is 9, and 9 % 9 + 1 is 1. It is never 0
    // and never exceeds the array.
    for (uint8_t size = 1; sending; size = size % 9 + 1) {
      const uint8_t bytes[9] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
      ::sendto(s, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(s);
  });
  ConfigReplyHeader reply{};
  std::array<uint8_t, kGeneralBlockSize> general{};
  // EXPECT and not ASSERT: an early return would skip the join and destroy a running thread.
  EXPECT_EQ(GetConfig(reply, general, BuildConfigRequest(box.identify(), CONFIG_CMD_GENERAL, 0)), 0);
  EXPECT_EQ(general[52], 'B');
  sending = false;
  junk.join();
}

TEST_F(ConfigExchangeTest, ExchangesGetTheirRepliesWhileTheListenerReceivesOnTheSameSocket) {
  BoxLanService& box = startBox();
  startListener();
  for (int i = 0; i < 10; ++i) {
    ConfigReplyHeader reply{};
    std::array<uint8_t, kGeneralBlockSize> general{};
    // ASSERT may return early here, because the listener is a member that TearDown stops.
    ASSERT_EQ(GetConfig(reply, general, BuildConfigRequest(box.identify(), CONFIG_CMD_GENERAL, 0)), 0) << i;
    EXPECT_EQ(general[52], 'B');
  }
}

// The execute thread rebuilds the interface table (at start-up, on address changes, after a silence)
// while a configuration exchange reads it: the exchange takes a whole copy (a race for ThreadSanitizer,
// a torn sender MAC address in the request otherwise).
TEST_F(ConfigExchangeTest, AnExchangeReadsTheTableWholeWhileItIsRebuilt) {
  const std::vector<win32::NetworkAdapter> first = {loopbackAdapter("127.0.0.1", 1),
                                                    loopbackAdapter("127.0.0.1", 2)};
  const std::vector<win32::NetworkAdapter> second = {loopbackAdapter("127.0.0.1", 3),
                                                     loopbackAdapter("127.0.0.1", 4)};
  useInterfaces(first);
  ASSERT_TRUE(OpenSocket(false));
  BoxLanService& box = startBox();
  std::atomic<bool> exchanging{true};
  std::thread rebuilds([&] {
    // Even rounds install second and odd rounds first. As the table starts out as first, each
    // round really changes it.
    for (int round = 0; exchanging; ++round) useInterfaces(round % 2 == 0 ? second : first);
  });
  for (int i = 0; i < 8; ++i) {
    ConfigReplyHeader reply{};
    std::array<uint8_t, kGeneralBlockSize> general{};
    EXPECT_EQ(GetConfig(reply, general, BuildConfigRequest(box.identify(), CONFIG_CMD_GENERAL, 0)), 0) << i;
  }
  exchanging = false;
  rebuilds.join();
}

TEST_F(ConfigExchangeTest, ADiscoveryReplyReachesTheModel) {
  BoxLanService& box = startBox();
  {
    std::lock_guard lock(g_csServerList);
    AddServer("127.0.0.1", "Office", "1", "", "1");
  }
  g_discoveryReady = true;
  SendSocket();
  // One pass may not bring the reply, so up to twenty are made. The lock is taken after
  // ParseUdpPacket and released at the end of each pass, so parsing never runs while this thread
  // holds the list.
  for (int pass = 0; pass < 20; ++pass) {
    ParseUdpPacket();
    std::lock_guard lock(g_csServerList);
    if (!FindServerByIp("127.0.0.1")->identify.empty()) break;
  }
  std::lock_guard lock(g_csServerList);
  EXPECT_EQ(FindServerByIp("127.0.0.1")->identify, box.identify());
}

}  // namespace
