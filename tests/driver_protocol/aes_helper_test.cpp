#include "driver/aes_helper.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/driver_protocol/wire_test_bytes.h"

namespace {

using wire_test::Bytes;
using wire_test::hex;

std::array<uint8_t, 16> block(const Bytes& b) {
  std::array<uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(WireAes128, Fips197AppendixC1BothWays) {
  const auto key = block(hex("000102030405060708090a0b0c0d0e0f"));
  const auto plain = block(hex("00112233445566778899aabbccddeeff"));
  const auto cipher = block(hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  std::array<uint8_t, 16> out{};
  ASSERT_TRUE(aes128EncryptBlock(key, plain, out));
  EXPECT_EQ(out, cipher);
  ASSERT_TRUE(aes128DecryptBlock(key, cipher, out));
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(aes128SelfTest());
}

TEST(WireAes128, InPlaceBlock) {
  const auto key = block(hex("000102030405060708090a0b0c0d0e0f"));
  auto data = block(hex("00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(aes128EncryptBlock(key, data, data));
  EXPECT_EQ(data, block(hex("69c4e0d86a7b0430d8cdb78070b4c55a")));
}

}  // namespace
