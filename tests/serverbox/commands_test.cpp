// Device commands as two clients (two hosts) of one box see them: the answers to claim, release, lock
// and unlock with the notices that follow, another host's claim, request-to-use relays, stream ops,
// silence, and the box's other messages sent through the test API.
#include <gtest/gtest.h>

#include <functional>

#include "testbed/serverbox/server_message_encoder.h"
#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kDisk = 2;    // msc-flash-kingston-dt20 in the default set
constexpr uint8_t kBridge = 5;  // uas-enclosure-asmedia-asm1153e

const std::string kHostA("DefaultUser\0", 12);  // as the client sends it, terminating zero included
const std::string kHostB = "HOST-B";

Bytes claimed(uint8_t devNO, const std::string& owner, uint8_t type, uint8_t counter) {
  return cat({{9, devNO}, le32(static_cast<uint32_t>(owner.size())), {type, counter}, text(owner)});
}

Bytes lockRequest(uint8_t op, uint8_t devNO, uint32_t time, uint8_t type) {
  return cat({{op, devNO}, le32(time), {type}});
}

const Bytes kClaim = {6, kDisk, 6};
const Bytes kRelease = {5, kDisk};

struct CommandCase {
  const char* name;
  std::function<void(ServerBoxConfig&)> configure;
  std::vector<Bytes> before;  // sent by A first
  Bytes command;              // then this, in the same write
  Bytes toA;                  // A gets exactly this for all of them
  Bytes toB;                  // and B exactly this
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ServerBoxCommands, AnswerThenNoticeToEveryClient) {
  const CommandCase& c = GetParam();
  ServerBoxConfig config;
  config.challenge = false;
  if (c.configure) c.configure(config);
  auto box = startBox(std::move(config));
  StreamClient a(*box, kHostA);
  StreamClient b(*box, kHostB);
  Bytes all;
  for (const Bytes& m : c.before) all.insert(all.end(), m.begin(), m.end());
  all.insert(all.end(), c.command.begin(), c.command.end());
  ASSERT_TRUE(a.raw.send(all));
  // Once recorded, a message is answered before the connection looks at the marker.
  const size_t sent = c.before.size() + 1;
  const auto index = static_cast<size_t>(a.connection) - 1;
  ASSERT_TRUE(box->record().waitFor([&](const auto& f) { return f[index].messages.size() == sent; }, 60s));
  a.expectThenMarker(*box, c.toA);
  b.expectThenMarker(*box, c.toB);
}

