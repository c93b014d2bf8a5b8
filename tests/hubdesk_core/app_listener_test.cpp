// The companion port on loopback, asked by the companion client.
#include "hubdesk/core/app_listener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "lan_fixture.h"
#include "platform/win32/debug_output.h"
#include "testbed/companion/companion_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sends datagrams to the listener's port on loopback and checks the replies byte by byte or
// through the companion client's decoding. SetUp opens the socket and fills the shared server
// list, which the tests change under g_csServerList. One call of ListenForAppPacket serves one
// request, so each test runs exactly as many passes as it has requests. The last two tests need no
// traffic: they call the sender check and the request parser directly.
class AppListenerTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    useInterfaces({loopbackAdapter("127.0.0.1", 1)});
    // The port and the interfaces are settled before OpenAppSocket, and the free port keeps a run
    // clear of ports already in use.
    g_appPort = freePort();
    ASSERT_TRUE(OpenAppSocket());
    std::lock_guard lock(g_csServerList);
    for (const char* ip : {"10.0.0.5", "10.0.0.6", "10.0.0.7"})
      AddServer(ip, "Box", "1", "00:1C:42:00:00:01", "1");
  }

  // One request answered by one pass of the listener.
  Bytes ask(int type, const std::string& ip = "", int fileSize = 0) {
    // The client blocks until its reply comes, so the listener's pass has to run on another
    // thread.
    auto pass = std::async(std::launch::async, [this] { listener_.ListenForAppPacket(); });
    Bytes reply = tethra::companion::ask("127.0.0.1", g_appPort, type, ip, fileSize, 6000);
    // Waiting for the pass to end keeps two requests from using listener_ at once.
    pass.get();
    return reply;
  }

  CAppListener listener_;
};

TEST_F(AppListenerTest, TheServerListHoldsTheAddressesInModelOrder) {
  const Bytes reply = ask(APP_CMD_SERVER_LIST);
  ASSERT_EQ(reply.size(), kServerListReplySize);
  EXPECT_EQ(tethra::companion::serverAddresses(reply),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  Bytes expected(kServerListReplySize, 0);
  expected[40] = 3;  // the count
  // The addresses stand in slots of 16 bytes from offset 44, so the three begin at 44, 60 and 76.
  // Each takes 8 characters, and comparing the whole reply proves that the rest is zero.
  for (size_t i = 0; i < 3; ++i)
    std::memcpy(expected.data() + 44 + 16 * i, ("10.0.0." + std::to_string(5 + i)).c_str(), 8);
  EXPECT_EQ(reply, expected);

  // More servers than the reply holds: the first 64, never beyond its end.
  {
    // The inner scope gives the lock up before the next request, which is answered on another
    // thread.
    std::lock_guard lock(g_csServerList);
    for (int i = 0; i < 70; ++i) AddServer("10.1.0." + std::to_string(i + 1), "Box", "1", "", "1");
  }
  const Bytes full = ask(APP_CMD_SERVER_LIST);
  ASSERT_EQ(full.size(), kServerListReplySize);
  const auto addresses = tethra::companion::serverAddresses(full);
  ASSERT_EQ(addresses.size(), kServerListMax);
  EXPECT_EQ(addresses.back(), "10.1.0.61");
}

TEST_F(AppListenerTest, ServerDetailsDevicesAndTheOtherTypes) {
  {
    std::lock_guard lock(g_csServerList);
    FindServerByIp("10.0.0.6")->modelName = "SB-4";
    auto devices = std::make_unique<CDeviceList>();
    for (const char* no : {"3", "12"}) {
      devices->push_back(std::make_unique<CDevice>());
      devices->back()->deviceNo = no;
    }
    // The list is built in full first and then handed over, so devices must not be used after this
    // call.
    DataUtility("10.0.0.6", std::move(devices));
  }
  const std::string info =
      tethra::companion::describeReply(APP_CMD_SERVER_INFO, ask(APP_CMD_SERVER_INFO, "10.0.0.6"));
  EXPECT_NE(info.find("known: 1"), std::string::npos);
  EXPECT_NE(info.find("model: SB-4"), std::string::npos);
  EXPECT_NE(info.find("mac: 00:1C:42:00:00:01"), std::string::npos);
  // A server that is not known still gets a reply of its length.
  EXPECT_EQ(ask(APP_CMD_SERVER_INFO, "10.9.9.9").size(), kServerInfoReplySize);
  const std::string devices =
      tethra::companion::describeReply(APP_CMD_DEVICE_LIST, ask(APP_CMD_DEVICE_LIST, "10.0.0.6"));
  EXPECT_EQ(devices, "address: 10.0.0.6\ndevice: 3\ndevice: 12\n");

  EXPECT_EQ(ask(APP_CMD_4), Bytes(4, 0));
  EXPECT_EQ(ask(APP_CMD_IMAGE_FILE, "", 0), Bytes(5, 0));
  win32::DebugOutputCapture log;
  Bytes unknown(2048, 0);
  {
    std::lock_guard lock(g_csServerList);
    // Called directly, without a datagram, so the test itself holds the lock over the server list.
    EXPECT_EQ(listener_.HandleAppCommand(9, "", 0, unknown), -1);
  }
  EXPECT_TRUE(log.contains("[AppListener] get unkown command."));
}

TEST_F(AppListenerTest, TheDatagramAfterAnAnnouncedFileIsTheFileNotARequest) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_appPort);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  const Bytes announced = tethra::companion::encodeRequest(APP_CMD_IMAGE_FILE, "", 1000);
  const Bytes fileLikeARequest = tethra::companion::encodeRequest(APP_CMD_SERVER_LIST);
  ::sendto(fd, announced.data(), announced.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(fd, fileLikeARequest.data(), fileLikeARequest.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  // Both datagrams were sent before this single pass, so it can take the announcement and the file
  // together on the test's own thread.
  listener_.ListenForAppPacket();
  Bytes reply(2048);
  // The 5 bytes are the reply to the announcement.
  EXPECT_EQ(::recv(fd, reply.data(), reply.size(), 0), 5);
  EXPECT_EQ(::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT), -1);  // no server list
  ::close(fd);
}

