#include "driver/tdi_tcp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/ws2def.h"
#include "platform/kernel/wsk.h"
#include "tests/wsk/loopback_peer.h"

using namespace std::chrono_literals;
using loopback::Bytes;
using loopback::pattern;

namespace {

constexpr ULONG kSessionTag = kernel::poolTag("TdiS");
constexpr LONG kNotConnected = static_cast<LONG>(0xFFFFFFFF);

using Session = std::unique_ptr<TdiTCPSession>;

Session newSession() {
  return Session(new (NonPagedPool, kSessionTag) TdiTCPSession());
}

IpPort loopbackPort(uint16_t port) {
  const SOCKADDR_IN address = kernel::ipv4SocketAddress(127, 0, 0, 1, port);
  return IpPort{address.sin_addr.s_addr, address.sin_port};
}

// Polls (real time, bounded) until the condition holds.
template <typename Condition>
bool waitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TcpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::poolResetAccounting(); }
  void TearDown() override {
    kernel::poolClearFailures();
    EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }

  // A session connected to listener_, with peer_ as the other end.
  Session connected() {
    Session session = newSession();
    EXPECT_EQ(session->connect(loopbackPort(listener_.port()), 0), STATUS_SUCCESS);
    peer_ = listener_.accept();
    EXPECT_TRUE(peer_.valid());
    return session;
  }

  kernel::ScopedWskTestState hooks_;
  kernel::DebugPrintCapture log_;
  loopback::Listener listener_;
  loopback::Connection peer_;
};

