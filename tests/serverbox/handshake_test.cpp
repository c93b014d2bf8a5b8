// The box's handshake from the client's side: every version, with and without the challenge, the
// option-mask answer, and the refusals (wrong cryptData, absurd localIDLength, versions not accepted).
#include <gtest/gtest.h>

#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

// Connection ids count from 1, so id 1 is element 0 of the recorded vector, and an id below 1 must
// not be passed. The size test runs first and keeps the index in range while the box has not
// recorded that connection yet.
bool connectionEnded(ServerBox& box, int id) {
  return box.record().waitFor(
      [id](const std::vector<ConnectionFacts>& c) {
        return c.size() >= static_cast<size_t>(id) && c[id - 1].ended;
      },
      60s);
}

struct VersionCase {
  int version;
  bool challenge;
  // Tells which record layout the client must parse: the table sets it for versions 4 and 5 and
  // clears it for 2 and 3.
  bool portnum;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << "version " << c.version << (c.challenge ? " with" : " without") << " challenge";
}

class ServerBoxHandshakeVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ServerBoxHandshakeVersions, CompletesAndSendsTheDeviceList) {
  const VersionCase c = GetParam();
  ServerBoxConfig config;
  config.challenge = c.challenge;
  auto box = startBox(std::move(config));

  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.version = c.version;
  h.challenge = c.challenge;
  HandshakeOutcome outcome = clientHandshake(client, h);
  if (c.challenge) {
    EXPECT_TRUE(outcome.cDataMatched) << "cData must be AES-128 of randomData under the key";
  }
  // The option word belongs to version 5, so a mask answered to an older client fails here just as
  // a missing one does for version 5.
  EXPECT_EQ(c.version == 5, outcome.serverMask.has_value());
  if (outcome.serverMask) {
    // Neither side sets a mask in this test, so 0x5D7 rests on the defaults of ServerBoxConfig and
    // ClientHandshake.
    EXPECT_EQ(0x5D7u, *outcome.serverMask);
  }

  // The flag must fit the version, since parsing with the wrong layout would shift the fields and
  // the records after them.
  auto records = readDeviceList(client, c.portnum);
  ASSERT_EQ(box->config().devices.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(box->config().devices[i].devNO, records[i].devNO);
    EXPECT_EQ(c.portnum, records[i].portnum.has_value());
  }
  // Nothing may follow the list: a record with or without portnum must end exactly here.
  EXPECT_EQ(RawClient::End::StillOpen, client.nextEvent(50ms));

  // The client can hold the whole list before the box has noted it as sent, so the facts are read
  // after this wait.
  ASSERT_TRUE(box->record().waitFor(
      [](const std::vector<ConnectionFacts>& cs) { return cs.size() == 1 && cs[0].deviceListSent; }, 60s));
  ConnectionFacts facts = *box->record().connection(1);
  EXPECT_EQ(c.version, facts.version);
  EXPECT_EQ(c.challenge, facts.challengeRan);
  EXPECT_EQ(c.challenge, facts.challengePassed);
  // "DefaultUser" has 11 letters; the explicit length of 12 keeps the closing zero, which the
  // constructor from a plain C string would drop.
  EXPECT_EQ(std::string("DefaultUser\0", 12), facts.localID);
  if (c.version == 5) {
    EXPECT_EQ(0x5D7u, facts.offeredMask.value_or(0));
    EXPECT_EQ(0x5D7u, facts.agreedOptions);
  } else {
    EXPECT_FALSE(facts.offeredMask.has_value());
  }
}

// Version 5 appears twice, so the version alone would not give the unique names gtest demands; the
// suffix makes V5Challenge and V5NoChallenge.
INSTANTIATE_TEST_SUITE_P(AllVersions, ServerBoxHandshakeVersions,
                         ::testing::Values(VersionCase{5, true, true}, VersionCase{4, true, true},
                                           VersionCase{3, true, false}, VersionCase{2, false, false},
                                           VersionCase{5, false, true}),
                         [](const auto& info) {
                           return "V" + std::to_string(info.param.version) +
                                  (info.param.challenge ? "Challenge" : "NoChallenge");
                         });

class ServerBoxMaskAnswer : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ServerBoxMaskAnswer, AnswersTheConfiguredMaskAndRecordsTheAgreedSet) {
  ServerBoxConfig config;
  config.optionMask = GetParam();
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.offeredMask = 0x5D7;
  // No parameter equals 0xFFFFFFFF, so a missing answer fails even where the configured mask is 0.
  EXPECT_EQ(GetParam(), clientHandshake(client, h).serverMask.value_or(0xFFFFFFFF));
  auto records = readDeviceList(client, /*withPortnum=*/true);  // version 5 keeps portnum whatever the mask
  EXPECT_EQ(box->config().devices.size(), records.size());
  ASSERT_TRUE(box->record().waitFor(
      [](const std::vector<ConnectionFacts>& cs) { return cs.size() == 1 && cs[0].deviceListSent; }, 60s));
  // The agreed set is the intersection of both words: 0x5D7 offered against a mask of 0x41 gives
  // 0x41, and against 0 gives 0.
  EXPECT_EQ(0x5D7u & GetParam(), box->record().connection(1)->agreedOptions);
  EXPECT_EQ(GetParam(), box->record().connection(1)->answeredMask.value_or(0xFFFFFFFF));
}

