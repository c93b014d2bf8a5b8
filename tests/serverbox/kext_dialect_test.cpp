// The kernel extension's dialect beside the Windows driver's: chosen by the option word the client
// offers, its device list as one op 2 per device, set device master answered with op 21 or 22, op 23
// in each client's own layout, the multi-device request in two writes, late claim and release answers
// on request, and transfers under the options it agrees.
#include <gtest/gtest.h>

#include <functional>

#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

// These are devNO values. The tests reach a device's configuration through devices[devNO - 1], so
// they rely on the default set being numbered from 1 in order.
constexpr uint8_t kKeyboard = 1;
constexpr uint8_t kDisk = 2;
constexpr uint8_t kPrinter = 3;  // loopback: OUT 0x04, IN 0x85

// The length 7 counts the six letters and the zero. Every length field built from this name
// therefore says 7, and the zero travels with it.
const std::string kKext("testpc\0", 7);  // the kernel extension's default host name, zero included
const std::string kWindows = "HOST-B";
// Must stay equal to the address the kext client connects from in KextCommands, since the request
// passed on to the owner carries it.
const Bytes kKextAddress = {127, 0, 0, 2};

// The notice that a device now has an owner. The length covers the name alone, so "HOST-B" gives
// 09, devNO, 06 00 00 00, two zero bytes and six letters, 14 bytes in all.
Bytes claimed(uint8_t devNO, const std::string& owner) {
  return cat({{9, devNO}, le32(static_cast<uint32_t>(owner.size())), {0, 0}, text(owner)});
}
// From a client, op 9 asks for a lock and op 10 for an unlock. The box uses the same two numbers
// for its claim and release notices, so an op has a meaning only together with its direction.
Bytes lockRequest(uint8_t op, uint8_t devNO, uint8_t type) {
  return cat({{op, devNO}, le32(3600), {type}});
}
Bytes setMaster(uint8_t devNO) {
  return cat({{12, devNO}, le32(30), Bytes(12, 0)});
}
// In the command table the result is 1 for the asker's own device, 2 for one that another host
// holds and 0xFF for an unknown one.
Bytes masterResult(uint8_t devNO, uint8_t result) {
  return cat({{21, devNO, result}, Bytes(16, 0)});
}
// Sent in place of op 21 when a free device is given to the asker. It has no result byte, which
// makes it 18 bytes long against 19.
Bytes ownDevice(uint8_t devNO) {
  return cat({{22, devNO}, Bytes(16, 0)});
}
// Op 23 as each dialect lays it out.
Bytes kextMaster(uint8_t devNO, const std::string& id) {
  // A four-byte length and 16 zero bytes put the id at offset 2 + 4 + 16 = 22.
  return cat({{23, devNO}, le32(static_cast<uint32_t>(id.size())), Bytes(16, 0), text(id)});
}
// A one-byte length and 19 zero bytes put the id at 2 + 1 + 19 = 22 as well. The length byte holds
// at most 255.
Bytes windowsMaster(uint8_t devNO, const std::string& id) {
  return cat({{23, devNO, static_cast<uint8_t>(id.size())}, Bytes(19, 0), text(id)});
}

// --- The handshake decides the dialect ---

struct DialectCase {
  const char* name;
  int version;
  bool challenge;
  uint32_t offered;
  uint32_t serverMask;
  wire::Dialect dialect;
  // The word both sides offer, ANDed: 0xC4 with 0x5D7 stays 0xC4, and with 0 becomes 0.
  uint32_t agreed;
};

void PrintTo(const DialectCase& c, std::ostream* os) {
  *os << c.name;
}

class KextHandshake : public ::testing::TestWithParam<DialectCase> {};

