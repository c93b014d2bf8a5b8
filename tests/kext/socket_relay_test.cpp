#include <atomic>
#include <cstring>
#include <thread>

#include "kext/byte_order.h"
#include "kext/socket_relay.h"
#include "platform/iokit/clock.h"
#include "tests/kext/kext_fixture.h"

namespace {

using namespace std::chrono_literals;

class SocketRelay : public KextFixture {
 protected:
  // A connected stream socket of a helper that answers as usual.
  _qv_socket* connected(FakeHelper& helper) {
    EXPECT_EQ(helper.openResult(), kIOReturnSuccess);
    _qv_socket* so = nullptr;
    EXPECT_EQ(qv_sock_socket(2, 1, 0, &so), 0);
    EXPECT_EQ(qv_sock_connect(so, 0x0100007F, __builtin_bswap16(7), 10), 0);
    return so;
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(first + i);
  return data;
}

TEST_F(SocketRelay, ASendIsCutIntoPiecesOfAtMost3840Bytes) {
  FakeHelper helper(standardAnswers());
  _qv_socket* so = connected(helper);
  const std::vector<uint8_t> data = bytes(10000);
  size_t sent = 0;
  ASSERT_EQ(qv_sock_send(so, data.data(), data.size(), 0, &sent), 0);
  EXPECT_EQ(sent, 10000u);
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return sentData(events, 10).size() == 10000; }));
  std::vector<size_t> pieces;
  for (const SocketEvent& event : helper.events()) {
    if (event.op == 24) pieces.push_back(event.data.size());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{3840, 3840, 2320}));
  EXPECT_EQ(sentData(helper.events(), 10), data);
  qv_sock_close(so);
}

TEST_F(SocketRelay, AStreamReceiveReturnsOnePieceAtATimeAndZeroAtTheEnd) {
  FakeHelper helper(standardAnswers());
  _qv_socket* so = connected(helper);
  ASSERT_EQ(helper.push(10, 0, {1, 2, 3, 4}), kIOReturnSuccess);
  ASSERT_EQ(helper.push(10, 0, {5, 6, 7}), kIOReturnSuccess);
  ASSERT_EQ(helper.push(10, 0, {}), kIOReturnSuccess);  // end of stream
  uint8_t buffer[6] = {};
  size_t received = 0;
  ASSERT_EQ(qv_sock_receive(so, buffer, 6, 0, &received), 0);
  EXPECT_EQ(received, 4u);
  ASSERT_EQ(qv_sock_receive(so, buffer, 2, 0, &received), 0);
  EXPECT_EQ(received, 2u);
  EXPECT_EQ(buffer[1], 6);
  ASSERT_EQ(qv_sock_receive(so, buffer, 6, 0, &received), 0);
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(buffer[0], 7);
  ASSERT_EQ(qv_sock_receive(so, buffer, 6, 0, &received), 0);
  EXPECT_EQ(received, 0u);
  ASSERT_EQ(qv_sock_receive(so, buffer, 6, 0, &received), 0);
  EXPECT_EQ(received, 0u);
  qv_sock_close(so);
}

TEST_F(SocketRelay, AConnectionErrorEndsReceivesAndSends) {
  FakeHelper helper(standardAnswers());
  _qv_socket* so = connected(helper);
  ASSERT_EQ(helper.push(10, 54, {}), kIOReturnSuccess);  // reset by the peer
  uint8_t buffer[4];
  size_t n = 0;
  EXPECT_EQ(qv_sock_receive(so, buffer, 4, 0, &n), -1);
  EXPECT_EQ(qv_sock_send(so, buffer, 4, 0, &n), -1);
  qv_sock_close(so);
}

TEST_F(SocketRelay, EachReceiveFromReturnsOneDatagramWithItsSource) {
  const uint8_t source[16] = {16, 2, 0x1C, 0xF4, 127, 0, 0, 2};
  std::atomic<int> asked{0};
  FakeHelper helper([&](FakeHelper& h, const SocketEvent& event) {
    standardAnswers()(h, event);
    if (event.op != 26) return;
    EXPECT_EQ(event.fields[1], 173u);
    h.push(static_cast<int32_t>(event.fields[0]), 0, bytes(asked++ == 0 ? 7 : 173, 'Q'), 1, source);
  });
  _qv_socket* so = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 2, 17, &so), 0);
  uint8_t buffer[173];
  uint8_t from[16] = {};
  size_t total = 0;
  ASSERT_EQ(qv_sock_receive_from(so, buffer, sizeof buffer, from, 0, &total), 0);
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(std::memcmp(from, source, 16), 0);
  ASSERT_EQ(qv_sock_receive_from(so, buffer, sizeof buffer, from, 0, &total), 0);
  EXPECT_EQ(total, 173u);
  EXPECT_EQ(buffer[172], static_cast<uint8_t>('Q' + 172));
  qv_sock_close(so);
}