void answers(ServerBoxConfig& config, const std::function<void(CommandAnswers&)>& change) {
  change(config.devices[kDisk - 1].answers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerBoxCommands,
    ::testing::Values(
        CommandCase{"ClaimOfAFreeDevice",
                    nullptr,
                    {},
                    kClaim,
                    cat({{6, kDisk, 1}, claimed(kDisk, kHostA, 0, 0)}),
                    claimed(kDisk, kHostA, 0, 0)},
        CommandCase{"ClaimRefusedWith0",
                    [](ServerBoxConfig& c) { answers(c, [](CommandAnswers& a) { a.claimResult = 0; }); },
                    {},
                    kClaim,
                    {6, kDisk, 0},
                    {}},
        CommandCase{"ClaimRefusedWith2",
                    [](ServerBoxConfig& c) { answers(c, [](CommandAnswers& a) { a.claimResult = 2; }); },
                    {},
                    kClaim,
                    {6, kDisk, 2},
                    {}},
        CommandCase{"ClaimOfADeviceAnotherHostHolds",
                    [](ServerBoxConfig& c) { c.devices[kDisk - 1].owner = "OTHERHOST"; },
                    {},
                    kClaim,
                    {6, kDisk, 2},
                    {}},
        CommandCase{"ClaimOfAnUnknownDevice", nullptr, {}, {6, 99, 6}, {6, 99, 0}, {}},
        CommandCase{"ReleaseOfAHeldDevice",
                    nullptr,
                    {kClaim, lockRequest(9, kDisk, 3600, 2)},
                    kRelease,
                    cat({{6, kDisk, 1},
                         claimed(kDisk, kHostA, 0, 0),
                         {17, kDisk, 1},
                         {19, kDisk, 2, 1},
                         {7, kDisk},
                         {10, kDisk}}),
                    cat({claimed(kDisk, kHostA, 0, 0), {19, kDisk, 2, 1}, {10, kDisk}})},
        CommandCase{"ReleaseOfADeviceNotHeld", nullptr, {}, kRelease, {7, kDisk}, {}},
        CommandCase{"Lock",
                    nullptr,
                    {},
                    lockRequest(9, kDisk, 3600, 2),
                    cat({{17, kDisk, 1}, {19, kDisk, 2, 1}}),
                    {19, kDisk, 2, 1}},
        CommandCase{"LockWithStatus0",
                    [](ServerBoxConfig& c) { answers(c, [](CommandAnswers& a) { a.lockStatus = 0; }); },
                    {},
                    lockRequest(9, kDisk, 3600, 1),
                    cat({{17, kDisk, 0}, {19, kDisk, 1, 1}}),
                    {19, kDisk, 1, 1}},
        CommandCase{"SecondLockCountsUpThenUnlockCountsDown",
                    nullptr,
                    {lockRequest(9, kDisk, 3600, 2), lockRequest(9, kDisk, 3600, 2)},
                    lockRequest(10, kDisk, 0, 2),
                    cat({{17, kDisk, 1},
                         {19, kDisk, 2, 1},
                         {17, kDisk, 1},
                         {19, kDisk, 2, 2},
                         {18, kDisk, 1},
                         {19, kDisk, 2, 1}}),
                    cat({{19, kDisk, 2, 1}, {19, kDisk, 2, 2}, {19, kDisk, 2, 1}})},
        CommandCase{"UnlockToZeroClearsTheType",
                    nullptr,
                    {lockRequest(9, kDisk, 3600, 1)},
                    lockRequest(10, kDisk, 0, 1),
                    cat({{17, kDisk, 1}, {19, kDisk, 1, 1}, {18, kDisk, 1}, {19, kDisk, 0, 0}}),
                    cat({{19, kDisk, 1, 1}, {19, kDisk, 0, 0}})},
        CommandCase{"UnlockWithStatus7",
                    [](ServerBoxConfig& c) { answers(c, [](CommandAnswers& a) { a.unlockStatus = 7; }); },
                    {},
                    lockRequest(10, kDisk, 0, 2),
                    cat({{18, kDisk, 7}, {19, kDisk, 0, 0}}),
                    {19, kDisk, 0, 0}},
        CommandCase{"StreamOpenGrantsWhatTheEndpointOffers",
                    nullptr,
                    {},
                    cat({{14, kBridge, 0x81, 64, 1}, Bytes(59, 0)}),
                    cat({{25, kBridge, 0x81, 32, 1}, Bytes(59, 0)}),
                    {}},
        CommandCase{"StreamOpenOnAnEndpointWithoutStreams",
                    nullptr,
                    {},
                    cat({{14, kDisk, 0x81, 4, 1}, Bytes(59, 0)}),
                    cat({{25, kDisk, 0x81, 0, 1}, Bytes(59, 0)}),
                    {}},
        CommandCase{"StreamClose",
                    nullptr,
                    {},
                    cat({{14, kBridge, 0x02, 0, 2}, Bytes(59, 0)}),
                    cat({{25, kBridge, 0x02, 0, 2}, Bytes(59, 0)}),
                    {}},
        CommandCase{"SilentDeviceAnswersNothing",
                    [](ServerBoxConfig& c) { answers(c, [](CommandAnswers& a) { a.silent = true; }); },
                    {},
                    kClaim,
                    {},
                    {}},
        CommandCase{"SilentBoxAnswersNothing",
                    [](ServerBoxConfig& c) { c.silent = true; },
                    {},
                    lockRequest(9, kDisk, 3600, 2),
                    {},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerBoxCommandState, ANewClientSeesTheHolderInItsList) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient a(*box, kHostA);
  ASSERT_TRUE(a.raw.send(kClaim));
  a.expectThenMarker(*box, cat({{6, kDisk, 1}, claimed(kDisk, kHostA, 0, 0)}));
  StreamClient later(*box, "LATER");
  ASSERT_EQ(5u, later.devices.size());
  EXPECT_EQ(kHostA, later.devices[kDisk - 1].owner);
  EXPECT_EQ(kHostA, box->holding(kDisk).owner);
}

TEST(ServerBoxCommandState, AnotherHostsClaimAndReleaseReachEveryClient) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient a(*box, kHostA);
  StreamClient b(*box, kHostB);

  EXPECT_EQ(2u, box->claimForHost(kDisk, "OTHERHOST", 2, 1));
  a.expectThenMarker(*box, claimed(kDisk, "OTHERHOST", 2, 1));
  b.expectThenMarker(*box, claimed(kDisk, "OTHERHOST", 2, 1));

  ASSERT_TRUE(a.raw.send(kClaim));
  a.expectThenMarker(*box, {6, kDisk, 2});

  EXPECT_EQ(2u, box->releaseForHost(kDisk));
  a.expectThenMarker(*box, {10, kDisk});
  b.expectThenMarker(*box, {10, kDisk});
  ASSERT_TRUE(b.raw.send(kClaim));
  b.expectThenMarker(*box, cat({{6, kDisk, 1}, claimed(kDisk, kHostB, 0, 0)}));
  a.expectThenMarker(*box, claimed(kDisk, kHostB, 0, 0));

  EXPECT_EQ(2u, box->setLockStatus(kDisk, 1, 3));
  a.expectThenMarker(*box, {19, kDisk, 1, 3});
  EXPECT_THROW(box->claimForHost(99, "X"), std::invalid_argument);
  EXPECT_THROW(box->claimForHost(kDisk, std::string(65, 'x')), std::invalid_argument);
}

// A device server gives back what a connection claimed once the connection is gone: the client that
// comes back (the same host, a new connection) finds the device free. A claim renewed on another
// connection of the same host moves the device to that connection.
TEST(ServerBoxCommandState, AConnectionThatEndsGivesBackWhatItClaimed) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient watcher(*box, kHostB);
  auto first = std::make_unique<StreamClient>(*box, kHostA);
  ASSERT_TRUE(first->raw.send(kClaim));
  first->expectThenMarker(*box, cat({{6, kDisk, 1}, claimed(kDisk, kHostA, 0, 0)}));
  watcher.expectThenMarker(*box, claimed(kDisk, kHostA, 0, 0));
  ASSERT_TRUE(first->raw.send(lockRequest(9, kDisk, 3600, 2)));
  first->expectThenMarker(*box, cat({{17, kDisk, 1}, {19, kDisk, 2, 1}}));
  watcher.expectThenMarker(*box, {19, kDisk, 2, 1});

  first->raw.close();
  watcher.expectThenMarker(*box, {10, kDisk});
  EXPECT_EQ(box->holding(kDisk).owner, std::string());
  EXPECT_EQ(box->holding(kDisk).lockCounter, 0);

  StreamClient again(*box, kHostA);
  ASSERT_GE(again.devices.size(), size_t{kDisk});
  EXPECT_EQ(again.devices[kDisk - 1].owner, std::string());
  ASSERT_TRUE(again.raw.send(kClaim));
  again.expectThenMarker(*box, cat({{6, kDisk, 1}, claimed(kDisk, kHostA, 0, 0)}));
  watcher.expectThenMarker(*box, claimed(kDisk, kHostA, 0, 0));

  // The same host claims on a second connection; the first one's end leaves the device held.
  auto third = std::make_unique<StreamClient>(*box, kHostA);
  ASSERT_TRUE(third->raw.send(kClaim));
  // (Its marker would go to the first connection of its host: its answer is read alone.)
  const Bytes answer = cat({{6, kDisk, 1}, claimed(kDisk, kHostA, 0, 0)});
  EXPECT_EQ(third->next(answer.size()), answer);
  watcher.expectThenMarker(*box, claimed(kDisk, kHostA, 0, 0));
  again.raw.close();
  // Its end is recorded after any claim it held was given back.
  ASSERT_TRUE(box->record().waitFor(
      [&](const std::vector<ConnectionFacts>& c) { return c.at(again.connection - 1).ended; }, 60s));
  watcher.expectThenMarker(*box, {});  // no release notice
  EXPECT_EQ(box->holding(kDisk).owner, kHostA);
}