TEST_P(KextHandshake, OptionWordChoosesTheDeviceListForm) {
  const DialectCase& c = GetParam();
  ServerBoxConfig config;
  config.challenge = c.challenge;
  config.optionMask = c.serverMask;
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.version = c.version;
  h.challenge = c.challenge;
  // The Windows cases send this name too, so the table also shows that the localID has no say in
  // the dialect.
  h.localID = kKext;
  h.offeredMask = c.offered;
  const HandshakeOutcome outcome = clientHandshake(client, h);
  if (c.challenge) {
    EXPECT_TRUE(outcome.cDataMatched);
  }
  const std::vector<SimulatedDevice> devices = box->devices();
  const size_t count = devices.size();
  // Separate op 2 messages come without a total, so the reader has to be told how many to expect;
  // the op 1 list carries its own count.
  const auto records = c.dialect == wire::Dialect::Kext ? readAttachedDevices(client, count, true)
                                                        : readDeviceList(client, true);
  ASSERT_EQ(count, records.size());
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(devices[i].devNO, records[i].devNO);
    const auto& descriptor = devices[i].deviceDescriptor;
    EXPECT_EQ(Bytes(descriptor.begin(), descriptor.end()), records[i].descriptor);
  }
  ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f.size() == 1 && f[0].deviceListSent; }, 60s));
  const ConnectionFacts facts = box->record().connections()[0];
  EXPECT_EQ(c.dialect, facts.dialect);
  EXPECT_EQ(c.agreed, facts.agreedOptions);
  // Nothing but the list: the marker comes next.
  box->sendRaw(kMarker);
  EXPECT_EQ(kMarker, client.read(1));
}

