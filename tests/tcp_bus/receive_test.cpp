// The receive loop: what a server sends after the handshake, well-formed or not.
#include <gmock/gmock.h>

#include "driver/bus_list.h"
#include "testbed/serverbox/hostile_script.h"
#include "tests/tcp_bus/bus_test_support.h"
#include "tests/tcp_bus/scripted_session.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace tcp_bus_testing {
namespace {

using ::testing::ElementsAre;
using tethra::serverbox::HostileScript;
using Bytes = std::vector<uint8_t>;

const ULONG kServer = ipv4(127, 0, 0, 2);

// ---------------------------------------------------------------------------------------------------
// Against the box: a hostile stream ends the connection, cleanly (the fixture checks for leaks). The box
// agrees on streams, so every completion carries `streamID` and four reserved bytes after `funcEP`.

struct HostileStreamCase {
  const char* name;
  const char* script;
  const char* logLine;
};

class TcpBusHostileStream : public TcpBusTest, public ::testing::WithParamInterface<HostileStreamCase> {};

TEST_P(TcpBusHostileStream, EndsTheConnection) {
  ServerBoxConfig config;
  config.script = HostileScript::parse(GetParam().script);
  ServerBox& box = startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_TRUE(log.contains(GetParam().logLine)) << GetParam().logLine;
  EXPECT_EQ(seams.busListPosts(), 2);
  EXPECT_EQ(box.record().connections().size(), 1u);  // the stream broke after the handshake: no retry
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpBusHostileStream,
    ::testing::Values(
        HostileStreamCase{"UndefinedOp11", "stream send op:11", "Dispatch OP error, op = 0x0B!"},
        HostileStreamCase{"UndefinedOp26AfterKeepAlives", "stream send keepalive repeat=3\nstream send op:26",
                          "Dispatch OP error, op = 0x1A!"},
        HostileStreamCase{"OversizedOwner", "stream send attach ownerlen=100000", "TcpBus: op 0x02 not read"},
        HostileStreamCase{"RecordCutMidway", "stream send attach cut=30\nstream close",
                          "TcpBus: op 0x02 not read"},
        HostileStreamCase{"RecordCutByReset", "stream send attach cut=50\nstream reset",
                          "TcpBus: op 0x02 not read"},
        HostileStreamCase{"CutBeforeTheCompletionHeader", "stream send raw:81\nstream close",
                          "dispatchThread: recv funcEP error"},
        HostileStreamCase{"UndefinedCompletionFunction", "stream send raw:81700000000000",
                          "TcpBus: completion funcEP 0x70"},
        HostileStreamCase{"OversizedCompletionData", "stream send raw:819100000000000000ffffff7f",
                          "TcpBus: completion funcEP 0x91"},
        HostileStreamCase{"OversizedIsochronousPacketCount",
                          "stream send raw:81c100000000000000000010000000000000000000",
                          "TcpBus: completion funcEP 0xC1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Over a scripted session, on the test's own thread: the stream stays in step message by message.

struct Seen {
  std::string what;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.what;
}

class StepSeams : public RecordingSeams {
 public:
  bool handleServerMessage(TcpBus& bus, UCHAR op) override {
    seen.push_back({"op " + std::to_string(op)});
    return RecordingSeams::handleServerMessage(bus, op);
  }
  bool handleTransferCompletion(TcpBus& bus, const wire::CompletionHeader& header) override {
    char text[64];
    std::snprintf(text, sizeof text, "completion dev %u funcEP %02X stream %u", header.devNO, header.funcEP,
                  header.streamID);
    seen.push_back({text});
    return RecordingSeams::handleTransferCompletion(bus, header);
  }
  std::vector<Seen> seen;
};

class TcpBusReceiveLoop : public TcpBusTest {
 protected:
  void SetUp() override {
    TcpBusTest::SetUp();
    setBusSeams(&stepSeams);
  }

  // Runs the receive loop over `stream` to its end; returns the session's receive time-outs.
  std::vector<ULONG> run(const Bytes& stream, ULONG options, bool portnum = true) {
    auto* session = new (NonPagedPool, kernel::poolTag("TSes")) ScriptedSession(stream);
    TcpBus* bus = TcpBusTestPeer::makeIdleBus(kServer, session, options, portnum);
    TcpBusTestPeer::runReceiveLoop(*bus);
    EXPECT_EQ(session->consumed(), stream.size());
    std::vector<ULONG> timeouts = session->receiveTimeouts;
    TcpBusTestPeer::destroy(bus);
    return timeouts;
  }

  StepSeams stepSeams;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Bytes kSpecialEvent = [] {
  Bytes event(81, 0xEE);
  event[0] = wire::USB_IN_SPECIAL_EVENT;
  return event;
}();
const Bytes kDeviceRemoved = {wire::USB_IN_DEVICE_REMOVED, 5};
const Bytes kLockStatus = {wire::USB_IN_LOCK_STATUS, 5, 2, 1};

TEST_F(TcpBusReceiveLoop, TcpBusCompletionsCarryTheStreamBytesOnlyWhenAgreed) {
  // Bulk IN on device 3 endpoint 1, 3 bytes; bulk OUT done on device 5 endpoint 2; isochronous IN on
  // device 1 endpoint 1 with two packets of 3 and 0 bytes.
  const Bytes bulkInBody = {0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  const Bytes bulkOutBody = {0, 0, 0x00, 0x02, 0, 0};
  const Bytes isocBody = {0, 0, 2, 0, 0, 0,   0,   0,   0, 0, 0, 0, 0,    0,   3,
                          0, 0, 0, 0, 0, 'x', 'y', 'z', 0, 0, 0, 0, 0xFE, 0xFF};
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "streams" : "no streams");
    stepSeams.seen.clear();
    const Bytes streamBytes = streams ? Bytes{2, 0, 0, 0, 0} : Bytes{};
    const Bytes stream = concat({{wire::USB_IN_KEEP_ALIVE},
                                 {0x83, 0x91},
                                 streamBytes,
                                 bulkInBody,
                                 kSpecialEvent,
                                 kDeviceRemoved,
                                 {0x85, 0x22},
                                 streamBytes,
                                 bulkOutBody,
                                 {0x81, 0xC1},
                                 streamBytes,
                                 isocBody,
                                 kLockStatus});
    run(stream, streams ? wire::TUNNEL_OPTION_STREAMS : 0);
    const unsigned sid = streams ? 2 : 0;
    EXPECT_THAT(stepSeams.seen,
                ElementsAre(Seen{"completion dev 3 funcEP 91 stream " + std::to_string(sid)}, Seen{"op 3"},
                            Seen{"completion dev 5 funcEP 22 stream " + std::to_string(sid)},
                            Seen{"completion dev 1 funcEP C1 stream " + std::to_string(sid)}, Seen{"op 19"}));
    EXPECT_TRUE(log.contains("dispatchThread: recv op error"));
  }
}

TEST_F(TcpBusReceiveLoop, TcpBusDeviceListFollowsThePortnumRule) {
  // One record without configuration or texts; with `portnum` it takes four more bytes.
  Bytes record(22, 0);
  record[0] = 7;
  const Bytes texts(16, 0);
  for (const bool portnum : {false, true}) {
    SCOPED_TRACE(portnum);
    stepSeams.seen.clear();
    Bytes stream = concat({{wire::USB_IN_DEVICE_LIST, 1}, record, texts});
    if (portnum) stream.insert(stream.end(), {9, 0, 0, 0});
    stream.insert(stream.end(), kDeviceRemoved.begin(), kDeviceRemoved.end());
    run(stream, 0, portnum);
    ASSERT_EQ(stepSeams.deviceList().size(), 1u);
    EXPECT_EQ(stepSeams.deviceList()[0].devNO, 7);
    EXPECT_EQ(stepSeams.deviceList()[0].portnum, portnum ? 9u : 0u);
    EXPECT_THAT(stepSeams.seen, ElementsAre(Seen{"op 1"}, Seen{"op 3"}));
  }
}

TEST_F(TcpBusReceiveLoop, TcpBusEveryReceiveHasTheIdleLimitOnlyWithTheOption) {
  const Bytes stream = concat(
      {{wire::USB_IN_KEEP_ALIVE}, {0x83, 0x91, 0, 0, 0x00, 0x04, 0, 0}, Bytes(1024, 0x55), kSpecialEvent});
  for (const ULONG options : {0u, static_cast<ULONG>(wire::TUNNEL_OPTION_RECV_TIMEOUT)}) {
    const std::vector<ULONG> timeouts = run(stream, options);
    const ULONG expected = options != 0 ? 10000u : 0u;
    EXPECT_THAT(timeouts, ::testing::Each(expected));
    EXPECT_GT(timeouts.size(), 4u);  // the 1024 data bytes come through the bounded scratch buffer
  }
}

// Every prefix of a valid stream is a message cut somewhere: the loop ends, reading no further, and only
// the handlers whose message head came whole have run.
TEST_F(TcpBusReceiveLoop, TcpBusStreamCutAnywhereEndsTheLoop) {
  const Bytes completion = {0x83, 0x91, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'};
  const Bytes claimed = {wire::USB_IN_DEVICE_CLAIMED, 5, 3, 0, 0, 0, 2, 1, 'a', 'b', 'c'};
  const Bytes stream =
      concat({{wire::USB_IN_KEEP_ALIVE}, completion, kSpecialEvent, kDeviceRemoved, claimed});
  // Where each handler is reached: a completion after its 7-byte head (streams agreed), a server
  // message after its op byte. The keep-alive and the special event have none.
  struct Handler {
    size_t reachedAt;
    Seen seen;
  };
  const size_t removedAt = 1 + completion.size() + kSpecialEvent.size();
  const Handler handlers[] = {{1 + 7, {"completion dev 3 funcEP 91 stream 2"}},
                              {removedAt + 1, {"op 3"}},
                              {removedAt + kDeviceRemoved.size() + 1, {"op 9"}}};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    stepSeams.seen.clear();
    run(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)), wire::TUNNEL_OPTION_STREAMS);
    std::vector<Seen> expected;
    for (const Handler& handler : handlers) {
      if (cut >= handler.reachedAt) expected.push_back(handler.seen);
    }
    EXPECT_EQ(stepSeams.seen, expected);
  }
}

}  // namespace
}  // namespace tcp_bus_testing