TEST_F(SocketRelay, AReceiveTimeOutIsReturnedAsItsStatus) {
  FakeHelper helper([&](FakeHelper& h, const SocketEvent& event) {
    standardAnswers()(h, event);
    if (event.op == 26) h.push(static_cast<int32_t>(event.fields[0]), 35, {}, 1);
  });
  _qv_socket* so = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 2, 17, &so), 0);
  uint8_t buffer[16];
  uint8_t from[16];
  size_t total = 0;
  EXPECT_EQ(qv_sock_receive_from(so, buffer, sizeof buffer, from, 0, &total), 35);
  EXPECT_EQ(total, 0u);
  qv_sock_close(so);
}

TEST_F(SocketRelay, AcceptGivesANewHandleAndARefusalGivesNone) {
  std::atomic<int> accepts{0};
  FakeHelper helper([&](FakeHelper& h, const SocketEvent& event) {
    standardAnswers()(h, event);
    if (event.op == 21) {
      const int32_t fd = static_cast<int32_t>(event.fields[0]);
      if (accepts++ == 0) {
        h.answerAccept(fd, 0, 77, 0x0200007F);
      } else {
        h.answerAccept(fd, 53, 0, 0);
      }
    }
  });
  _qv_socket* listener = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 1, 0, &listener), 0);
  ASSERT_EQ(qv_sock_bind(listener, 0x0100007F, __builtin_bswap16(9000)), 0);
  ASSERT_EQ(qv_sock_listen(listener, 5), 0);
  _qv_socket* accepted = nullptr;
  ASSERT_EQ(qv_sock_accept(listener, &accepted), 0);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(qv_sock_descriptor(accepted), 77);
  EXPECT_EQ(qv_sock_accepted_value(accepted), 0x0200007Fu);
  _qv_socket* none = nullptr;
  EXPECT_EQ(qv_sock_accept(listener, &none), 53);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(helper.push(77, 0, {9}), kIOReturnSuccess);  // the accepted socket receives its own data
  uint8_t b = 0;
  size_t n = 0;
  ASSERT_EQ(qv_sock_receive(accepted, &b, 1, 0, &n), 0);
  EXPECT_EQ(b, 9);
  qv_sock_close(accepted);
  qv_sock_close(listener);
}

TEST_F(SocketRelay, AnswersForUnknownDescriptorsAreLoggedAndIgnored) {
  FakeHelper helper(standardAnswers());
  ASSERT_EQ(helper.answerStatus(4242, 0), kIOReturnSuccess);
  ASSERT_EQ(helper.push(4242, 0, {1}), kIOReturnSuccess);
  EXPECT_TRUE(log_->contains("TE:report_qv_sock_status: err socket 4242 not found"));
  EXPECT_TRUE(log_->contains("TE:report_qv_sock_recv err: socket:4242 not found"));
}

TEST_F(SocketRelay, ShutdownAndCloseWakeABlockedReceiver) {
  iokit::ScopedManualClock clock;
  FakeHelper helper(standardAnswers(), 1);
  for (bool useClose : {false, true}) {
    _qv_socket* so = connected(helper);
    ASSERT_TRUE(clock->waitForWaiters(1));  // the helper's reader, back in its wait for events
    std::atomic<int> result{1};
    std::thread receiver([&] {
      uint8_t buffer[8];
      size_t n = 0;
      result = qv_sock_receive(so, buffer, sizeof buffer, 0, &n);
    });
    // The receiver blocks before its handle is closed: a close never frees a handle a receiver still uses.
    ASSERT_TRUE(clock->waitForWaiters(2));
    if (useClose) {
      qv_sock_close(so);
      receiver.join();
    } else {
      EXPECT_EQ(qv_sock_shutdown(so, 2), 0);
      receiver.join();
      qv_sock_close(so);
    }
    EXPECT_EQ(result.load(), -1) << (useClose ? "close" : "shutdown");
  }
  EXPECT_EQ(qv_relay_live_handles(), 0u);
}