// The dialect follows the offered word, not the agreed one: a server mask of 0 leaves nothing
// agreed and the client still gets the kext form. The word must match exactly, as 0xC5 has all
// bits of 0xC4 plus one and counts as Windows.
INSTANTIATE_TEST_SUITE_P(
    Table, KextHandshake,
    ::testing::Values(
        DialectCase{"KextWithChallenge", 5, true, 0xC4, 0x5D7, wire::Dialect::Kext, 0xC4},
        DialectCase{"KextWithoutChallenge", 5, false, 0xC4, 0x5D7, wire::Dialect::Kext, 0xC4},
        DialectCase{"KextAgainstAnAllOnesMask", 5, false, 0xC4, 0xFFFFFFFF, wire::Dialect::Kext, 0xC4},
        DialectCase{"KextAgainstAMaskOfZero", 5, false, 0xC4, 0, wire::Dialect::Kext, 0},
        DialectCase{"WindowsWord", 5, false, 0x5D7, 0x5D7, wire::Dialect::Windows, 0x5D7},
        DialectCase{"OneBitMoreIsNotTheKextWord", 5, false, 0xC5, 0x5D7, wire::Dialect::Windows, 0xC5},
        // Without an option word nothing tells the two apart: the Windows driver's dialect.
        DialectCase{"Version4HasNoOptionWord", 4, true, 0, 0x5D7, wire::Dialect::Windows, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Each command of the dialect, with what both clients see ---

struct KextCommandCase {
  const char* name;
  // May be null, in which case the box keeps its default devices and answers without delay.
  std::function<void(ServerBoxConfig&)> configure;
  std::vector<Bytes> writes;  // from the kext client, each its own write
  // Differs from the number of writes when one request is split over two writes or one write
  // carries several requests.
  size_t messages;            // as the box records them
  Bytes toKext;
  Bytes toWindows;
};

void PrintTo(const KextCommandCase& c, std::ostream* os) {
  *os << c.name;
}

class KextCommands : public ::testing::TestWithParam<KextCommandCase> {};

TEST_P(KextCommands, AnswersInTheKextDialectAndNoticesInEach) {
  const KextCommandCase& c = GetParam();
  ServerBoxConfig config;
  config.challenge = false;
  if (c.configure) c.configure(config);
  auto box = startBox(std::move(config));
  // The kext client connects first. Both are connected before anything is written, so notices
  // meant for everyone reach the two of them.
  StreamClient kext(*box, kKext, kKextOptions, "127.0.0.2");
  StreamClient windows(*box, kWindows, 0x5D7, "127.0.0.3");
  for (const Bytes& w : c.writes) ASSERT_TRUE(kext.raw.send(w));
  // Connection numbers start at 1, the recorded vector at 0.
  const auto index = static_cast<size_t>(kext.connection) - 1;
  // Makes sure that the box has taken in every request before the output is compared. A request
  // split in two has to show up as one message.
  ASSERT_TRUE(
      box->record().waitFor([&](const auto& f) { return f[index].messages.size() == c.messages; }, 60s));
  // An empty expectation still checks something: the marker must then be the first thing to
  // arrive.
  kext.expectThenMarker(*box, c.toKext);
  windows.expectThenMarker(*box, c.toWindows);
}

// Answered to the asker with {6, devNO, 1}, after which both clients get the op 9 notice.
const Bytes kClaim = {6, kDisk, 6};
// Answered with op 7 to the asker, followed by an op 10 notice to both clients.
const Bytes kRelease = {5, kDisk};

// In each row the asker's answer comes before the notice it causes, and a refusal such as result 2
// reaches the asker alone. The request for several devices goes out as 7 and then 64 bytes; the
// owner gets it as op 20 with the asker's address and name put in after the first devNO. With a
// delayed claim answer, the op 9 notice waits along with it, so the printer's lock overtakes both.
INSTANTIATE_TEST_SUITE_P(
    Table, KextCommands,
    ::testing::Values(
        KextCommandCase{"Claim",
                        nullptr,
                        {kClaim},
                        1,
                        cat({{6, kDisk, 1}, claimed(kDisk, kKext)}),
                        claimed(kDisk, kKext)},
        KextCommandCase{"Release",
                        nullptr,
                        {kClaim, kRelease},
                        2,
                        cat({{6, kDisk, 1}, claimed(kDisk, kKext), {7, kDisk}, {10, kDisk}}),
                        cat({claimed(kDisk, kKext), {10, kDisk}})},
        KextCommandCase{"LockThenUnlock",
                        nullptr,
                        {lockRequest(9, kDisk, 2), lockRequest(10, kDisk, 2)},
                        2,
                        cat({{17, kDisk, 1}, {19, kDisk, 2, 1}, {18, kDisk, 1}, {19, kDisk, 0, 0}}),
                        cat({{19, kDisk, 2, 1}, {19, kDisk, 0, 0}})},
        KextCommandCase{"SetDeviceMasterOfAFreeDeviceGivesIt",
                        nullptr,
                        {setMaster(kDisk)},
                        1,
                        cat({ownDevice(kDisk), claimed(kDisk, kKext), kextMaster(kDisk, kKext)}),
                        cat({claimed(kDisk, kKext), windowsMaster(kDisk, kKext)})},
        KextCommandCase{
            "SetDeviceMasterOfItsOwnDevice",
            nullptr,
            {kClaim, setMaster(kDisk)},
            2,
            cat({{6, kDisk, 1}, claimed(kDisk, kKext), masterResult(kDisk, 1), kextMaster(kDisk, kKext)}),
            cat({claimed(kDisk, kKext), windowsMaster(kDisk, kKext)})},
        KextCommandCase{"SetDeviceMasterOfAnotherHostsDevice",
                        [](ServerBoxConfig& c) { c.devices[kDisk - 1].owner = "OTHERHOST"; },
                        {setMaster(kDisk)},
                        1,
                        masterResult(kDisk, 2),
                        {}},
        // Never 0 for a failure: that client reads 0 as success.
        KextCommandCase{
            "SetDeviceMasterOfAnUnknownDevice", nullptr, {setMaster(99)}, 1, masterResult(99, 0xFF), {}},
        KextCommandCase{"RequestForSeveralDevicesInTwoWrites",
                        [](ServerBoxConfig& c) { c.devices[kDisk - 1].owner = kWindows; },
                        {cat({{11, 11, kDisk}, le32(0)}), cat({{kDisk, 3}, Bytes(62, 0)})},
                        1,
                        {},
                        cat({{20, 11, kDisk}, kKextAddress, le32(7), text(kKext), {kDisk, 3}, Bytes(62, 0)})},
        // Late answers: the other device's lock is answered meanwhile.
        KextCommandCase{"ClaimAnsweredLate",
                        [](ServerBoxConfig& c) { c.claimAnswerDelay = 300ms; },
                        {cat({kClaim, lockRequest(9, kPrinter, 1)})},
                        2,
                        cat({{17, kPrinter, 1}, {19, kPrinter, 1, 1}, {6, kDisk, 1}, claimed(kDisk, kKext)}),
                        cat({{19, kPrinter, 1, 1}, claimed(kDisk, kKext)})},
        KextCommandCase{"ReleaseAnsweredLate",
                        [](ServerBoxConfig& c) { c.releaseAnswerDelay = 300ms; },
                        {cat({kClaim, kRelease, lockRequest(9, kPrinter, 1)})},
                        3,
                        cat({{6, kDisk, 1},
                             claimed(kDisk, kKext),
                             {17, kPrinter, 1},
                             {19, kPrinter, 1, 1},
                             {7, kDisk},
                             {10, kDisk}}),
                        cat({claimed(kDisk, kKext), {19, kPrinter, 1, 1}, {10, kDisk}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KextDialect, TestApiSendsOp23InEachClientsLayout) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient kext(*box, kKext, kKextOptions);
  StreamClient windows(*box, kWindows);
  // The return value is the number of clients reached, one in each dialect.
  EXPECT_EQ(2u, box->sendCurrentDeviceMaster(kDisk, "MASTER"));
  kext.expectThenMarker(*box, kextMaster(kDisk, "MASTER"));
  windows.expectThenMarker(*box, windowsMaster(kDisk, "MASTER"));
}

TEST(KextDialect, Op12IsUndefinedForTheWindowsDriver) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient windows(*box, kWindows);
  // A single byte is enough: in this dialect op 12 has no body to wait for, so the box records it
  // at once as an unknown message and answers nothing.
  ASSERT_TRUE(windows.raw.send({12}));
  ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f[0].messages.size() == 1; }, 60s));
  EXPECT_FALSE(box->record().connections()[0].messages[0].known);
  windows.expectThenMarker(*box, {});
}

TEST(KextDialect, AnswerDelaysAreBoundedByTheClientsOwnRules) {
  ServerBoxConfig config;
  auto box = startBox(std::move(config));
  // Both limits are inclusive: 4000 ms and 3000 ms pass, and one millisecond more on either
  // throws.
  EXPECT_NO_THROW(box->setAnswerDelays(4000ms, 3000ms));
  EXPECT_THROW(box->setAnswerDelays(4001ms, 0ms), std::invalid_argument);
  EXPECT_THROW(box->setAnswerDelays(0ms, 3001ms), std::invalid_argument);
  ServerBoxConfig tooLate;
  tooLate.claimAnswerDelay = 5s;
  // The constructor checks the configured delay as well, so a box with too long a delay never
  // comes into being.
  EXPECT_THROW(ServerBox{std::move(tooLate)}, std::invalid_argument);
}

TEST(KextDialect, ClientGoneWhileAnAnswerIsHeldBack) {
  ServerBoxConfig config;
  config.challenge = false;
  // Long enough for the client to leave while its claim is still waiting for the answer.
  config.claimAnswerDelay = 4s;
  auto box = startBox(std::move(config));
  {
    StreamClient kext(*box, kKext, kKextOptions);
    ASSERT_TRUE(kext.raw.send(kClaim));
    // The claim must have arrived before the block ends and the client goes away; otherwise no
    // answer would be held back.
    ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f[0].messages.size() == 1; }, 60s));
  }
  ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f[0].ended; }, 60s));
  box->stop();  // the held answer is dropped with its connection
  // The claim leaves no owner behind once its connection has ended.
  EXPECT_EQ("", box->holding(kDisk).owner);
}