INSTANTIATE_TEST_SUITE_P(Masks, ServerBoxMaskAnswer, ::testing::Values(0u, 0x41u, 0x400u, 0x5D7u));

TEST(ServerBoxHandshake, WrongCryptDataClosesTheConnection) {
  auto box = startBox();
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ASSERT_TRUE(client.send({'V', 5}));
  ASSERT_TRUE(client.send(Bytes(16, 0x11)));
  // The box answers the hello and the client's 16 random bytes with 32 bytes, the second half
  // being its own random.
  ASSERT_EQ(32u, client.read(32).size());
  ASSERT_TRUE(client.send(Bytes(16, 0x22)));  // not the server's randomData encrypted
  RawClient::End how;
  EXPECT_TRUE(client.readUntilEnd(how).empty());
  // Either a close or a reset will do; a connection that is still open fails.
  EXPECT_NE(RawClient::End::StillOpen, how);
  ASSERT_TRUE(connectionEnded(*box, 1));
  auto facts = *box->record().connection(1);
  EXPECT_TRUE(facts.challengeRan);
  EXPECT_FALSE(facts.challengePassed);
  EXPECT_FALSE(facts.localIdRead);
}

TEST(ServerBoxHandshake, ServerRandomIsFreshPerConnection) {
  auto box = startBox();
  Bytes first;
  for (int i = 0; i < 2; ++i) {
    RawClient client;
    ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
    ASSERT_TRUE(client.send({'V', 5}));
    // Both rounds send the same client random, so a difference in the second half of the answer
    // comes from the server's own choice.
    ASSERT_TRUE(client.send(Bytes(16, 0x33)));
    Bytes answer = client.read(32);
    ASSERT_EQ(32u, answer.size());
    Bytes serverRandom(answer.begin() + 16, answer.end());
    if (i == 0) {
      first = serverRandom;
    } else {
      EXPECT_NE(first, serverRandom);
    }
  }
}

struct RefusalCase {
  const char* name;
  std::set<int> accepted;
  Bytes clientBytes;  // everything the client sends (no challenge)
  const char* reasonPart;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxHandshakeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ServerBoxHandshakeRefusal, ClosesWithoutSendingAnything) {
  const RefusalCase& c = GetParam();
  ServerBoxConfig config;
  // Without the challenge the bytes after the hello are taken as the localID length at once, which
  // lets the whole client side go out in one send.
  config.challenge = false;
  config.acceptedVersions = c.accepted;
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ASSERT_TRUE(client.send(c.clientBytes));
  RawClient::End how;
  EXPECT_TRUE(client.readUntilEnd(how).empty());
  EXPECT_NE(RawClient::End::StillOpen, how);
  ASSERT_TRUE(connectionEnded(*box, 1));
  EXPECT_NE(std::string::npos, box->record().connection(1)->endReason.find(c.reasonPart))
      << box->record().connection(1)->endReason;
}

// Joins the pieces in order: {'V', 3} and le32(257) become 56 03 01 01 00 00, the hello followed
// by a little-endian length.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Version 5 is a known version left out of {3, 4}, while 9 is unknown altogether, and the two give
// different reasons. The length 257 is one above the longest localID the box reads, and no name
// bytes follow it, so the refusal has to come from the length alone.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServerBoxHandshakeRefusal,
    ::testing::Values(
        RefusalCase{"VersionNotAccepted", {3, 4}, {'V', 5}, "version 5 not accepted"},
        RefusalCase{"UnknownVersion", {2, 3, 4, 5}, {'V', 9}, "unsupported version 9"},
        RefusalCase{"NotAHello", {2, 3, 4, 5}, {'X', 5}, "does not start with 'V'"},
        RefusalCase{
            "AbsurdLocalIdLength", {2, 3, 4, 5}, concat({{'V', 3}, le32(257)}), "localIDLength 257 refused"},
        RefusalCase{"HugeLocalIdLength", {2, 3, 4, 5}, concat({{'V', 3}, le32(0x7FFFFFFF)}), "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerBoxHandshake, LongestAllowedLocalIdIsRead) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.version = 3;
  h.challenge = false;
  // 256 bytes is the upper limit; the refusal table covers 257. The whole name must come back in
  // the record, not a shortened one.
  h.localID = std::string(256, 'h');
  clientHandshake(client, h);
  EXPECT_EQ(box->config().devices.size(), readDeviceList(client, false).size());
  ASSERT_TRUE(box->record().waitFor(
      [](const std::vector<ConnectionFacts>& cs) { return cs.size() == 1 && cs[0].deviceListSent; }, 60s));
  EXPECT_EQ(std::string(256, 'h'), box->record().connection(1)->localID);
}

}  // namespace
}  // namespace tethra::serverbox::testing
