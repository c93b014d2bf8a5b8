// The socket helper against a scripted user client and real loopback peers: every socket event, the
// answers the kext waits for and the data it is pushed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <numeric>

#include "testbed/sockethelper/wire_format.h"
#include "tests/sockethelper/helper_fixture.h"
#include "tests/sockethelper/loopback_peers.h"

namespace tethra::sockethelper::testing {
namespace {

constexpr uint32_t kStream = 1, kDatagram = 2;
// These are the numbers used in the decoder's test, and the events below must have the field
// counts given there: connect, 23, takes descriptor, address, port and a time-out in seconds.
constexpr uint32_t kSocketOp = 16, kCloseOp = 17, kSetsockoptOp = 18, kBindOp = 19, kListenOp = 20,
                   kAcceptOp = 21, kShutdownOp = 22, kConnectOp = 23, kSendOp = 24, kReceiveFromOp = 26;
const uint32_t kLoopback = addressField(127, 0, 0, 1);

// Multiplying by 7 alone would repeat every 256 bytes; adding i / 251 shifts each repeat, so byte
// 0 is 0 and byte 256 is 1. Neighbouring pieces that are lost or swapped then show up in a
// comparison. The whole pattern repeats after 64256 bytes.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Looks at the length alone, whatever the status. A receive time-out is a zero-length record too,
// so this is of use just where none is set.
bool endsStream(const std::vector<RecvRecord>& records) {
  return !records.empty() && records.back().length == 0;
}

bool endsStreamOrFails(const std::vector<RecvRecord>& records) {
  return !records.empty() && (records.back().length == 0 || records.back().status != 0);
}

class RelayTest : public HelperTest {
 protected:
  // A stream socket connected to the echo server, its descriptor.
  uint32_t connectedStream(uint16_t port) {
    const uint32_t socket = createSocket(kStream, 0);
    event(kConnectOp, {socket, kLoopback, portField(port), 10});
    EXPECT_EQ(awaitStatus(socket), 0u);
    return socket;
  }

  // No status is awaited, because a send that fails shows up as a record of the stream. The last
  // piece may be short: 10 bytes in pieces of 4 go out as 4, 4 and 2.
  void sendInPieces(uint32_t socket, const std::vector<uint8_t>& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      event(kSendOp, {socket},
            std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  }
};

// Copies the calls in the order they were recorded, so index 0 is the first report and 1 the
// second, and the result stays valid while the helper goes on calling.
std::vector<RecordedCall> callsOf(const FakeState& state, uint32_t selector) {
  std::vector<RecordedCall> calls;
  for (const RecordedCall& call : state.calls) {
    if (call.selector == selector) calls.push_back(call);
  }
  return calls;
}

TEST_F(RelayTest, OpensAsSocketHelperAndReportsTheIpTableAgainWhenItChanges) {
  // The table and the count are shared with the helper, which calls the lambda below while the
  // test runs on; both sides take this mutex.
  std::mutex tableMutex;
  std::condition_variable looked;
  size_t looks = 0;
  std::vector<Ipv4Interface> table{{{192, 168, 1, 20}, {255, 255, 255, 0}}};
  HelperOptions options;
  options.ipInterval = std::chrono::milliseconds(20);
  options.interfaces = [&] {
    std::lock_guard lock(tableMutex);
    ++looks;
    looked.notify_all();
    return table;
  };
  startHelper(options);
  ASSERT_TRUE(fake_->waitFor([](const FakeState& s) { return !callsOf(s, kSelectorReportIp).empty(); }));
  EXPECT_EQ(fake_->state().openTypes, std::vector<uint32_t>{1});
  const std::vector<uint8_t> first = callsOf(fake_->state(), kSelectorReportIp).at(0).structure;
  ASSERT_EQ(first.size(), 240u);
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 9),
            (std::vector<uint8_t>{192, 168, 1, 20, 255, 255, 255, 0, 0}));