// Transfers under 0xC4: no stream bytes, interrupt IN answered once per request.
TEST(KextDialect, TransfersWithoutStreamsOrAutomaticInterrupt) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient kext(*box, kKext, kKextOptions);
  // The box's answer to a transfer: device byte with the top bit set, funcEP, 16-bit status 0,
  // 32-bit length, then data. For the printer's OUT this is 83 24 00 00 03 00 00 00.
  const auto completion = [](uint8_t devNO, uint8_t funcEP, uint32_t length, const Bytes& data) {
    return cat({{static_cast<uint8_t>(0x80 | devNO), funcEP}, le16(0), le32(length), data});
  };
  // Three requests go out in one write. The bulk forms carry a 32-bit length and take 6 bytes
  // before the data, the interrupt form a 16-bit length and 4 bytes.
  ASSERT_TRUE(kext.raw.send(cat({{0x80 | kPrinter, 0x24},
                                 le32(3),
                                 text("abc"),  // bulk OUT, 6-byte form
                                 {0x80 | kPrinter, 0x95},
                                 le32(3),  // bulk IN
                                 {0x80 | kKeyboard, 0xB1},
                                 le16(8)})));  // interrupt IN
  ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f[0].messages.size() == 3; }, 60s));
  const Bytes press = {0, 0, 4, 0, 0, 0, 0, 0};
  // The OUT completion reports 3 bytes but carries none; the IN returns the "abc" just looped
  // back. The interrupt request sent as 0xB1 is answered as 0x91 with the 8 bytes asked for, and
  // the marker behind it shows that no second report follows unasked.
  kext.expectThenMarker(*box,
                        cat({completion(kPrinter, 0x24, 3, {}), completion(kPrinter, 0x95, 3, text("abc")),
                             completion(kKeyboard, 0x91, 8, press)}));
}

}  // namespace
}  // namespace tethra::serverbox::testing