TEST_F(SocketRelay, TheHelpersDeathFailsEveryWaiterAndItsHandles) {
  FakeHelper helper([&](FakeHelper& h, const SocketEvent& event) {
    if (event.op != 23) standardAnswers()(h, event);  // connects are never answered
  });
  _qv_socket* stream = nullptr;
  _qv_socket* datagram = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 1, 0, &stream), 0);
  ASSERT_EQ(qv_sock_socket(2, 2, 17, &datagram), 0);
  std::atomic<int> connectResult{-100}, receiveResult{-100}, receiveFromResult{-100};
  std::thread connecter([&] { connectResult = qv_sock_connect(stream, 0x0100007F, 1, 10); });
  std::thread receiver([&] {
    uint8_t b[4];
    size_t n = 0;
    receiveResult = qv_sock_receive(stream, b, 4, 0, &n);
  });
  std::thread datagramReceiver([&] {
    uint8_t b[4], from[16];
    size_t n = 0;
    receiveFromResult = qv_sock_receive_from(datagram, b, 4, from, 0, &n);
  });
  ASSERT_TRUE(helper.waitFor([](const auto& events) {
    bool connect = false, receiveFrom = false;
    for (const auto& e : events) {
      connect |= e.op == 23;
      receiveFrom |= e.op == 26;
    }
    return connect && receiveFrom;
  }));
  helper.close();
  connecter.join();
  receiver.join();
  datagramReceiver.join();
  EXPECT_EQ(connectResult.load(), kQvHelperGone);
  EXPECT_EQ(receiveResult.load(), -1);
  EXPECT_EQ(receiveFromResult.load(), kQvHelperGone);
  EXPECT_EQ(socket_helper_up.load(), 0u);
  size_t n = 0;
  EXPECT_EQ(qv_sock_send(stream, "x", 1, 0, &n), -1);
  // A new helper's descriptors do not reach the old handles.
  FakeHelper next(standardAnswers());
  EXPECT_EQ(qv_sock_setsockopt(stream, SOL_SOCKET_MAC, SO_REUSEADDR_MAC, 1), kQvHelperGone);
  qv_sock_close(stream);
  qv_sock_close(datagram);
}

TEST_F(SocketRelay, ACreationWithoutAHelperFailsAfterABoundedWait) {
  iokit::ScopedManualClock clock;
  std::atomic<int> result{-100};
  std::thread creator([&] {
    _qv_socket* so = nullptr;
    result = qv_sock_socket(2, 1, 0, &so);
  });
  for (int step = 0; step < 10000 && result.load() == -100; ++step) {
    if (clock->waitForTimedWaiters(1, 50ms)) clock->advance(100ms);
  }
  creator.join();
  EXPECT_EQ(result.load(), kQvHelperGone);
  EXPECT_GE(clock->uptime(), 30ULL * kSecondScale);
}

TEST_F(SocketRelay, ACreationWaitingForAHelperGoesOnWhenOneOpens) {
  std::atomic<int> result{-100};
  std::thread creator([&] {
    _qv_socket* so = nullptr;
    result = qv_sock_socket(2, 1, 0, &so);
    if (so != nullptr) qv_sock_close(so);
  });
  FakeHelper helper(standardAnswers());
  creator.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(SocketRelay, AHelperThatCannotMakeASocketFailsTheCreation) {
  FakeHelper helper([](FakeHelper& h, const SocketEvent& event) {
    if (event.op == 16) h.answerCreate(-24);  // EMFILE
  });
  _qv_socket* so = nullptr;
  EXPECT_EQ(qv_sock_socket(2, 1, 0, &so), 24);
  EXPECT_EQ(so, nullptr);
}

// A helper that pushes faster than the extension reads waits in its selector-20 call.
TEST_F(SocketRelay, StreamDataBeyondTheQueueLimitWaitsForTheReader) {
  FakeHelper helper(standardAnswers());
  _qv_socket* so = connected(helper);
  const std::vector<uint8_t> piece = bytes(4064);
  const size_t pieces = kStreamQueueMax / piece.size() + 4;
  std::atomic<size_t> pushed{0};
  std::thread pusher([&] {
    for (size_t i = 0; i < pieces; ++i) {
      ASSERT_EQ(helper.push(10, 0, piece), kIOReturnSuccess);
      ++pushed;
    }
  });
  size_t total = 0;
  std::vector<uint8_t> buffer(8192);
  while (total < pieces * piece.size()) {
    size_t n = 0;
    ASSERT_EQ(qv_sock_receive(so, buffer.data(), buffer.size(), 0, &n), 0);
    // The pusher never gets more than the limit (plus the one piece in flight) ahead of the reader.
    EXPECT_LE(pushed.load() * piece.size(), total + n + kStreamQueueMax + 2 * piece.size());
    total += n;
  }
  pusher.join();
  qv_sock_close(so);
}

}  // namespace
