// Golden bytes of every client message, and the arguments each encoder refuses.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "driver/wire_protocol.h"
#include "tests/driver_protocol/wire_test_bytes.h"

namespace {

using namespace wire_test;
using Encode = std::function<wire::WireStatus(std::vector<uint8_t>&)>;

struct GoldenCase {
  std::string name;
  Encode encode;
  Bytes expected;
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

const Bytes kGetDeviceDescriptor = hex("80 06 00 01 00 00 12 00");
const Bytes kSetIdle = hex("21 0a 00 00 00 00 02 00");

std::vector<GoldenCase> goldenCases() {
  static const Bytes deviceBlock = counting(64, 0x40);
  static const Bytes isocOnePacket = counting(192);
  static const Bytes isocThreePackets = counting(288);
  static const std::vector<uint32_t> oneOffset = {0};
  static const std::vector<uint32_t> threeOffsets = {0, 100, 200};

  return {
      // Handshake.
      {"TunnelStartSig", [](auto& o) { return wire::encodeTunnelStartSig(o, 5); }, hex("56 05")},
      {"LocalIDLength", [](auto& o) { return wire::encodeLocalIDLength(o, 12); }, hex("0c 00 00 00")},
      {"CommandOption", [](auto& o) { return wire::encodeCommandOption(o, wire::kClientCommandOption); },
       hex("d7 05 00 00")},
      // Commands.
      {"KeepAlive", [](auto& o) { return wire::encodeKeepAlive(o); }, hex("00")},
      {"Release", [](auto& o) { return wire::encodeReleaseDeviceRequest(o, 3); }, hex("05 03")},
      {"Claim", [](auto& o) { return wire::encodeClaimDeviceRequest(o, 0x12); }, hex("06 12 06")},
      {"Lock", [](auto& o) { return wire::encodeLockDeviceRequest(o, 2, 0x11223344, 2); },
       hex("09 02 44 33 22 11 02")},
      {"Unlock", [](auto& o) { return wire::encodeUnlockDeviceRequest(o, 127, 30, 1); },
       hex("0a 7f 1e 00 00 00 01")},
      {"RequestToUse", [](auto& o) { return wire::encodeRequestToUse(o, 1, 4, 0); },
       hex("0b 01 04 00 00 00 00")},
      {"RequestToUseReject",
       [](auto& o) { return wire::encodeRequestToUse(o, wire::kRequestToUseCmdReject, 4, 0x0a00a8c0); },
       hex("0b 02 04 c0 a8 00 0a")},
      {"RequestToUseSeveralDevices",
       [](auto& o) { return wire::encodeRequestToUse(o, 11, 4, 0, deviceBlock); },
       cat({hex("0b 0b 04 00 00 00 00"), deviceBlock})},
      {"SetDeviceMaster", [](auto& o) { return wire::encodeSetDeviceMasterRequest(o, 9, 0x01020304); },
       cat({hex("0c 09 04 03 02 01"), repeat(0, 12)})},
      {"StreamOpOpen", [](auto& o) { return wire::encodeStreamOp(o, 5, 0x81, 4, wire::kStreamOpOpen); },
       cat({hex("0e 05 81 04 01"), repeat(0, 59)})},
      {"StreamOpClose", [](auto& o) { return wire::encodeStreamOp(o, 5, 0x02, 0, wire::kStreamOpClose); },
       cat({hex("0e 05 02 00 02"), repeat(0, 59)})},
      // Endpoint 0.
      {"ControlIn", [](auto& o) { return wire::encodeControlIn(o, 3, kGetDeviceDescriptor, 18); },
       hex("83 c0 80 06 00 01 00 00 12 00 12 00")},
      {"ControlOut", [](auto& o) { return wire::encodeControlOut(o, 3, kSetIdle, hex("aa bb")); },
       hex("83 50 21 0a 00 00 00 00 02 00 02 00 aa bb")},
      {"ControlOutNoData", [](auto& o) { return wire::encodeControlOut(o, 0, kSetIdle, {}); },
       hex("80 50 21 0a 00 00 00 00 02 00 00 00")},
      {"SetConfig", [](auto& o) { return wire::encodeSetConfig(o, 1, 1); }, hex("81 30 01 00")},
      {"SetInterface", [](auto& o) { return wire::encodeSetInterface(o, 1, 2, 1); }, hex("81 60 02 01")},
      {"PipeReset", [](auto& o) { return wire::encodePipeReset(o, 1, 0x81); }, hex("81 70 81")},
      // Endpoints 1 to 15.
      {"BulkIn", [](auto& o) { return wire::encodeBulkIn(o, 3, 0x81, 512); }, hex("83 91 00 02 00 00")},
      {"BulkInStream", [](auto& o) { return wire::encodeBulkIn(o, 3, 0x81, 512, 5); },
       cat({hex("83 91 00 02 00 00 05"), repeat(0, 9)})},
      {"BulkInStreamWithoutStreams", [](auto& o) { return wire::encodeBulkIn(o, 3, 0x8f, 0x10000, 0); },
       cat({hex("83 9f 00 00 01 00 00"), repeat(0, 9)})},
      {"BulkOut", [](auto& o) { return wire::encodeBulkOut(o, 3, 0x02, hex("01 02 03")); },
       hex("83 22 03 00 00 00 01 02 03")},
      {"BulkOutStream", [](auto& o) { return wire::encodeBulkOut(o, 3, 0x02, hex("01 02 03"), 7); },
       cat({hex("83 22 03 00 00 00 07"), repeat(0, 9), hex("01 02 03")})},
      {"InterruptIn", [](auto& o) { return wire::encodeInterruptIn(o, 5, 0x83, 8); }, hex("85 b3 08 00")},
      {"InterruptOut", [](auto& o) { return wire::encodeInterruptOut(o, 5, 0x04, hex("aa bb")); },
       hex("85 34 02 00 aa bb")},
      {"CancelUrb", [](auto& o) { return wire::encodeCancelUrb(o, 5, 0x81); }, hex("85 c1")},
      {"CancelUrbOut", [](auto& o) { return wire::encodeCancelUrb(o, 5, 0x02); }, hex("85 42")},
      {"CancelUrbStream", [](auto& o) { return wire::encodeCancelUrb(o, 5, 0x81, 3); },
       cat({hex("85 c1 03"), repeat(0, 13)})},
      // One packet of 192 bytes: 14 + 4 + 192 = 210 bytes, body word 196, packet-size word 192.
      {"IsocWriteOnePacket",
       [](auto& o) { return wire::encodeIsocWrite(o, 2, 0x01, isocOnePacket, oneOffset, false); },
       cat({hex("82 51 c4 00 00 00 01 00 00 00 c0 00 00 00"), hex("c0 00 00 00"), isocOnePacket})},
      {"IsocWriteOnePacketV1",
       [](auto& o) { return wire::encodeIsocWrite(o, 2, 0x01, isocOnePacket, oneOffset, true); },
       cat({hex("82 51 c4 00 00 00 01 00 00 00 c0 00 00 00 0a"), hex("c0 00 00 00"), isocOnePacket})},
      // Packets of 100, 100 and 88 bytes: body 288 + 12 = 300, packet size the offset of the second.
      {"IsocWriteThreePackets",
       [](auto& o) { return wire::encodeIsocWrite(o, 2, 0x03, isocThreePackets, threeOffsets, false); },
       cat({hex("82 53 2c 01 00 00 03 00 00 00 64 00 00 00"), le32(100),
            Bytes(isocThreePackets.begin(), isocThreePackets.begin() + 100), le32(100),
            Bytes(isocThreePackets.begin() + 100, isocThreePackets.begin() + 200), le32(88),
            Bytes(isocThreePackets.begin() + 200, isocThreePackets.end())})},
      {"IsocRead", [](auto& o) { return wire::encodeIsocRead(o, 2, 0x82, 576, 3, 192); },
       hex("82 e2 40 02 00 00 03 00 00 00 c0 00 00 00")},
  };
}

class WireGoldenBytes : public testing::TestWithParam<GoldenCase> {};

TEST_P(WireGoldenBytes, EncoderAppendsExactlyTheMessage) {
  const GoldenCase& c = GetParam();
  std::vector<uint8_t> out = {0xee};  // encoders append after what the buffer holds
  const wire::WireStatus status = c.encode(out);
  ASSERT_TRUE(status) << status.detail;
  EXPECT_EQ(out, cat({{0xee}, c.expected}));
}

INSTANTIATE_TEST_SUITE_P(ClientMessages, WireGoldenBytes, testing::ValuesIn(goldenCases()),
                         [](const auto& info) { return info.param.name; });

// The command encoders write into a caller's buffer the same bytes as into a vector, and refuse a
// buffer too small for the message (or without memory) leaving it empty.
TEST(WireMessageBuffer, CommandsFitExactlyOrAreRefused) {
  using EncodeInto = std::function<wire::WireStatus(wire::MessageBuffer&)>;
  const Bytes deviceBlock = counting(64, 0x40);
  const std::vector<std::pair<EncodeInto, Bytes>> cases = {
      {[](auto& o) { return wire::encodeReleaseDeviceRequest(o, 3); }, hex("05 03")},
      {[](auto& o) { return wire::encodeClaimDeviceRequest(o, 0x12); }, hex("06 12 06")},
      {[](auto& o) { return wire::encodeLockDeviceRequest(o, 2, 0x11223344, 2); },
       hex("09 02 44 33 22 11 02")},
      {[](auto& o) { return wire::encodeUnlockDeviceRequest(o, 127, 30, 1); }, hex("0a 7f 1e 00 00 00 01")},
      {[](auto& o) { return wire::encodeRequestToUse(o, 1, 4, 0); }, hex("0b 01 04 00 00 00 00")},
      {[&deviceBlock](auto& o) { return wire::encodeRequestToUse(o, 11, 4, 0, deviceBlock); },
       cat({hex("0b 0b 04 00 00 00 00"), deviceBlock})},
  };
  for (const auto& [encode, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(expected));
    ASSERT_LE(expected.size(), wire::kMaxCommandMessageSize);
    Bytes memory(expected.size(), 0xee);
    wire::MessageBuffer fits(memory.data(), memory.size());
    ASSERT_TRUE(encode(fits));
    EXPECT_EQ(Bytes(fits.data(), fits.data() + fits.size()), expected);

    wire::MessageBuffer tooSmall(memory.data(), memory.size() - 1);
    EXPECT_EQ(encode(tooSmall).error, wire::WireError::kNoSpace);
    EXPECT_TRUE(tooSmall.empty());
    wire::MessageBuffer none(nullptr, wire::kMaxCommandMessageSize);
    EXPECT_EQ(encode(none).error, wire::WireError::kNoSpace);
    EXPECT_TRUE(none.empty());
  }
}

TEST(WireGoldenBytesSizes, MatchTheFixedSizes) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(wire::encodeLockDeviceRequest(out, 1, 0, 0));
  EXPECT_EQ(out.size(), wire::kLockDeviceRequestSize);
  out.clear();
  ASSERT_TRUE(wire::encodeRequestToUse(out, 11, 1, 0, counting(64)));
  EXPECT_EQ(out.size(), wire::kRequestToUseWithDevicesSize);
  out.clear();
  ASSERT_TRUE(wire::encodeStreamOp(out, 1, 0x81, 1, 1));
  EXPECT_EQ(out.size(), wire::kStreamOpSize);
  out.clear();
  const Bytes packet = counting(192);
  const uint32_t offset = 0;
  ASSERT_TRUE(wire::encodeIsocWrite(out, 1, 0x01, packet, {&offset, 1}, false));
  EXPECT_EQ(out.size(), 210u);
  out.clear();
  ASSERT_TRUE(wire::encodeIsocWrite(out, 1, 0x01, packet, {&offset, 1}, true));
  EXPECT_EQ(out.size(), 211u);
}

TEST(WireIsocPacketSize, IsTheTransferForOnePacketElseTheSecondOffset) {
  const std::vector<uint32_t> one = {0};
  const std::vector<uint32_t> three = {0, 192, 384};
  EXPECT_EQ(wire::isocPacketSize(192, one), 192u);
  EXPECT_EQ(wire::isocPacketSize(576, three), 192u);
}

struct RefusedCase {
  std::string name;
  Encode encode;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<RefusedCase> refusedCases() {
  static const Bytes block63 = counting(63);
  static const Bytes block64 = counting(64);
  static const Bytes big = Bytes(65536, 0);
  static const Bytes transfer = counting(300);
  static const std::vector<uint32_t> noOffsets = {};
  static const std::vector<uint32_t> notFromZero = {4, 100};
  static const std::vector<uint32_t> decreasing = {0, 200, 100};
  static const std::vector<uint32_t> beyond = {0, 301};
  return {
      {"DevNOAbove127", [](auto& o) { return wire::encodeClaimDeviceRequest(o, 128); }},
      {"TransferDevNOAbove127", [](auto& o) { return wire::encodeBulkIn(o, 200, 0x81, 1); }},
      {"BulkInOnOutEndpoint", [](auto& o) { return wire::encodeBulkIn(o, 1, 0x01, 1); }},
      {"BulkOutOnInEndpoint", [](auto& o) { return wire::encodeBulkOut(o, 1, 0x81, {}); }},
      {"BulkOnEndpointZero", [](auto& o) { return wire::encodeBulkIn(o, 1, 0x80, 1); }},
      {"EndpointWithFunctionBits", [](auto& o) { return wire::encodeBulkIn(o, 1, 0x91, 1); }},
      {"CancelOnEndpointZero", [](auto& o) { return wire::encodeCancelUrb(o, 1, 0x00); }},
      {"InterruptInOnOutEndpoint", [](auto& o) { return wire::encodeInterruptIn(o, 1, 0x02, 8); }},
      {"InterruptOutTooLong", [](auto& o) { return wire::encodeInterruptOut(o, 1, 0x02, big); }},
      {"ControlOutTooLong", [](auto& o) { return wire::encodeControlOut(o, 1, kSetIdle, big); }},
      {"ShortSetupPacket",
       [](auto& o) { return wire::encodeControlIn(o, 1, hex("80 06 00 01 00 00 12"), 18); }},
      {"SeveralDevicesWithoutBlock", [](auto& o) { return wire::encodeRequestToUse(o, 11, 1, 0); }},
      {"BlockWithoutSeveralDevices", [](auto& o) { return wire::encodeRequestToUse(o, 1, 1, 0, block64); }},
      {"ShortDeviceBlock", [](auto& o) { return wire::encodeRequestToUse(o, 11, 1, 0, block63); }},
      {"StreamOpUnknownAction", [](auto& o) { return wire::encodeStreamOp(o, 1, 0x81, 1, 3); }},
      {"IsocWriteWithoutPackets",
       [](auto& o) { return wire::encodeIsocWrite(o, 1, 0x01, transfer, noOffsets, false); }},
      {"IsocWriteNotFromZero",
       [](auto& o) { return wire::encodeIsocWrite(o, 1, 0x01, transfer, notFromZero, false); }},
      {"IsocWriteDecreasing",
       [](auto& o) { return wire::encodeIsocWrite(o, 1, 0x01, transfer, decreasing, false); }},
      {"IsocWriteBeyondTransfer",
       [](auto& o) { return wire::encodeIsocWrite(o, 1, 0x01, transfer, beyond, false); }},
      {"IsocWriteOnInEndpoint",
       [](auto& o) { return wire::encodeIsocWrite(o, 1, 0x81, transfer, decreasing, false); }},
      {"IsocReadOnOutEndpoint", [](auto& o) { return wire::encodeIsocRead(o, 1, 0x01, 192, 1, 192); }},
  };
}

class WireRefusedArguments : public testing::TestWithParam<RefusedCase> {};

TEST_P(WireRefusedArguments, LeaveTheBufferUntouched) {
  std::vector<uint8_t> out = {0xee};
  const wire::WireStatus status = GetParam().encode(out);
  EXPECT_EQ(status.error, wire::WireError::kBadArgument);
  EXPECT_FALSE(status.detail.empty());
  EXPECT_EQ(out, Bytes{0xee});
}

INSTANTIATE_TEST_SUITE_P(ClientMessages, WireRefusedArguments, testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