  {
    std::lock_guard lock(tableMutex);
    table.push_back({{10, 1, 2, 3}, {255, 0, 0, 0}});
  }
  ASSERT_TRUE(fake_->waitFor([](const FakeState& s) { return callsOf(s, kSelectorReportIp).size() >= 2; }));
  const std::vector<RecordedCall> reports = callsOf(fake_->state(), kSelectorReportIp);
  EXPECT_EQ(std::vector<uint8_t>(reports[1].structure.begin() + 8, reports[1].structure.begin() + 16),
            (std::vector<uint8_t>{10, 1, 2, 3, 255, 0, 0, 0}));

  // Looked at three more times, unchanged: not sent again.
  {
    std::unique_lock lock(tableMutex);
    // The count goes up as a look begins, so by the third new one the earlier ones have had their
    // chance to send a report.
    const size_t seen = looks;
    ASSERT_TRUE(looked.wait_for(lock, std::chrono::seconds(60), [&] { return looks >= seen + 3; }));
  }
  EXPECT_EQ(callsOf(fake_->state(), kSelectorReportIp).size(), 2u);
  stopHelper();  // before the table it reads goes
}

TEST_F(RelayTest, StreamToEchoServerComesBackInOrderInPiecesOfAtMost4064) {
  EchoServer echo;
  startHelper();
  const uint32_t socket = connectedStream(echo.port());
  EXPECT_GE(socket, 1u);
  event(kSetsockoptOp, {socket, 6, 1, 1});  // TCP_NODELAY
  EXPECT_EQ(awaitStatus(socket), 0u);

  const std::vector<uint8_t> sent = pattern(1 << 20);
  sendInPieces(socket, sent, kMaxSendData);
  const std::vector<RecvRecord> records = awaitStream(socket, [&](const std::vector<RecvRecord>& r) {
    size_t total = 0;
    for (const RecvRecord& record : r) total += record.data.size();
    return total >= sent.size();
  });
  EXPECT_EQ(streamBytes(records), sent);
  for (const RecvRecord& record : records) {
    EXPECT_EQ(record.status, 0u);
    EXPECT_EQ(record.length, record.data.size());
    // A zero length would tell the kext that the stream has ended, so no piece in the middle may
    // have it.
    EXPECT_GT(record.length, 0u);
    EXPECT_LE(record.length, kMaxRecvData);
  }

  // Our side ends its writing; the echo server ends the connection; the end is a zero-length piece.
  event(kShutdownOp, {socket, 1});
  EXPECT_EQ(awaitStatus(socket), 0u);
  const std::vector<RecvRecord> ended = awaitStream(socket, endsStream);
  EXPECT_EQ(ended.back().status, 0u);
  event(kCloseOp, {socket});
}

TEST_F(RelayTest, ConnectFailuresAnswerThePlatformsCodes) {
  UnansweredListener silent;
  const uint16_t closedPort = freePort(SOCK_STREAM);
  startHelper();

  const uint32_t refused = createSocket(kStream, 0);
  event(kConnectOp, {refused, kLoopback, portField(closedPort), 10});
  EXPECT_EQ(awaitStatus(refused), 61u);  // ECONNREFUSED

  const uint32_t unanswered = createSocket(kStream, 0);
  event(kConnectOp, {unanswered, kLoopback, portField(silent.port()), 1});
  EXPECT_EQ(awaitStatus(unanswered), 60u);  // ETIMEDOUT after the one second asked for
}

TEST_F(RelayTest, ConnectPortRemapReachesThePeerOnItsPort) {
  EchoServer echo;
  HelperOptions options;
  // The kext keeps asking for 20005 and the helper swaps in the real port; the echo proves that
  // the peer was reached.
  options.connectPorts = {{20005, echo.port()}};
  startHelper(options);
  const uint32_t socket = createSocket(kStream, 0);
  event(kConnectOp, {socket, kLoopback, portField(20005), 10});
  EXPECT_EQ(awaitStatus(socket), 0u);
  event(kSendOp, {socket}, {'p', 'i', 'n', 'g'});
  const auto records = awaitStream(socket, [](const auto& r) { return !r.empty(); });
  EXPECT_EQ(records[0].data, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
}

TEST_F(RelayTest, ListenerAcceptsOnItsRemappedPortWhileOtherSocketsGoOn) {
  const uint16_t realPort = freePort(SOCK_STREAM);
  EchoServer echo;
  HelperOptions options;
  // Here the map works on the bind: the kext binds 20005, the helper really listens on realPort,
  // and clients must connect to that.
  options.bindPorts = {{20005, realPort}};
  startHelper(options);
  const uint32_t listener = createSocket(kStream, 0);
  event(kSetsockoptOp, {listener, 0xFFFF, 4, 1});  // SO_REUSEADDR
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kBindOp, {listener, kLoopback, portField(20005)});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kListenOp, {listener, 5});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kAcceptOp, {listener});

  // The accept waits on its own socket's thread: another socket is served meanwhile.
  const uint32_t other = connectedStream(echo.port());
  event(kSendOp, {other}, {'x'});
  // The echo has to be back before any client connects, so the accept is still waiting while this
  // socket is served.
  awaitStream(other, [](const auto& r) { return !r.empty(); });

  const int client = connectTo(realPort);
  ASSERT_GE(client, 0);
  // The answer is found by the listener's descriptor and holds four values: listener, status, new
  // descriptor and peer address.
  const RecordedCall accepted = awaitCall(kSelectorSocketAccept, listener);
  ASSERT_EQ(accepted.scalars.size(), 4u);
  EXPECT_EQ(accepted.scalars[1], 0u);
  const uint32_t connection = static_cast<uint32_t>(accepted.scalars[2]);
  EXPECT_NE(connection, 0u);
  EXPECT_NE(connection, listener);
  EXPECT_NE(connection, other);
  EXPECT_EQ(accepted.scalars[3], kLoopback);

  // The kext greets its client; what the client sends comes back through the stream.
  event(kSendOp, {connection}, {'h', 'i', '\n'});
  char greeting[3] = {};
  ASSERT_EQ(::recv(client, greeting, sizeof greeting, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(greeting, 3), "hi\n");
  ASSERT_EQ(::send(client, "abc", 3, 0), 3);
  const auto records = awaitStream(connection, [](const auto& r) { return !r.empty(); });
  EXPECT_EQ(records[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  ::close(client);
  awaitStream(connection, endsStream);
}

TEST_F(RelayTest, AcceptedStreamFlowsAlsoWhenTheKextOnlyReads) {
  const uint16_t port = freePort(SOCK_STREAM);
  HelperOptions options;
  options.bindPorts = {{20005, port}};
  startHelper(options);
  const uint32_t listener = createSocket(kStream, 0);
  event(kBindOp, {listener, kLoopback, portField(20005)});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kListenOp, {listener, 5});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kAcceptOp, {listener});
  // No event names the accepted socket: its data still comes, once the kext has had time for its handle.
  const int client = connectTo(port);
  ASSERT_GE(client, 0);
  // The bytes are sent before the accept's answer is even looked for, so they can reach the helper
  // before the kext knows the descriptor they belong to.
  ASSERT_EQ(::send(client, "abc", 3, 0), 3);
  const uint32_t connection = static_cast<uint32_t>(awaitCall(kSelectorSocketAccept, listener).scalars.at(2));
  const auto records = awaitStream(connection, [](const auto& r) { return !r.empty(); });
  EXPECT_EQ(records[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  ::close(client);
}

TEST_F(RelayTest, SendTimeOutEndsTheStreamWithStatus35) {
  uint16_t port = 0;
  const int listener = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The small receive buffer is set on the listener before it listens, because an accepted
    // socket takes its size from there. Port 0 in the bind lets the system choose, and getsockname
    // reads the choice back.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
  }();
  startHelper();
  const uint32_t socket = createSocket(kStream, 0);
  event(kSetsockoptOp, {socket, 0xFFFF, 0x1001, 4096});  // SO_SNDBUF
  EXPECT_EQ(awaitStatus(socket), 0u);
  event(kSetsockoptOp, {socket, 0xFFFF, 0x1005, 1});  // send time-out
  EXPECT_EQ(awaitStatus(socket), 0u);
  event(kConnectOp, {socket, kLoopback, portField(port), 10});
  EXPECT_EQ(awaitStatus(socket), 0u);
  const int peer = ::accept(listener, nullptr, nullptr);  // and never reads
  ASSERT_GE(peer, 0);
  // 1 MiB is far more than the two small buffers hold, so a send must wait, and with nobody
  // reading it runs into the one-second time-out.
  sendInPieces(socket, pattern(1 << 20), kMaxSendData);
  const auto records = awaitStream(socket, [](const auto& r) { return !r.empty(); });
  EXPECT_EQ(records.back().status, 35u);
  EXPECT_EQ(records.back().length, 0u);
  ::close(peer);
  ::close(listener);
}

TEST_F(RelayTest, ClosingAListenerEndsItsAcceptWithAnError) {
  startHelper();
  const uint32_t listener = createSocket(kStream, 0);
  event(kBindOp, {listener, kLoopback, 0});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kListenOp, {listener, 5});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kAcceptOp, {listener});
  // The close follows without waiting, so it may come before or after the accept has begun to
  // block. Either way the accept is owed an answer, with 0 in place of a new descriptor.
  event(kCloseOp, {listener});
  const RecordedCall answer = awaitCall(kSelectorSocketAccept, listener);
  ASSERT_EQ(answer.scalars.size(), 4u);
  EXPECT_EQ(answer.scalars[1], 89u);  // ECANCELED
  EXPECT_EQ(answer.scalars[2], 0u);

  // The descriptor is gone for good; a new socket gets a new one.
  event(kListenOp, {listener, 5});
  EXPECT_EQ(awaitStatus(listener), 9u);  // EBADF
  // A number above the closed one means it was not reused, so a late event for the old socket does
  // not reach the new one.
  EXPECT_GT(createSocket(kStream, 0), listener);
}

