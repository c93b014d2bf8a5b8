// The handshake against the simulated box: versions, the challenge, the fall-back and the agreed options.
#include <gmock/gmock.h>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/local_id.h"
#include "platform/kernel/pool.h"
#include "testbed/serverbox/hostile_script.h"
#include "tests/tcp_bus/bus_test_support.h"

namespace tcp_bus_testing {
namespace {

using ::testing::ElementsAreArray;
using tethra::serverbox::HostileScript;

const ULONG kServer = ipv4(127, 0, 0, 2);
const std::string kDefaultLocalID("DefaultUser\0", 12);

struct HandshakeCase {
  const char* name;
  ULONG aesHandshake = 1;
  ULONG profileIndex = 0;
  uint32_t boxMask = 0x5D7;
  const char* script = "";
  std::vector<int> versions;  // hello versions the box sees, in order
  bool up = true;
  ULONG agreed = 0;
  bool portnum = false;
  const char* logLine = nullptr;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpBusHandshake : public TcpBusTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TcpBusHandshake, RunsAsTheProfileAndTheServerSay) {
  const HandshakeCase& c = GetParam();
  gBrandProfile.aesHandshake = c.aesHandshake;
  gBrandProfile.Vendor_ID = c.profileIndex;
  ServerBoxConfig config;
  config.challenge = c.aesHandshake != 0;
  config.optionMask = c.boxMask;
  config.script = HostileScript::parse(c.script);
  ServerBox& box = startBox(kServer, config);

  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  if (c.up) {
    ASSERT_TRUE(waitTunnelUp(kServer));
    const BusRef bus(getBusByIp(kServer));
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->handshakeVersion(), c.versions.back());
    EXPECT_EQ(bus->agreedOptions(), c.agreed);
    EXPECT_EQ(bus->recordsCarryPortnum(), c.portnum);
    EXPECT_TRUE(seams.waitForBusListPosts(1));

    // The device list decodes only when both sides agree on `portnum`.
    ASSERT_TRUE(seams.waitForDeviceList());
    const std::vector<wire::DeviceRecord> records = seams.deviceList();
    ASSERT_EQ(records.size(), box.config().devices.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].devNO, box.config().devices[i].devNO);
      EXPECT_EQ(records[i].hasPortnum, c.portnum);
      if (c.portnum) {
        EXPECT_EQ(records[i].portnum, box.config().devices[i].portnum);
      }
    }
  } else {
    ASSERT_TRUE(waitAllBusesDestroyed());
    EXPECT_EQ(seams.busListPosts(), 1);
  }

  std::vector<int> versions;
  for (const ConnectionFacts& facts : box.record().connections()) versions.push_back(facts.version);
  EXPECT_THAT(versions, ElementsAreArray(c.versions));
  const ConnectionFacts last = connectionFacts(box, static_cast<int>(c.versions.size()));
  if (c.up) {
    EXPECT_EQ(last.challengeRan, c.aesHandshake != 0);
    EXPECT_EQ(last.challengePassed, c.aesHandshake != 0);
    EXPECT_EQ(last.localID, kDefaultLocalID);
    if (last.version == 5) {
      EXPECT_EQ(last.offeredMask, 0x5D7u);
    } else {
      EXPECT_FALSE(last.offeredMask.has_value());
    }
  }
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpBusHandshake,
    ::testing::Values(
        HandshakeCase{.name = "Version5WithChallenge",
                      .versions = {5},
                      .agreed = 0x5D7,
                      .portnum = true,
                      .logLine = "option: local:000005D7 remote:000005D7 final:000005d7"},
        HandshakeCase{.name = "ChallengeOffSaysVersion2", .aesHandshake = 0, .versions = {2}},
        HandshakeCase{
            .name = "ProfileIndex20SaysVersion4", .profileIndex = 20, .versions = {4}, .portnum = true},
        // The profile steps apply in order: no challenge makes 2, index 20 then makes 4.
        HandshakeCase{.name = "ChallengeOffAndIndex20SaysVersion4WithoutChallenge",
                      .aesHandshake = 0,
                      .profileIndex = 20,
                      .versions = {4},
                      .portnum = true},
        HandshakeCase{.name = "ServerMask0AgreesNothingButRecordsKeepPortnum",
                      .boxMask = 0,
                      .versions = {5},
                      .agreed = 0,
                      .portnum = true},
        HandshakeCase{.name = "ServerMask41",
                      .boxMask = 0x41,
                      .versions = {5},
                      .agreed = 0x41,
                      .portnum = true,
                      .logLine = "option: local:000005D7 remote:00000041 final:00000041"},
        HandshakeCase{
            .name = "ServerMask400", .boxMask = 0x400, .versions = {5}, .agreed = 0x400, .portnum = true},
        HandshakeCase{.name = "ServerMaskBeyondOurOffer",
                      .boxMask = 0xFFFFFFFF,
                      .versions = {5},
                      .agreed = 0x5D7,
                      .portnum = true},
        HandshakeCase{.name = "CloseAfterHelloAtVersion5FallsBackTo3",
                      .script = "hello close version=5",
                      .versions = {5, 3},
                      .logLine = "tpcbus:recv cData status="},
        HandshakeCase{.name = "CloseInsteadOfTheMaskFallsBackTo3",
                      .script = "option close version=5",
                      .versions = {5, 3},
                      .logLine = "TCPTunnel:recv command option status="},
        HandshakeCase{.name = "CloseAfterHelloAtVersion4FallsBackTo3",
                      .profileIndex = 20,
                      .script = "hello close version=4",
                      .versions = {4, 3}},
        HandshakeCase{
            .name = "FallBackThatFailsAgainEnds", .script = "hello close", .versions = {5, 3}, .up = false},
        HandshakeCase{.name = "WrongCDataGivesUpWithoutRetry",
                      .script = "challenge send bad-cdata server-random",
                      .versions = {5},
                      .up = false,
                      .logLine = "TCPTunnel:randomData not match!"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

TEST_F(TcpBusTest, TcpBusHandshakeSendsTheLocalIDAsSet) {
  const UCHAR id[] = "workstation-7";
  setLocalID(id, 13);
  ServerBox& box = startBox(kServer);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));
  EXPECT_EQ(connectionFacts(box, 1).localID, "workstation-7");
}