TEST_F(AppListenerTest, ARequestOfTwentyNineBytesGetsNoReply) {
  auto pass = std::async(std::launch::async, [this] { listener_.ListenForAppPacket(); });
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_appPort);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  Bytes request = tethra::companion::encodeRequest(APP_CMD_SERVER_LIST);
  // An encoded request is 28 bytes long, and this makes it one too many.
  request.push_back(0);
  // The capture begins before the datagram is sent, so the listener's message cannot come too
  // early for it.
  win32::DebugOutputCapture log;
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Once the pass is over, an empty socket means that no reply was sent and not merely that none
  // has come yet.
  pass.get();
  EXPECT_TRUE(log.contains("[AppListener] size too big!!! rvSkNum:29"));
  char reply[8];
  EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_DONTWAIT), -1);
  ::close(fd);
}

TEST_F(AppListenerTest, OnlyLoopbackAndTheReceivingInterfacesSubnetAreAnswered) {
  LocalInterface lan{};
  std::strcpy(lan.ip, "192.168.1.20");
  std::strcpy(lan.mask, "255.255.255.0");
  // The zeroed structure leaves the mask empty, so no subnet can be worked out for this interface.
  LocalInterface noMask{};
  std::strcpy(noMask.ip, "192.168.1.20");
  struct Case {
    const char* sender;
    const LocalInterface& on;
    bool answered;
  };
  for (const Case& c :
       {Case{"192.168.1.77", lan, true}, Case{"192.168.2.77", lan, false}, Case{"8.8.8.8", lan, false},
        Case{"127.0.0.1", lan, true}, Case{"127.3.4.5", noMask, true}, Case{"192.168.1.77", noMask, false}}) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(AppSenderAllowed(inet_addr(c.sender), c.on), c.answered);
  }
}

TEST(AppCommands, RequestsAreReadWithinTheirFields) {
  Bytes request = tethra::companion::encodeRequest(APP_CMD_SERVER_INFO, "", 77);
  // The nines fill the address field from offset 4 up to 23. The file size behind it must still
  // read 77, which shows that the text stops at the field's end.
  std::memset(request.data() + 4, '9', 20);  // an address text without a terminator
  const auto command = ParseAppCommand(request);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->ip, std::string(20, '9'));
  EXPECT_EQ(command->fileSize, 77);
  // Three bytes do not even fill the type field; the missing ones count as zero, giving type 2 and
  // file size 0.
  const auto shortOne = ParseAppCommand(Bytes{2, 0, 0});
  ASSERT_TRUE(shortOne.has_value());
  EXPECT_EQ(shortOne->type, 2);
  EXPECT_EQ(shortOne->fileSize, 0);
  EXPECT_FALSE(ParseAppCommand(Bytes(29, 0)).has_value());
}

}  // namespace