TEST(ServerBoxCommandState, SilenceCanBeLiftedWhileConnected) {
  ServerBoxConfig config;
  config.challenge = false;
  config.silent = true;
  auto box = startBox(std::move(config));
  StreamClient a(*box, kHostA);
  ASSERT_TRUE(a.raw.send(kClaim));
  ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f[0].messages.size() == 1; }, 60s));
  a.expectThenMarker(*box, {});
  box->setSilent(false);
  CommandAnswers mute;
  mute.silent = true;
  box->setCommandAnswers(kDisk, mute);
  ASSERT_TRUE(a.raw.send(kClaim));
  ASSERT_TRUE(a.raw.send({6, 3, 6}));
  a.expectThenMarker(*box, cat({{6, 3, 1}, claimed(3, kHostA, 0, 0)}));
  EXPECT_EQ(3u, box->record().connection(a.connection)->messages.size()) << "silence still records";
}

// Two hosts on their own addresses, so a reject can be sent back to the asking one.
struct TwoHosts : ::testing::Test {
  std::unique_ptr<ServerBox> box;
  std::unique_ptr<StreamClient> holder;
  std::unique_ptr<StreamClient> asker;
  const Bytes holderIp = {127, 0, 0, 2};
  const Bytes askerIp = {127, 0, 0, 3};

