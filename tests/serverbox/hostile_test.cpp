// The hostile script: its text format, and its steps on a live connection as a client sees them.
#include <gtest/gtest.h>

#include "testbed/serverbox/hostile_script.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

// A box without the challenge running `script`, and a client that got through the hello.
struct HostileFixture {
  // Members are destroyed in reverse order, so the client goes before the box it is connected to.
  std::unique_ptr<ServerBox> box;
  RawClient client;

  // Only the TCP connection is made here; each test sends the hello itself or runs
  // clientHandshake, so a script that acts at accept can be tested as well.
  explicit HostileFixture(const std::string& script, bool challenge = false) {
    ServerBoxConfig config;
    config.challenge = challenge;
    // A faulty script line throws std::invalid_argument from here, which fails the test before any
    // box is started.
    config.script = HostileScript::parse(script);
    box = startBox(std::move(config));
    // EXPECT is needed because the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  }
};

TEST(ServerBoxHostileScriptText, ParsesEveryPointActionItemAndOption) {
  auto s = HostileScript::parse(
      "# comment\n"
      "\n"
      "accept close conn=2\n"
      "hello reset version=5\n"
      "challenge send bad-cdata server-random\n"
      "localid stall\n"
      "option send mask raw:deadbeef\n"
      "list send list count=9 record=1 devno=200 configlen=65535 ownerlen=0x7FFFFFFF cut=30 bytewise\n"
      "stream send keepalive op:11 repeat=3 set=0:0x0d\n"
      "stream send attach record=0 manufacturerlen=1 productlen=2 seriallen=3\n");
  EXPECT_FALSE(s.refusesConnections());
  // The arguments are the point, the connection number and the version. At accept no hello has
  // been read, hence version 0.
  ASSERT_EQ(1u, s.stepsAt(HostilePoint::Accept, 2, 0).size());
  EXPECT_TRUE(s.stepsAt(HostilePoint::Accept, 1, 0).empty());
  EXPECT_EQ(1u, s.stepsAt(HostilePoint::Hello, 1, 5).size());
  EXPECT_TRUE(s.stepsAt(HostilePoint::Hello, 1, 3).empty());
  // at(0) throws if the step is missing, where an index would read past the end of an empty
  // vector.
  auto list = s.stepsAt(HostilePoint::List, 1, 5).at(0);
  EXPECT_EQ(HostileAction::Send, list.action);
  EXPECT_EQ(9, list.options.count.value_or(0));
  EXPECT_EQ(1u, list.options.record);
  EXPECT_EQ(200, list.options.overrides.devNO.value_or(0));
  EXPECT_EQ(65535, list.options.overrides.configurationLength.value_or(0));
  EXPECT_EQ(0x7FFFFFFFu, list.options.overrides.ownerLength.value_or(0));
  EXPECT_EQ(30u, list.options.cut.value_or(0));
  EXPECT_TRUE(list.options.bytewise);
  auto stream = s.stepsAt(HostilePoint::Stream, 1, 5);
  ASSERT_EQ(2u, stream.size());
  EXPECT_EQ(3u, stream[0].options.repeat);
  ASSERT_EQ(2u, stream[0].items.size());
  // The number after "op:" is decimal and becomes a single byte, so op:11 is 0x0B.
  EXPECT_EQ(Bytes{11}, stream[0].items[1].bytes);
  EXPECT_EQ(SendItemKind::Attach, stream[1].items[0].kind);
  EXPECT_TRUE(HostileScript::parse("refuse\n").refusesConnections());
}

class ServerBoxHostileScriptErrors : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerBoxHostileScriptErrors, NameTheLine) {
  try {
    // A valid first line comes before the bad one, so the message has to count lines and cannot
    // simply name the first.
    HostileScript::parse(std::string("hello close\n") + GetParam());
    FAIL() << "accepted: " << GetParam();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(0, std::string(e.what()).rfind("line 2:", 0)) << e.what();
  }
}

// Several values sit just past a limit: count=256 and ep=256 do not fit one byte, configlen=65536
// does not fit two, and repeat=0 and nth=0 are below the smallest useful count. raw:abc has an odd
// number of hex digits and raw:zz has none.
INSTANTIATE_TEST_SUITE_P(Lines, ServerBoxHostileScriptErrors,
                         ::testing::Values("nowhere close", "hello", "hello explode", "list send",
                                           "list send list cut=x", "list send list count=256",
                                           "list send list configlen=65536", "stream send raw:abc",
                                           "stream send raw:zz", "stream send op:300",
                                           "stream send keepalive frob=1", "stream close list", "refuse now",
                                           "stream send keepalive repeat=0", "stream send keepalive set=1",
                                           "stream send answer", "list send list dev=1",
                                           "transfer send answer status=40000", "transfer send answer nth=0",
                                           "transfer send answer ep=256", "stream late"));

