#include <atomic>
#include <thread>

#include "kext/socket_relay.h"
#include "kext/tcp_client.h"
#include "platform/iokit/clock.h"
#include "tests/kext/kext_fixture.h"

namespace {

using TcpClient = KextFixture;

TEST_F(TcpClient, ConnectsThroughTheRelayAndSetsItsTimeOutsAndNoDelay) {
  FakeHelper helper(standardAnswers());
  tcpClient* client = tcpClient::newTcpClient(0x0200007F, 20005);
  EXPECT_EQ(client->state(), tcpClient::TCP_CONNECT);
  tcpClient::deleteTcpClient(client);
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return !events.empty() && events.back().op == 17; }));
  const auto events = helper.events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[1].fields, (std::vector<uint32_t>{10, 0x0200007F, 0x0000254E, 10}));
  EXPECT_EQ(events[2].fields, (std::vector<uint32_t>{10, 0xFFFF, 0x1005, 20}));
  EXPECT_EQ(events[3].fields, (std::vector<uint32_t>{10, 0xFFFF, 0x1006, 0}));
  EXPECT_EQ(events[4].fields, (std::vector<uint32_t>{10, 6, 0x01, 1}));  // IPPROTO_TCP, TCP_NODELAY
}

TEST_F(TcpClient, ARefusedConnectLeavesItUnconnectedAndReadsFailAtOnce) {
  connectStatus_ = 61;
  FakeHelper helper(standardAnswers());
  tcpClient* client = tcpClient::newTcpClient(0x0200007F, 20005);
  EXPECT_NE(client->state(), tcpClient::TCP_CONNECT);
  EXPECT_EQ(client->lastSocketError(), 61);
  uint8_t buffer[4];
  EXPECT_EQ(client->readSize(buffer, 4), -1);
  EXPECT_EQ(client->writeSize(buffer, 4), -1);
  EXPECT_EQ(client->addLowPriorityBuf(buffer, 0), -1);
  tcpClient::deleteTcpClient(client);
}

TEST_F(TcpClient, ReadsExactlyWhatIsAskedAndThePeersCloseDisconnects) {
  FakeHelper helper(standardAnswers());
  tcpClient* client = tcpClient::newTcpClient(0x0200007F, 20005);
  ASSERT_EQ(client->state(), tcpClient::TCP_CONNECT);
  ASSERT_EQ(helper.push(10, 0, {1, 2, 3}), kIOReturnSuccess);
  ASSERT_EQ(helper.push(10, 0, {4, 5}), kIOReturnSuccess);
  ASSERT_EQ(helper.push(10, 0, {}), kIOReturnSuccess);
  uint8_t buffer[5] = {};
  ASSERT_EQ(client->readSize(buffer, 5), 0);
  EXPECT_EQ(buffer[4], 5);
  EXPECT_EQ(client->readSize(buffer, 1), -1);
  EXPECT_EQ(client->state(), tcpClient::TCP_DISCONNECT);
  tcpClient::deleteTcpClient(client);
}

// The sender is held up behind a long direct write while low-priority messages and then a high-priority
// one are queued: the high one goes before every low one still queued, and no message is split by another.
TEST_F(TcpClient, HighPriorityMessagesOvertakeQueuedLowOnesAndNoMessageIsInterleaved) {
  iokit::ScopedManualClock clock;
  FakeHelper helper(standardAnswers(), 1);
  tcpClient* client = tcpClient::newTcpClient(0x0200007F, 20005);
  ASSERT_EQ(client->state(), tcpClient::TCP_CONNECT);
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return events.size() >= 4; }));
  helper.pause(true);
  // More than the relay holds for a helper that does not read: the writer waits with the write lock held.
  std::vector<uint8_t> big(1200 * 1024, 'B');
  std::thread writer([&] { EXPECT_EQ(client->writeSize(big.data(), static_cast<uint32_t>(big.size())), 0); });
  ASSERT_TRUE(helper.waitHolding(1));     // the reader holds the first piece, outside the extension
  ASSERT_TRUE(clock->waitForWaiters(2));  // the sender waiting for work, the writer waiting for room
  const std::vector<std::vector<uint8_t>> lows = {
      std::vector<uint8_t>(500, 'L'), std::vector<uint8_t>(500, 'M'), std::vector<uint8_t>(500, 'N')};
  for (const auto& low : lows) ASSERT_EQ(client->addLowPriorityBuf(low.data(), 500), 500);
  const std::vector<uint8_t> high(300, 'H');
  ASSERT_EQ(client->addHighPriorityBuf(high.data(), 300), 300);
  helper.pause(false);
  writer.join();
  const size_t total = big.size() + 3 * 500 + 300;
  // 1.2 MB in pieces of 3840 bytes through the test's helper: a busy machine under ThreadSanitizer needs
  // far more than the usual bound.
  ASSERT_TRUE(helper.waitFor([&](const auto& events) { return sentData(events, 10).size() == total; },
                             std::chrono::seconds(180)));
  const std::vector<uint8_t> stream = sentData(helper.events(), 10);
  // Messages as runs of one letter, in the order they were written.
  std::string order;
  std::vector<size_t> lengths;
  for (uint8_t b : stream) {
    if (order.empty() || order.back() != static_cast<char>(b)) {
      order.push_back(static_cast<char>(b));
      lengths.push_back(0);
    }
    ++lengths.back();
  }
  ASSERT_EQ(order.size(), 5u) << order;
  EXPECT_EQ(order[0], 'B');
  EXPECT_EQ(lengths[0], big.size());
  // At most the one low message the sender had already taken goes before the high one.
  const size_t highAt = order.find('H');
  EXPECT_LE(highAt, 2u) << order;
  std::string lowsSeen = order.substr(1);
  lowsSeen.erase(lowsSeen.find('H'), 1);
  EXPECT_EQ(lowsSeen, "LMN");
  tcpClient::deleteTcpClient(client);
}

}  // namespace