TEST_F(TcpBusTest, TcpBusRefusedServerEndsTheBusWithOneEvent) {
  ServerBoxConfig config;
  config.script = HostileScript::parse("refuse");
  startBox(kServer, config);

  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_EQ(log.count("TcpBus connect failed"), 1u);
  EXPECT_TRUE(log.contains("TcpBus connect failed C0000236"));
  EXPECT_EQ(gBusList, nullptr);
  EXPECT_FALSE(BusRef(getBusByIp(kServer)));
  EXPECT_EQ(seams.busListPosts(), 1);
  // The end of the bus forgets the server record, so that the next announcement starts afresh.
  ASSERT_EQ(seams.deletedRecords().size(), 1u);
  EXPECT_EQ(seams.deletedRecords()[0], (IpPort{kServer, serverPortNetworkOrder()}));
  EXPECT_FALSE(log.contains("Tcpbus dtor: assert! no ipRecord"));
}

TEST_F(TcpBusTest, TcpBusMissingServerRecordIsLogged) {
  seams.recordExists = false;
  ServerBoxConfig config;
  config.script = HostileScript::parse("refuse");
  startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_TRUE(log.contains("Tcpbus dtor: assert! no ipRecord"));
  EXPECT_TRUE(log.contains("Tcpbus dtor:fin"));
}

TEST_F(TcpBusTest, TcpBusNoSessionForTheFallBackEndsTheBus) {
  seams.failSessionNumber = 2;
  ServerBoxConfig config;
  config.script = HostileScript::parse("hello close version=5");
  ServerBox& box = startBox(kServer, config);

  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_TRUE(log.contains("Malloc new TdiTCPSession error"));
  EXPECT_EQ(box.record().connections().size(), 1u);
  EXPECT_EQ(seams.busListPosts(), 1);
}

TEST_F(TcpBusTest, TcpBusCreationFailsCleanlyWithoutMemory) {
  struct Case {
    const char* what;
    std::function<void(RecordingSeams&)> inject;
    const char* logLine;
  };
  const Case cases[] = {
      {"bus", [](RecordingSeams&) { kernel::poolFailTag(kernel::poolTag("TBus")); }, nullptr},
      {"session", [](RecordingSeams& s) { s.failSessionNumber = s.sessionsCreated() + 1; },
       "Malloc new TdiTCPSession error"},
      {"reaper thread", [](RecordingSeams&) { kernel::poolFailTag(kernel::poolTag("Thre")); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.inject(seams);
    EXPECT_EQ(createBus(kServer), STATUS_INSUFFICIENT_RESOURCES);
    kernel::poolClearFailures();
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine));
    }
    EXPECT_EQ(gBusList, nullptr);
    EXPECT_EQ(seams.busListPosts(), 0);
    EXPECT_EQ(kernel::activeSystemThreadCount(), 0u);
  }
}

TEST_F(TcpBusTest, TcpBusMainThreadThatCannotStartEndsTheBus) {
  const ULONG second = ipv4(127, 0, 0, 3);
  startBox(kServer);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);  // the reaper runs from here on
  ASSERT_TRUE(waitTunnelUp(kServer));

  kernel::poolFailTag(kernel::poolTag("Thre"));
  EXPECT_EQ(createBus(second), STATUS_INSUFFICIENT_RESOURCES);
  kernel::poolClearFailures();
  EXPECT_TRUE(log.contains("create thread:_tcpBusMainThreadProc error"));
  EXPECT_TRUE(log.waitFor("Tcpbus 0300007F dtor"));
  EXPECT_FALSE(BusRef(getBusByIp(second)));
  EXPECT_TRUE(BusRef(getBusByIp(kServer)));
}

}  // namespace
}  // namespace tcp_bus_testing
