#include <gtest/gtest.h>

#include "kext/byte_order.h"

namespace {

TEST(ByteOrder, LittleEndianHostsPassValuesThrough) {
  EXPECT_EQ(hostToLE32(0x12345678u), 0x12345678u);
  EXPECT_EQ(LEToHost16(static_cast<uint16_t>(0xABCD)), 0xABCD);
  EXPECT_EQ(hostToLE32(-5), -5);
  EXPECT_EQ(byteOrder, 1234);
  uint8_t bytes[4];
  putLE32(bytes, 0x01020304);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(getLE32(bytes), 0x01020304u);
}

}  // namespace
