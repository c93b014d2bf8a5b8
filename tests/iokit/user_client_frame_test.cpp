/*
 * Checks how calls and replies are turned into bytes and back. Fixed offsets are read as well as
 * the round trip, since a layout changed on both sides at once would still round-trip.
 */
#include <gtest/gtest.h>

#include "platform/iokit/user_client_frame.h"

namespace {

using namespace iokit::frame;

TEST(UserClientFrame, CallRoundTripsAndKeepsTheLayout) {
  Call call;
  call.id = 7;
  call.selector = 18;
  call.scalars = {5, 0xFFFFFFFFFFFFFFC4ULL};
  call.structure = {1, 2, 3};
  call.scalarOutMax = 1;
  call.structOutMax = 4096;
  const std::vector<uint8_t> bytes = encodeCall(call);
  // Two scalars of 8 bytes and a structure of 3 follow the header. The second scalar is at offset
  // 32, eight bytes after the first.
  ASSERT_EQ(bytes.size(), kCallHeaderSize + 16 + 3);
  EXPECT_EQ(getLE32(&bytes[4]), 18u);
  EXPECT_EQ(getLE32(&bytes[8]), 2u);
  EXPECT_EQ(getLE32(&bytes[20]), 4096u);
  EXPECT_EQ(getLE64(&bytes[32]), 0xFFFFFFFFFFFFFFC4ULL);
  auto decoded = decodeCall(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->scalars, call.scalars);
  EXPECT_EQ(decoded->structure, call.structure);
}

TEST(UserClientFrame, RejectsCountsBeyondTheLimitsAndSizesThatDisagree) {
  Call call;
  call.scalars = {1};
  std::vector<uint8_t> good = encodeCall(call);
  // Each case overwrites one 32-bit field of a good frame. 17 and 65537 are one above the limits
  // of 16 scalars and 65536 bytes. The last case announces a structure byte that the frame does
  // not contain.
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
  } cases[] = {{"17 scalars in", 8, 17},       {"17 scalars out", 16, 17},  {"structure in too long", 12, 65537},
               {"structure out too long", 20, 65537}, {"body shorter than said", 12, 1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    putLE32(&bad[c.offset], c.value);
    EXPECT_FALSE(decodeCall(bad)) << c.what;
  }
  good.pop_back();
  EXPECT_FALSE(decodeCall(good)) << "cut body";
  EXPECT_FALSE(decodeCall(std::vector<uint8_t>(10))) << "cut header";
}

TEST(UserClientFrame, ReplyRoundTrips) {
  // A result with its top bit set must come back unchanged through the 32-bit field.
  Reply reply{9, static_cast<IOReturn>(0xE00002C2), {3}, {9, 8}};
  auto decoded = decodeReply(encodeReply(reply));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->result, reply.result);
  EXPECT_EQ(decoded->scalars, reply.scalars);
  EXPECT_EQ(decoded->structure, reply.structure);
}

}  // namespace