TEST(ServerBoxHostileScriptText, TransferFiltersAndLies) {
  auto s = HostileScript::parse(
      "transfer send answer dev=3 ep=0x85 func=0x10 nth=2 status=-263 datalen=600 lenword=0x7FFFFFFF "
      "funcep=0x15\n"
      "transfer close\n"
      "transfer late dev=1 ep=0x80 nth=1\n");
  auto steps = s.stepsAt(HostilePoint::Transfer, 1, 5);
  ASSERT_EQ(3u, steps.size());
  EXPECT_EQ(HostileAction::Late, steps[2].action);
  // matches takes device, endpoint and function. The step names no function, so 0x40 passes, and
  // its nth=1 is not part of this check.
  EXPECT_TRUE(steps[2].filter.matches(1, 0x80, 0x40));
  const HostileStep& lie = steps[0];
  EXPECT_EQ(SendItemKind::Answer, lie.items.at(0).kind);
  EXPECT_TRUE(lie.filter.matches(3, 0x85, 0x10));
  // 0x05 and 0x85 differ only in the direction bit, so the filter must compare the whole endpoint
  // address, not just its number.
  EXPECT_FALSE(lie.filter.matches(3, 0x05, 0x10));
  EXPECT_EQ(2u, lie.filter.nth.value_or(0));
  EXPECT_EQ(-263, lie.options.lies.status.value_or(0));
  EXPECT_EQ(600u, lie.options.lies.dataBytes.value_or(0));
  EXPECT_EQ(0x7FFFFFFFu, lie.options.lies.lengthWord.value_or(0));
  EXPECT_EQ(0x15, lie.options.lies.funcEP.value_or(0));
  EXPECT_TRUE(steps[1].filter.matches(9, 0x01, 0x20)) << "no filter matches everything";
  // Steps keep the order of the script and are indexed from 0, so "transfer close" on the second
  // line has index 1.
  EXPECT_EQ(1u, steps[1].index);
}

TEST(ServerBoxHostile, RefuseBindsButNeverListens) {
  ServerBoxConfig config;
  config.script.refuse();
  auto box = startBox(std::move(config));
  ASSERT_NE(0, box->port());
  RawClient client;
  // connectTo returns the errno value. A port that is bound but not listening refuses the
  // connection, while the nonzero port above shows that the bind took place.
  EXPECT_EQ(ECONNREFUSED, client.connectTo("127.0.0.1", box->port()));
}

TEST(ServerBoxHostile, CloseAtAcceptBeforeAnythingIsRead) {
  HostileFixture f("accept close\n");
  RawClient::End how;
  EXPECT_TRUE(f.client.readUntilEnd(how).empty());
  // The client has sent nothing, so no unread bytes are left at the box that could turn its close
  // into a reset.
  EXPECT_EQ(RawClient::End::Closed, how);
}

TEST(ServerBoxHostile, CloseAfterHelloOnlyForVersion5LetsTheFallBackThrough) {
  HostileFixture f("hello close version=5\n", /*challenge=*/true);
  // Just the two hello bytes are sent: more data, left unread when the box closes, could reach the
  // client as a reset where Closed is expected.
  ASSERT_TRUE(f.client.send({'V', 5}));
  RawClient::End how;
  EXPECT_TRUE(f.client.readUntilEnd(how).empty());
  EXPECT_EQ(RawClient::End::Closed, how);

  RawClient retry;
  ASSERT_EQ(0, retry.connectTo("127.0.0.1", f.box->port()));
  ClientHandshake h;
  // The step is limited to version 5, so version 3 passes it on the same box, and its device list
  // is read without portnum.
  h.version = 3;
  EXPECT_TRUE(clientHandshake(retry, h).cDataMatched);
  EXPECT_EQ(f.box->config().devices.size(), readDeviceList(retry, false).size());
  auto facts = f.box->record().connections();
  ASSERT_EQ(2u, facts.size());
  EXPECT_EQ(5, facts[0].version);
  EXPECT_NE(std::string::npos, facts[0].endReason.find("script at hello: close"));
  EXPECT_EQ(3, facts[1].version);
}

TEST(ServerBoxHostile, BadCDataDoesNotDecryptToTheClientsRandom) {
  // The server-random item completes the answer, so the client gets both halves it reads and can
  // judge the cData instead of waiting for more bytes.
  HostileFixture f("challenge send bad-cdata server-random\n", /*challenge=*/true);
  ClientHandshake h;
  h.version = 5;
  EXPECT_FALSE(clientHandshake(f.client, h).cDataMatched);
}

struct CutCase {
  const char* name;
  const char* ending;
  RawClient::End expected;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxHostileCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ServerBoxHostileCut, DeviceListStopsAtTheByteThenTheConnectionEnds) {
  // Both steps run at the list point in script order: the first sends the 30 bytes, the second
  // ends the connection. Without the second line the test would not fix how it ends.
  HostileFixture f(std::string("list send list cut=30\nlist ") + GetParam().ending + "\n");
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(f.client, h);
  RawClient::End how;
  Bytes got = f.client.readUntilEnd(how);
  const Bytes full = encode::deviceList(f.box->config().devices, true);
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 30), got);
  EXPECT_EQ(GetParam().expected, how);
}