  void SetUp() override {
    ServerBoxConfig config;
    config.challenge = false;
    box = startBox(std::move(config));
    holder = std::make_unique<StreamClient>(*box, kHostA, 0x5D7, "127.0.0.2");
    asker = std::make_unique<StreamClient>(*box, kHostB, 0x5D7, "127.0.0.3");
    ASSERT_TRUE(holder->raw.send(kClaim));
    holder->expectThenMarker(*box, cat({{6, kDisk, 1}, claimed(kDisk, kHostA, 0, 0)}));
    asker->expectThenMarker(*box, claimed(kDisk, kHostA, 0, 0));
  }
};

TEST_F(TwoHosts, RequestToUseGoesToTheHolderAndTheRejectBackToTheAsker) {
  ASSERT_TRUE(asker->raw.send(cat({{11, 1, kDisk}, le32(0)})));
  holder->expectThenMarker(*box, cat({{20, 1, kDisk}, askerIp, le32(6), text(kHostB)}));

  ASSERT_TRUE(holder->raw.send(cat({{11, 2, kDisk}, askerIp})));
  asker->expectThenMarker(*box, cat({{20, 2, kDisk}, holderIp, le32(12), text(kHostA)}));
  holder->expectThenMarker(*box, {});
}

TEST_F(TwoHosts, RequestForSeveralDevicesCarriesTheBlock) {
  Bytes block(64, 0);
  block[0] = kDisk;
  block[1] = 3;
  ASSERT_TRUE(asker->raw.send(cat({{11, 11, kDisk}, le32(0), block})));
  holder->expectThenMarker(*box, cat({{20, 11, kDisk}, askerIp, le32(6), text(kHostB), block}));
}

TEST_F(TwoHosts, RequestForAFreeDeviceGoesNowhere) {
  ASSERT_TRUE(asker->raw.send(cat({{11, 1, 3}, le32(0)})));
  ASSERT_TRUE(box->record().waitFor(
      [&](const auto& f) { return f[static_cast<size_t>(asker->connection) - 1].messages.size() == 1; },
      60s));
  holder->expectThenMarker(*box, {});
  asker->expectThenMarker(*box, {});
}

TEST_F(TwoHosts, TestApiSendsARequestToTheHolder) {
  ServerBox::RequestToUse r;
  r.cmd = 1;
  r.devNO = kDisk;
  r.remoteIp = 0x0A00A8C0;  // 192.168.0.10 as the wire carries it
  r.name = "THIRD";
  EXPECT_EQ(1u, box->sendRequestToUse(r));
  holder->expectThenMarker(*box, cat({{20, 1, kDisk}, {0xC0, 0xA8, 0x00, 0x0A}, le32(5), text("THIRD")}));
  asker->expectThenMarker(*box, {});
}

struct ApiCase {
  const char* name;
  std::function<size_t(ServerBox&)> act;
  std::function<Bytes(ServerBox&)> expected;
};

void PrintTo(const ApiCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxOtherMessages : public ::testing::TestWithParam<ApiCase> {};

TEST_P(ServerBoxOtherMessages, ReachEveryClientByteForByte) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  StreamClient a(*box, kHostA);
  StreamClient b(*box, kHostB);
  EXPECT_EQ(2u, GetParam().act(*box));
  const Bytes expected = GetParam().expected(*box);
  a.expectThenMarker(*box, expected);
  b.expectThenMarker(*box, expected);
}