TEST_F(TcpSessionTest, NeverConnectedSessionRefusesTransfersWithoutTouchingTheBuffer) {
  Session session = newSession();
  Bytes buffer(16, 0xAB);
  EXPECT_EQ(session->receive(buffer.data(), 16, 0), kNotConnected);
  EXPECT_EQ(session->send(buffer.data(), 16, 0), kNotConnected);
  EXPECT_EQ(buffer, Bytes(16, 0xAB));
  EXPECT_EQ(session->disconnect(), STATUS_SUCCESS);
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

TEST_F(TcpSessionTest, ConnectedSessionMovesEveryByteWithAndWithoutATimeOut) {
  Session session = connected();
  EXPECT_TRUE(log_.contains("TdiTCPSession::connect ok"));
  EXPECT_EQ(session->state(), TdiTCPSession::kConnected);

  const Bytes outgoing = pattern(1 << 20);
  auto peerReceived = std::async(std::launch::async, [&] { return peer_.receive(outgoing.size()); });
  EXPECT_EQ(session->send(outgoing.data(), static_cast<ULONG>(outgoing.size()), 10000),
            static_cast<LONG>(outgoing.size()));
  EXPECT_TRUE(peerReceived.get() == outgoing);

  for (const ULONG timeoutMs : {0u, 10000u}) {
    const Bytes incoming = pattern(1 << 20, static_cast<uint8_t>(timeoutMs % 7));
    auto peerSent = std::async(std::launch::async, [&] { return peer_.sendAll(incoming); });
    Bytes received(incoming.size());
    EXPECT_EQ(session->receive(received.data(), static_cast<ULONG>(received.size()), timeoutMs),
              static_cast<LONG>(incoming.size()));
    EXPECT_TRUE(received == incoming);
    EXPECT_TRUE(peerSent.get());
  }

  EXPECT_EQ(session->disconnect(), STATUS_SUCCESS);
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
  EXPECT_EQ(session->disconnect(), STATUS_SUCCESS);  // the second returns at once
  EXPECT_TRUE(peer_.waitForEnd());
}

TEST_F(TcpSessionTest, RefusedConnectReturnsConnectionRefused) {
  loopback::RefusingPort refusing;
  Session session = newSession();
  EXPECT_EQ(session->connect(loopbackPort(refusing.port()), 3000), STATUS_CONNECTION_REFUSED);
  EXPECT_TRUE(log_.contains("TdiTCPSession::connect failed:C0000236"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

// The manual clock stands in for the 3 s: the connect is cancelled exactly when it reaches 3000 ms.
class ConnectTimeOutTest : public TcpSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectTimeOutTest, ConnectNobodyAnswersIsCancelledAfterItsTimeOut) {
  kernel::ScopedManualClock clock;
  loopback::UnansweredEndpoint unanswered;
  const bool stalled = GetParam();
  if (stalled) {
    kernel::wskStallNext(kernel::WskCall::kSocketConnect);
  } else if (!unanswered.ready()) {
    GTEST_SKIP() << "could not fill the listener's queue";
  }
  Session session = newSession();
  auto result =
      std::async(std::launch::async, [&] { return session->connect(loopbackPort(unanswered.port()), 3000); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(2999ms);
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(result.get(), STATUS_CANCELLED);
  EXPECT_TRUE(log_.contains("TdiTCPSession::connect failed:C0000120"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

INSTANTIATE_TEST_SUITE_P(RealOrStalled, ConnectTimeOutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stalled" : "FullBacklog"; });

class PeerCloseTest : public TcpSessionTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(PeerCloseTest, PeerClosingDuringA16ByteReceiveLeavesTheSessionIdle) {
  Session session = connected();
  Bytes buffer(16);
  auto result =
      std::async(std::launch::async, [&] { return session->receive(buffer.data(), 16, GetParam()); });
  ASSERT_TRUE(peer_.sendAll(pattern(5)));
  peer_.close();
  EXPECT_EQ(result.get(), -2);
  EXPECT_TRUE(log_.contains("TdiTCPSession::receive len not match 5/16"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
  EXPECT_EQ(session->receive(buffer.data(), 16, GetParam()), kNotConnected);
}

TEST_P(PeerCloseTest, ReceiveSomeTakesWhatHasArrivedThenSeesThePeersClose) {
  Session session = connected();
  ASSERT_TRUE(peer_.sendAll(pattern(40)));
  Bytes received;
  Bytes buffer(64, 0xEE);
  while (received.size() < 40) {
    const LONG got = session->receiveSome(buffer.data(), 64, GetParam());
    ASSERT_GT(got, 0);
    ASSERT_LE(static_cast<size_t>(got), 40 - received.size());
    received.insert(received.end(), buffer.begin(), buffer.begin() + got);
  }
  EXPECT_TRUE(received == pattern(40));
  peer_.close();
  EXPECT_EQ(session->receiveSome(buffer.data(), 64, GetParam()), -2);
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTimeOut, PeerCloseTest, ::testing::Values(0u, 10000u));

// The receive thread waits on its socket for the next message while writers go on sending.
TEST_F(TcpSessionTest, ReceiveWaitingOnItsSocketNeverHoldsUpASend) {
  Session session = connected();
  Bytes buffer(8);
  auto waiting = std::async(std::launch::async, [&] { return session->receiveSome(buffer.data(), 8, 0); });
  const Bytes outgoing = pattern(1 << 20);
  auto peerReceived = std::async(std::launch::async, [&] { return peer_.receive(outgoing.size()); });
  const Bytes head = pattern(7, 3);
  EXPECT_EQ(session->send(head.data(), 7, 0), 7);
  EXPECT_EQ(
      session->sendGathered(head.data(), 0, outgoing.data(), static_cast<ULONG>(outgoing.size() - 7), 0),
      static_cast<LONG>(outgoing.size() - 7));
  Bytes expected = head;
  expected.insert(expected.end(), outgoing.begin(), outgoing.end() - 7);
  EXPECT_TRUE(peerReceived.get() == expected);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(peer_.sendAll(pattern(8)));
  EXPECT_EQ(waiting.get(), 8);
  EXPECT_TRUE(buffer == pattern(8));
}

TEST_F(TcpSessionTest, IdleTimeOutStartsAgainWheneverBytesArrive) {
  kernel::ScopedManualClock clock;
  Session session = connected();
  Bytes buffer(30);
  auto result = std::async(std::launch::async, [&] { return session->receive(buffer.data(), 30, 10000); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  // 18 s in all, never 10 s without a byte: a limit on the whole receive would have ended it. Each chunk
  // is taken before the clock moves on, as it would be in real time.
  for (uint8_t chunk = 0; chunk < 3; ++chunk) {
    clock->advance(6s);
    const size_t received = kernel::wskCompletedCalls(kernel::WskCall::kReceive);
    ASSERT_TRUE(peer_.sendAll(pattern(10, static_cast<uint8_t>(10 * chunk))));
    if (chunk == 2) break;
    ASSERT_TRUE(waitUntil([&] { return kernel::wskCompletedCalls(kernel::WskCall::kReceive) > received; }));
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
  }
  EXPECT_EQ(result.get(), 30);
  EXPECT_TRUE(buffer == pattern(30));

  auto silent = std::async(std::launch::async, [&] { return session->receive(buffer.data(), 16, 10000); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(9999ms);
  EXPECT_EQ(silent.wait_for(0ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(silent.get(), STATUS_IO_TIMEOUT);
  EXPECT_TRUE(log_.contains("TdiTCPSession::receive failed:C00000B5"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
  EXPECT_TRUE(peer_.waitForEnd());
}

// A peer that reads slowly (a printer out of paper behind the box) does not end a long send; one that
// takes no byte for a whole period does.
TEST_F(TcpSessionTest, SendTimeOutLimitsProgressNotTheLengthOfTheCall) {
  kernel::ScopedManualClock clock;
  Session session = connected();
  // Far more than the socket buffers of both ends hold, so the send waits for the peer.
  const Bytes outgoing = pattern(32u << 20);
  const auto length = static_cast<ULONG>(outgoing.size());
  auto slow = std::async(std::launch::async, [&] { return session->send(outgoing.data(), length, 10000); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(6s);
  Bytes received = peer_.receive(1u << 20);
  EXPECT_EQ(received.size(), 1u << 20);
  // 12 s since the send began, never 10 s without progress.
  clock->advance(6s);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  // A long real-time limit: 31 MiB under ThreadSanitizer on a loaded machine can take a while.
  const Bytes rest = peer_.receive(outgoing.size() - received.size(), 60s);
  received.insert(received.end(), rest.begin(), rest.end());
  if (received.size() != outgoing.size()) session->cancel();  // never leave the send waiting
  EXPECT_EQ(slow.get(), static_cast<LONG>(length));
  EXPECT_TRUE(received == outgoing);

  // The peer reads no more: periods go by while the socket buffers still take bytes, then one without.
  // More than the largest socket buffers of both ends together.
  const Bytes more(64u << 20);
  auto stalled = std::async(
      std::launch::async, [&] { return session->send(more.data(), static_cast<ULONG>(more.size()), 10000); });
  for (int period = 0; period < 100 && stalled.wait_for(0ms) == std::future_status::timeout; ++period) {
    if (clock->waitForTimedWaiters(1, 100ms)) clock->advance(10s);
  }
  EXPECT_EQ(stalled.get(), STATUS_IO_TIMEOUT);
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

// Threads waiting behind a writer judge it by sentBytes(): while a peer reads steadily, the count must
// grow with what the peer takes, not only when the whole send returns or its period ends. The clock
// never moves here, so neither can happen before the peer has read everything. Both forms of send: a
// gathered one (a message's header and payload) goes on past its header.
class SendProgressTest : public TcpSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SendProgressTest, SentBytesGrowWhileOneLongSendIsStillGoing) {
  const bool gathered = GetParam();
  kernel::ScopedManualClock clock;
  Session session = connected();
  // Still going after the steps below: more than the steps and both ends' socket buffers together.
  const Bytes outgoing = pattern(48u << 20);
  const auto length = static_cast<ULONG>(outgoing.size());
  constexpr ULONG kHead = 14;
  auto sending = std::async(std::launch::async, [&] {
    return gathered ? session->sendGathered(outgoing.data(), kHead, outgoing.data() + kHead, length - kHead,
                                            10000)
                    : session->send(outgoing.data(), length, 10000);
  });
  Bytes received;
  constexpr size_t kStep = 8u << 20;  // more than the socket buffers hold, so each step frees room
  for (int step = 0; step < 3; ++step) {
    const ULONGLONG before = session->sentBytes();
    const Bytes part = peer_.receive(kStep, 60s);
    received.insert(received.end(), part.begin(), part.end());
    EXPECT_EQ(part.size(), kStep);
    if (part.size() != kStep) break;
    EXPECT_TRUE(waitUntil([&] { return session->sentBytes() > before; })) << "step " << step;
    EXPECT_EQ(sending.wait_for(0ms), std::future_status::timeout) << "step " << step;
  }
  const Bytes rest = peer_.receive(outgoing.size() - received.size(), 60s);
  received.insert(received.end(), rest.begin(), rest.end());
  if (received.size() != outgoing.size()) session->cancel();  // never leave the send waiting
  EXPECT_EQ(sending.get(), static_cast<LONG>(length));
  EXPECT_TRUE(received == outgoing);
  EXPECT_EQ(session->sentBytes(), length);
}

INSTANTIATE_TEST_SUITE_P(PlainOrGathered, SendProgressTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gathered" : "Plain"; });

TEST_F(TcpSessionTest, CancelEndsAConnectInProgressAndEveryLaterOne) {
  kernel::ScopedManualClock clock;  // only to see the connect waiting
  kernel::wskStallNext(kernel::WskCall::kSocketConnect);
  Session session = newSession();
  auto result =
      std::async(std::launch::async, [&] { return session->connect(loopbackPort(listener_.port()), 0); });
  ASSERT_TRUE(clock->waitForWaiters(1));
  session->cancel();
  EXPECT_EQ(result.get(), STATUS_CANCELLED);
  EXPECT_EQ(session->connect(loopbackPort(listener_.port()), 0), STATUS_CANCELLED);
  EXPECT_FALSE(listener_.accept(20ms).valid());
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

class CancelTransferTest : public TcpSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelTransferTest, CancelEndsAPendingTransferAndLeavesTheSessionIdle) {
  kernel::ScopedManualClock clock;
  Session session = connected();
  const bool sending = GetParam();
  // A send larger than both socket buffers stays pending while the peer reads nothing.
  Bytes buffer(sending ? 64 << 20 : 16);
  const auto length = static_cast<ULONG>(buffer.size());
  auto result = std::async(std::launch::async, [&] {
    return sending ? session->send(buffer.data(), length, 0) : session->receive(buffer.data(), length, 0);
  });
  ASSERT_TRUE(clock->waitForWaiters(1));
  session->cancel();
  EXPECT_EQ(result.get(), STATUS_CANCELLED);
  EXPECT_TRUE(log_.contains(sending ? "TdiTCPSession::send failed:C0000120"
                                    : "TdiTCPSession::receive failed:C0000120"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
  EXPECT_TRUE(peer_.waitForEnd());
}

INSTANTIATE_TEST_SUITE_P(SendOrReceive, CancelTransferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Send" : "Receive"; });

// cancel() at any moment of a connect that the peer answers: whatever wins, nothing leaks or is used
// after it is freed (run under AddressSanitizer and ThreadSanitizer).
TEST_F(TcpSessionTest, CancelRacingAConnectNeverLeaksOrCrashes) {
  std::mt19937 random(42);
  for (int round = 0; round < 40; ++round) {
    Session session = newSession();
    std::thread connector([&] {
      const NTSTATUS status = session->connect(loopbackPort(listener_.port()), 0);
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
    });
    // The cancel comes at a random moment of the connect: a busy wait of up to 200 us. Yielding instead
    // gave the core away to whatever else ran on it, a few milliseconds a time on a loaded machine.
    const auto cancelAt = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 200);
    while (std::chrono::steady_clock::now() < cancelAt) {
    }
    session->cancel();
    connector.join();
    session->disconnect();
    session.reset();
    while (listener_.accept(0ms).valid()) {
    }
  }
}

TEST_F(TcpSessionTest, DisconnectFromAnotherThreadEndsAPendingReceive) {
  kernel::ScopedManualClock clock;
  Session session = connected();
  Bytes buffer(16);
  auto result = std::async(std::launch::async, [&] { return session->receive(buffer.data(), 16, 0); });
  ASSERT_TRUE(clock->waitForWaiters(1));
  EXPECT_EQ(session->disconnect(), STATUS_SUCCESS);
  EXPECT_EQ(result.get(), STATUS_CONNECTION_ABORTED);
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

TEST_F(TcpSessionTest, FailedSendDisconnectsSoLaterSendsFindNoConnection) {
  Session session = connected();
  kernel::wskFailNext(kernel::WskCall::kSend, STATUS_CONNECTION_RESET);
  const Bytes bytes = pattern(8);
  EXPECT_EQ(session->send(bytes.data(), 8, 0), STATUS_CONNECTION_RESET);
  EXPECT_TRUE(log_.contains("TdiTCPSession::send failed:C000020D"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
  EXPECT_EQ(session->send(bytes.data(), 8, 0), kNotConnected);
  EXPECT_TRUE(peer_.waitForEnd());
}

TEST_F(TcpSessionTest, DeletingAConnectedSessionClosesItsSocket) {
  Session session = connected();
  session.reset();
  EXPECT_TRUE(peer_.waitForEnd());
}

TEST_F(TcpSessionTest, FailedCloseIsLoggedAndReturned) {
  Session session = connected();
  kernel::wskFailNext(kernel::WskCall::kCloseSocket, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(session->disconnect(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log_.contains("TdiTCPSession::disconnect close socket failed:C0000001"));
  EXPECT_EQ(session->state(), TdiTCPSession::kIdle);
}

TEST_F(TcpSessionTest, OutOfMemoryFailsOnlyTheConnectNeverATransferOrTheClose) {
  kernel::poolFailTag(kernel::poolTag("Irp "));
  {
    Session session = newSession();
    EXPECT_EQ(session->connect(loopbackPort(listener_.port()), 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(log_.contains("TdiTCPSession::connect malloc error"));
  }
  kernel::poolClearFailures();

  // Every IRP and descriptor a transfer or the close needs was taken with the connect.
  Session session = connected();
  kernel::poolFailAfter(0);
  const Bytes head = pattern(5);
  const Bytes body = pattern(3000, 9);
  EXPECT_EQ(session->sendGathered(head.data(), 5, body.data(), 3000, 10000), 3005);
  Bytes both = head;
  both.insert(both.end(), body.begin(), body.end());
  EXPECT_TRUE(peer_.receive(both.size()) == both);
  ASSERT_TRUE(peer_.sendAll(pattern(64)));
  Bytes received(64);
  EXPECT_EQ(session->receive(received.data(), 64, 0), 64);
  EXPECT_TRUE(received == pattern(64));
  EXPECT_EQ(session->disconnect(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
  EXPECT_TRUE(peer_.waitForEnd());
}

struct SetupFailure {
  kernel::WskCall call;
  NTSTATUS status;
  const char* log;
};

void PrintTo(const SetupFailure& failure, std::ostream* out) {
  *out << failure.log;
}

class SetupFailureTest : public TcpSessionTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailureTest, IsLoggedAndLeavesASessionWhoseOperationsFail) {
  kernel::wskFailNext(GetParam().call, GetParam().status);
  Session session = newSession();
  EXPECT_TRUE(log_.contains(GetParam().log));
  EXPECT_EQ(session->connect(loopbackPort(listener_.port()), 0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(log_.contains("TdiTCPSession::connect no wskProviderNpi.Dispatch"));
  Bytes buffer(4);
  EXPECT_EQ(session->receive(buffer.data(), 4, 0), kNotConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailureTest,
    ::testing::Values(SetupFailure{kernel::WskCall::kRegister, STATUS_INSUFFICIENT_RESOURCES,
                                   "WskRegister err:C000009A"},
                      SetupFailure{kernel::WskCall::kCaptureProviderNPI, STATUS_NOINTERFACE,
                                   "WskCaptureProviderNPI err:STATUS_NOINTERFACE"},
                      SetupFailure{kernel::WskCall::kCaptureProviderNPI, STATUS_DEVICE_NOT_READY,
                                   "WskCaptureProviderNPI err:STATUS_DEVICE_NOT_READY"},
                      SetupFailure{kernel::WskCall::kCaptureProviderNPI, STATUS_UNSUCCESSFUL,
                                   "WskCaptureProviderNPI err:C0000001"}));

}  // namespace