INSTANTIATE_TEST_SUITE_P(Endings, ServerBoxHostileCut,
                         ::testing::Values(CutCase{"Close", "close", RawClient::End::Closed},
                                           CutCase{"Reset", "reset", RawClient::End::Reset}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerBoxHostile, LengthLiesKeepTheTrueBytes) {
  ServerBoxConfig config;
  config.challenge = false;
  config.devices = buildDeviceSet({"printer-epson-l100"});
  config.script = HostileScript::parse(
      "list send list count=3 devno=200 ownerlen=0x7FFFFFFF\n"
      "list send attach configlen=65535\n");
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(client, h);

  const SimulatedDevice& printer = box->config().devices[0];
  const size_t recordBytes = encode::deviceRecord(printer, true).size();
  // The two extra bytes are the op and the count. The count claims three records, but the bytes of
  // one are sent, so the read length comes from the true record.
  Bytes list = client.read(2 + recordBytes);
  ASSERT_EQ(2 + recordBytes, list.size());
  EXPECT_EQ(1, list[0]);
  EXPECT_EQ(3, list[1]) << "count lies";
  EXPECT_EQ(200, list[2]) << "devNO lies";
  // After op and count (2) come 2 bytes that start with devNO, the 18-byte device descriptor and
  // the 2-byte configuration length. The owner length follows the configuration's true bytes.
  const size_t ownerAt = 2 + 2 + 18 + 2 + printer.configuration.size();
  EXPECT_EQ(Bytes({0xFF, 0xFF, 0xFF, 0x7F}), Bytes(list.begin() + ownerAt, list.begin() + ownerAt + 4));

  Bytes attach = client.read(1 + recordBytes);
  ASSERT_EQ(1 + recordBytes, attach.size()) << "only the true configuration bytes follow the lie";
  EXPECT_EQ(2, attach[0]);
  // An attach has no count byte, so its configuration length sits at 1 + 2 + 18 = 21; 65535 reads
  // as FF FF.
  EXPECT_EQ(Bytes({0xFF, 0xFF}), Bytes(attach.begin() + 21, attach.begin() + 23));
  EXPECT_EQ(RawClient::End::StillOpen, client.nextEvent(50ms));
}

TEST(ServerBoxHostile, UndefinedOpsBytewiseAndBatchedMessages) {
  HostileFixture f(
      "stream send op:11 op:13 op:14 op:26 op:127 bytewise\n"
      "stream send keepalive repeat=4\n"
      "stream send raw:0102 set=1:0x7f\n");
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(f.client, h);
  // The list has to be read off first, because the stream steps put their bytes right behind it.
  readDeviceList(f.client, true);
  // Five single op bytes, four keepalives of one zero byte each, then 01 02 with byte 1 replaced
  // by 0x7F: 5 + 4 + 2 = 11 bytes.
  EXPECT_EQ(Bytes({11, 13, 14, 26, 127, 0, 0, 0, 0, 1, 0x7F}), f.client.read(11));
}

TEST(ServerBoxHostile, StallHoldsTheSocketUntilShutdown) {
  HostileFixture f("list stall\n");
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(f.client, h);
  EXPECT_EQ(RawClient::End::StillOpen, f.client.nextEvent(100ms));
  // The stalled connection must not block stop(), and stopping must end it from the client's point
  // of view too.
  f.box->stop();
  EXPECT_NE(RawClient::End::StillOpen, f.client.nextEvent(60s));
  EXPECT_NE(std::string::npos, f.box->record().connection(1)->endReason.find("stalled"));
}

TEST(ServerBoxHostile, ConnectionFilterAppliesToTheNamedConnectionOnly) {
  HostileFixture f("accept reset conn=1\n");
  RawClient::End how;
  f.client.readUntilEnd(how);
  EXPECT_NE(RawClient::End::StillOpen, how);
  RawClient second;
  // This is connection 2, which conn=1 does not match, so the handshake and the list run as usual.
  ASSERT_EQ(0, second.connectTo("127.0.0.1", f.box->port()));
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(second, h);
  EXPECT_EQ(f.box->config().devices.size(), readDeviceList(second, true).size());
}

TEST(ServerBoxHostile, ScriptFileIsLoadedFromDisk) {
  // mkstemp replaces the X's in place, so the path has to be a writable array and not a pointer to
  // a literal.
  char path[] = "/tmp/serverbox-script-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "refuse\n";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
  ::close(fd);
  EXPECT_TRUE(HostileScript::load(path).refusesConnections());
  ::unlink(path);
  // With the file gone, load throws std::runtime_error, whereas a faulty line in parse throws
  // std::invalid_argument.
  EXPECT_THROW(HostileScript::load(path), std::runtime_error);
}

}  // namespace
}  // namespace tethra::serverbox::testing