TEST_F(RelayTest, ReceiveFromDeliversOneDatagramACallWithItsSource) {
  const uint16_t port = freePort(SOCK_DGRAM);
  const uint16_t senderPort = freePort(SOCK_DGRAM);
  startHelper();
  const uint32_t socket = createSocket(kDatagram, 17);
  event(kSetsockoptOp, {socket, 0xFFFF, 0x1006, 5});  // receive time-out
  EXPECT_EQ(awaitStatus(socket), 0u);
  event(kBindOp, {socket, kLoopback, portField(port)});
  EXPECT_EQ(awaitStatus(socket), 0u);

  const std::vector<uint8_t> bootup = pattern(7);
  const std::vector<uint8_t> announce = pattern(173);
  // Both datagrams are sent before the first receive. Each call asks for 173 bytes, yet the first
  // must return the 7-byte datagram alone and not fill up from the next.
  sendDatagram(senderPort, port, bootup);
  sendDatagram(senderPort, port, announce);
  for (const std::vector<uint8_t>* expected : {&bootup, &announce}) {
    event(kReceiveFromOp, {socket, 173});
    const RecvRecord record = awaitRecv(socket, kRecvKindReceiveFrom);
    EXPECT_EQ(record.status, 0u);
    EXPECT_EQ(record.length, expected->size());
    EXPECT_EQ(record.data, *expected);
    EXPECT_EQ(record.source,
              (std::vector<uint8_t>{16, 2, static_cast<uint8_t>(senderPort >> 8),
                                    static_cast<uint8_t>(senderPort), 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(RelayTest, ReceiveFromTimesOutWithStatus35) {
  startHelper();
  const uint32_t socket = createSocket(kDatagram, 17);
  event(kSetsockoptOp, {socket, 0xFFFF, 0x1006, 1});
  EXPECT_EQ(awaitStatus(socket), 0u);
  event(kBindOp, {socket, kLoopback, 0});
  EXPECT_EQ(awaitStatus(socket), 0u);
  // Nobody sends to this port, so the one-second time-out set above must produce the answer; it
  // comes as a record with status 35 and no data.
  event(kReceiveFromOp, {socket, 173});
  const RecvRecord record = awaitRecv(socket, kRecvKindReceiveFrom);
  EXPECT_EQ(record.status, 35u);
  EXPECT_EQ(record.length, 0u);
}

TEST_F(RelayTest, StreamReceiveTimeOutIsReportedAndTheStreamGoesOn) {
  EchoServer echo;
  startHelper();
  const uint32_t socket = connectedStream(echo.port());
  event(kSetsockoptOp, {socket, 0xFFFF, 0x1006, 1});
  EXPECT_EQ(awaitStatus(socket), 0u);
  const auto timedOut = awaitStream(socket, [](const auto& r) { return !r.empty(); });
  EXPECT_EQ(timedOut[0].status, 35u);
  EXPECT_EQ(timedOut[0].length, 0u);
  event(kSendOp, {socket}, {'o', 'k'});
  const auto records = awaitStream(socket, [](const auto& r) {
    // More time-outs may come before or after the echo, so the wait looks for data in any record,
    // not just the last.
    return std::any_of(r.begin(), r.end(), [](const RecvRecord& x) { return !x.data.empty(); });
  });
  EXPECT_EQ(streamBytes(records), (std::vector<uint8_t>{'o', 'k'}));
}

TEST_F(RelayTest, ResetConnectionEndsTheStreamWithItsError) {
  uint16_t port = 0;
  const int listener = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
  }();
  startHelper();
  const uint32_t socket = createSocket(kStream, 0);
  event(kConnectOp, {socket, kLoopback, portField(port), 10});
  EXPECT_EQ(awaitStatus(socket), 0u);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Linger on with zero seconds makes close send a reset in place of an orderly end, so the stream
  // finishes with ECONNRESET and not with a plain zero-length piece.
  const linger reset{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);
  const auto records = awaitStream(socket, [](const auto& r) { return !r.empty(); });
  EXPECT_EQ(records.back().status, 54u);  // ECONNRESET
  ::close(listener);
}

TEST_F(RelayTest, BadEventsAreAnsweredSoNoWaiterHangs) {
  startHelper();
  const uint32_t unknown = 4242;
  struct Case {
    std::vector<uint8_t> event;
    uint32_t selector;
    uint32_t status;
  };
  // Each answer must carry the descriptor from the event, 4242, because the wait below looks for
  // it. An unknown descriptor gives 9, EBADF. A wrong field count gives 22, EINVAL, although the
  // descriptor is unknown too, so the length is judged first.
  const Case cases[] = {
      {eventBytes(kSetsockoptOp, {unknown, 0xFFFF, 4, 1}), kSelectorSocketStatus, 9},
      {eventBytes(kConnectOp, {unknown, kLoopback, portField(1), 1}), kSelectorSocketStatus, 9},
      {eventBytes(kAcceptOp, {unknown}), kSelectorSocketAccept, 9},
      {eventBytes(kReceiveFromOp, {unknown, 173}), kSelectorSocketRecv, 9},
      {eventBytes(kBindOp, {unknown, kLoopback}), kSelectorSocketStatus, 22},  // one field short
      {eventBytes(kListenOp, {unknown, 5, 0}), kSelectorSocketStatus, 22},     // one field too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(readLe32(c.event, 0));
    fake_->pushEvent(c.event);
    const RecordedCall answer = awaitCall(c.selector, unknown);
    // A receive answer carries its status inside the encoded record; the other calls have it as
    // their second scalar.
    const uint32_t status = c.selector == kSelectorSocketRecv ? decodeRecv(answer.structure).status
                                                              : static_cast<uint32_t>(answer.scalars.at(1));
    EXPECT_EQ(status, c.status);
  }
  // Sends and closes for nothing, unknown ops and failed reads are only logged; the helper goes on.
  event(kSendOp, {unknown}, {1, 2, 3});
  event(kCloseOp, {unknown});
  event(99, {1});
  fake_->pushEvent({}, 0xE00002BC);
  // A socket created now proves that the helper still reads events after the ones that got no
  // answer.
  const uint32_t socket = createSocket(kDatagram, 17);
  EXPECT_GE(socket, 1u);

  // A receive-from asking for nothing or for more than a piece, and an unknown option.
  for (uint32_t wanted : {0u, 3841u}) {
    // A receive-from may ask for 1 to 3840 bytes; the two values just outside that range are
    // refused with EINVAL and do not wait for a datagram.
    event(kReceiveFromOp, {socket, wanted});
    EXPECT_EQ(awaitRecv(socket, kRecvKindReceiveFrom).status, 22u);
  }
  event(kSetsockoptOp, {socket, 0xFFFF, 0x0001, 1});
  EXPECT_EQ(awaitStatus(socket), 42u);  // ENOPROTOOPT
  event(kShutdownOp, {socket, 7});
  EXPECT_EQ(awaitStatus(socket), 22u);
  event(kSocketOp, {30, 1, 0});  // not IPv4: a negated error in place of a descriptor
  // The failure takes the descriptor's place: 47, the platform's EAFNOSUPPORT, negated gives
  // 0xFFFFFFD1 as an unsigned word. The receiver must therefore check the sign before using the
  // value.
  const RecordedCall refused = awaitCall(kSelectorSocketCreate, static_cast<uint32_t>(-47));
  EXPECT_EQ(refused.scalars.size(), 1u);
}

TEST_F(RelayTest, OversizedSendEndsItsStreamWithAnError) {
  EchoServer echo;
  startHelper();
  const uint32_t socket = connectedStream(echo.port());
  event(kSendOp, {socket}, {'a'});
  // Waits for the echo first, so that the byte is known to be back before the stream breaks and
  // the final comparison has one possible result.
  awaitStream(socket, [](const auto& r) { return !r.empty(); });
  // One byte over the limit cannot be decoded as an event. Dropping it silently would leave a gap
  // in the stream, so the stream is ended instead.
  event(kSendOp, {socket}, std::vector<uint8_t>(kMaxSendData + 1, 'b'));
  event(kSendOp, {socket}, {'c'});  // after the loss nothing more goes out
  const auto records = awaitStream(socket, endsStreamOrFails);
  EXPECT_EQ(streamBytes(records), (std::vector<uint8_t>{'a'}));
  EXPECT_EQ(records.back().status, 40u);  // EMSGSIZE
  EXPECT_EQ(records.back().length, 0u);
}

TEST_F(RelayTest, SlowKextGetsOnePieceAtATime) {
  EchoServer echo;
  startHelper();
  const uint32_t socket = connectedStream(echo.port());
  fake_->holdRecvReplies(true);
  const std::vector<uint8_t> sent = pattern(256 * 1024);
  sendInPieces(socket, sent, kMaxSendData);
  size_t received = 0;
  while (received < sent.size()) {
    ASSERT_TRUE(fake_->waitFor([](const FakeState& s) { return s.heldRecvReplies >= 1; }));
    // The predicate is true at once, so this takes what has arrived so far, earlier pieces
    // included. Releasing one reply then lets the helper push the next piece.
    received = streamBytes(awaitStream(socket, [](const auto&) { return true; })).size();
    fake_->releaseRecvReply();
  }
  // The peak count shows that no second piece was pushed while one was unanswered, which bounds
  // what the kext must hold at a time.
  EXPECT_EQ(fake_->state().mostHeldRecvReplies, 1u);
  fake_->holdRecvReplies(false);
  EXPECT_EQ(streamBytes(awaitStream(socket, [](const auto&) { return true; })), sent);
}

TEST_F(RelayTest, PeerThatDoesNotReadStopsTheEventReadsNotTheMemory) {
  // A peer with a small receive buffer that reads nothing until told.
  uint16_t port = 0;
  const int listener = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As in the send time-out test, both buffers are kept small so the data backs up into the
    // helper early. Here no send time-out is set, so the stream has to survive the wait.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
  }();
  HelperOptions options;
  options.maxQueuedSendBytes = 64 * 1024;
  startHelper(options);
  const uint32_t socket = createSocket(kStream, 0);
  event(kSetsockoptOp, {socket, 0xFFFF, 0x1001, 4096});  // SO_SNDBUF
  EXPECT_EQ(awaitStatus(socket), 0u);
  event(kConnectOp, {socket, kLoopback, portField(port), 10});
  EXPECT_EQ(awaitStatus(socket), 0u);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  const std::vector<uint8_t> sent = pattern(2 << 20);
  sendInPieces(socket, sent, kMaxSendData);
  // The helper stops asking for events while its queue is full: events stay queued at the kext.
  ASSERT_TRUE(
      fake_->waitFor([](const FakeState& s) { return s.queuedEvents > 0 && s.waitingEventReads == 0; }));

  // Queued events with a read still waiting would merely be on their way; with no read waiting the
  // helper has really stopped. Once the peer reads, the queue drains, and MSG_WAITALL holds the
  // call until all 2 MiB are in, with nothing lost.
  std::vector<uint8_t> got(sent.size());
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, sent);
  ::close(peer);
  ::close(listener);
}

TEST_F(RelayTest, UserClientClosingEndsTheHelperWithEverySocketClosed) {
  EchoServer echo;
  startHelper();
  const uint32_t listener = createSocket(kStream, 0);
  event(kBindOp, {listener, kLoopback, 0});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kListenOp, {listener, 5});
  EXPECT_EQ(awaitStatus(listener), 0u);
  event(kAcceptOp, {listener});  // waits for ever
  const uint32_t udp = createSocket(kDatagram, 17);
  event(kBindOp, {udp, kLoopback, 0});
  EXPECT_EQ(awaitStatus(udp), 0u);
  event(kReceiveFromOp, {udp, 173});  // no time-out set: waits for ever
  connectedStream(echo.port());

  fake_->disconnect();
  // The join returns once the helper's run has ended, so a wait that the disconnect did not break
  // could hang the test here. The result is true: the user client going away is a normal end.
  runner_.join();
  EXPECT_TRUE(runResult_);
}

TEST_F(RelayTest, RefusedOpenEndsTheHelper) {
  // Set before the start, since the helper opens the user client as soon as it runs. The open is
  // tried once, and the false result sets this apart from a connection that ended later.
  fake_->setOpenResult(0xE00002C1);
  startHelper();
  runner_.join();
  EXPECT_FALSE(runResult_);
  EXPECT_EQ(fake_->state().openTypes, std::vector<uint32_t>{1});
}

TEST_F(RelayTest, ReplyThatDoesNotFitItsCallClosesTheConnection) {
  startHelper();
  // Waits until the helper has an event read outstanding, so the connection is known to be up and
  // the stray reply cannot be mixed up with the opening.
  ASSERT_TRUE(fake_->waitFor([](const FakeState& s) { return s.waitingEventReads == 1; }));
  // A reply to a call never made.
  std::vector<uint8_t> reply;
  for (uint32_t field : {0xFFFFFFF0u, 0u, 0u, 0u}) appendLe32(reply, field);
  fake_->sendRaw(reply);
  runner_.join();
  EXPECT_TRUE(runResult_);
  // The log is shared with the helper, hence the mutex. The search relies on the words "no call",
  // so changing that message breaks this test.
  std::lock_guard lock(logMutex_);
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.find("no call") != std::string::npos; }));
}

}  // namespace
}  // namespace tethra::sockethelper::testing
