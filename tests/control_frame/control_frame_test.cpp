#include "platform/sysroot/control_frame.h"

#include <gtest/gtest.h>

namespace tethra::sysroot {
namespace {

TEST(ControlFrame, RequestBytesAreLittleEndianByOffset) {
  const std::vector<uint8_t> input{0xAA, 0xBB};
  const auto frame = encodeControlRequest(0x01020304, ControlKind::kIoctl, 0x222000, input, 0x1000);
  const std::vector<uint8_t> expected{0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x20, 0x22, 0x00, 0x02,
                                      0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(frame, expected);
  const auto h = decodeControlRequestHeader(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0x01020304u);
  EXPECT_EQ(h->kind, ControlKind::kIoctl);
  EXPECT_EQ(h->code, 0x222000u);
  EXPECT_EQ(h->inLen, 2u);
  EXPECT_EQ(h->outLen, 0x1000u);
}

TEST(ControlFrame, ReplyRoundTrip) {
  const std::vector<uint8_t> output{1, 2, 3};
  const auto frame = encodeControlReply(7, 0xC0000206, output);
  ASSERT_EQ(frame.size(), kControlReplyHeaderSize + 3);
  const auto h = decodeControlReplyHeader(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 7u);
  EXPECT_EQ(h->status, 0xC0000206u);
  EXPECT_EQ(h->information, 3u);
}

TEST(ControlFrame, BadHeadersAreRefused) {
  auto request = encodeControlRequest(1, ControlKind::kRead, 0, {}, 4096);
  EXPECT_FALSE(decodeControlRequestHeader(std::span(request).first(kControlRequestHeaderSize - 1)));
  request[4] = 3;  // unknown kind
  EXPECT_FALSE(decodeControlRequestHeader(request));
  EXPECT_FALSE(
      decodeControlRequestHeader(encodeControlRequest(1, ControlKind::kRead, 0, {}, kMaxControlBuffer + 1)));
  auto reply = encodeControlReply(1, 0, {});
  reply[8] = 0xFF;
  reply[11] = 0xFF;  // information far beyond any buffer
  EXPECT_FALSE(decodeControlReplyHeader(reply));
  EXPECT_FALSE(decodeControlReplyHeader(std::span(reply).first(kControlReplyHeaderSize - 1)));
}

}  // namespace
}  // namespace tethra::sysroot