SimulatedDevice mouseAs(uint8_t devNO) {
  SimulatedDevice mouse = buildDeviceSet({"hid-mouse-usb-optical"}).front();
  mouse.devNO = devNO;
  mouse.portnum = 9;
  return mouse;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerBoxOtherMessages,
    ::testing::Values(
        ApiCase{"Attach", [](ServerBox& b) { return b.attachDevice(mouseAs(40)); },
                [](ServerBox&) { return encode::newDeviceAttached(mouseAs(40), true); }},
        ApiCase{"Remove", [](ServerBox& b) { return b.removeDevice(3); },
                [](ServerBox&) {
                  return Bytes{3, 3};
                }},
        ApiCase{"ConfigDescriptorFromTheCatalogue", [](ServerBox& b) { return b.sendConfigDescriptor(3, 0); },
                [](ServerBox& b) {
                  const Bytes& c = b.config().devices[2].configuration;
                  return cat({{4, 3, 0}, le16(static_cast<uint16_t>(c.size())), c});
                }},
        ApiCase{"ConfigDescriptorGiven",
                [](ServerBox& b) {
                  return b.sendConfigDescriptor(7, 1, Bytes{9, 2});
                },
                [](ServerBox&) { return Bytes{4, 7, 1, 2, 0, 9, 2}; }},
        ApiCase{"InterfaceClaimed",
                [](ServerBox& b) {
                  return b.sendInterfaceClaimed(3, 0, {'P', 'C'});
                },
                [](ServerBox&) {
                  return cat({{15, 3, 0}, le32(2), text("PC")});
                }},
        ApiCase{"InterfaceReleased", [](ServerBox& b) { return b.sendInterfaceReleased(3, 1); },
                [](ServerBox&) {
                  return Bytes{16, 3, 1};
                }},
        ApiCase{"ForceUnlinked", [](ServerBox& b) { return b.sendForceUnlinked(3); },
                [](ServerBox&) {
                  return Bytes{12, 3};
                }},
        ApiCase{"SpecialEvent",
                [](ServerBox& b) {
                  return b.sendSpecialEvent({1, 2, 3});
                },
                [](ServerBox&) {
                  return cat({{24, 1, 2, 3}, Bytes(77, 0)});
                }},
        ApiCase{"StreamOp", [](ServerBox& b) { return b.sendStreamOp(5, 0x83, 16, 1); },
                [](ServerBox&) {
                  return cat({{25, 5, 0x83, 16, 1}, Bytes(59, 0)});
                }},
        ApiCase{"SetDeviceMasterResponse", [](ServerBox& b) { return b.sendSetDeviceMasterResponse(3, -1); },
                [](ServerBox&) {
                  return cat({{21, 3, 0xFF}, Bytes(16, 0)});
                }},
        ApiCase{"DeviceMasterOwnDevice", [](ServerBox& b) { return b.sendDeviceMasterOwnDevice(3); },
                [](ServerBox&) {
                  return cat({{22, 3}, Bytes(16, 0)});
                }},
        ApiCase{"CurrentDeviceMaster", [](ServerBox& b) { return b.sendCurrentDeviceMaster(3, "MASTER"); },
                [](ServerBox&) {
                  return cat({{23, 3, 6}, Bytes(19, 0), text("MASTER")});
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerBoxDeviceSet, AttachAndRemoveChangeTheListOfLaterClients) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  box->attachDevice(mouseAs(40));
  box->removeDevice(1);
  StreamClient later(*box, "LATER");
  ASSERT_EQ(5u, later.devices.size());
  EXPECT_EQ(2, later.devices.front().devNO);
  EXPECT_EQ(40, later.devices.back().devNO);
  EXPECT_THROW(box->attachDevice(mouseAs(40)), std::invalid_argument);
  EXPECT_THROW(box->removeDevice(1), std::invalid_argument);
  EXPECT_THROW(box->sendCurrentDeviceMaster(3, std::string(65, 'm')), std::invalid_argument);
}

TEST(ServerBoxDeviceSet, NoticeBeforeTheListIsNotSentEarly) {
  // A client still in its handshake gets the device change in its list, not as a notice.
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  RawClient early;
  ASSERT_EQ(0, early.connectTo("127.0.0.1", box->port()));
  ASSERT_TRUE(early.send({'V', 5}));
  ASSERT_TRUE(box->record().waitFor([](const auto& f) { return f.size() == 1 && f[0].version == 5; }, 60s));
  EXPECT_EQ(0u, box->attachDevice(mouseAs(40)));
  ASSERT_TRUE(early.sendU32(1));
  ASSERT_TRUE(early.send({'E'}));
  ASSERT_TRUE(early.sendU32(0x5D7));
  EXPECT_EQ(0x5D7u, early.readU32());
  EXPECT_EQ(6u, readDeviceList(early, true).size());
  EXPECT_EQ(RawClient::End::StillOpen, early.nextEvent(50ms));
}

}  // namespace
}  // namespace tethra::serverbox::testing
