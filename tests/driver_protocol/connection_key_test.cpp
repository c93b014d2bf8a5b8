#include "driver/connection_key.h"

#include <gtest/gtest.h>

#include <array>

#include "connection_key_setting.h"
#include "driver/aes_helper.h"

namespace {

using Block = std::array<uint8_t, 16>;

const Block kSettingBlock = {TETHRA_CONNECTION_KEY_BLOCK_BYTES};
const Block kSettingCipher = {TETHRA_CONNECTION_KEY_CIPHER_BYTES};

TEST(WireConnectionKey, EncryptingTheKeyUnderTheCipherKeyGivesTheBlockBack) {
  Block key{};
  ASSERT_TRUE(deriveConnectionKey(key));
  EXPECT_NE(key, kSettingBlock);
  Block again{};
  ASSERT_TRUE(aes128EncryptBlock(kSettingCipher, key, again));
  EXPECT_EQ(again, kSettingBlock);
}

TEST(WireConnectionKey, ChallengeBothWays) {
  Block key{};
  ASSERT_TRUE(deriveConnectionKey(key));
  const ConnectionKey connectionKey;
  ASSERT_TRUE(connectionKey.valid());

  // The server's answer to our `randomData` is it encrypted under the key.
  const Block randomData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Block cData{};
  ASSERT_TRUE(aes128EncryptBlock(key, randomData, cData));
  EXPECT_TRUE(connectionKey.verifyChallengeAnswer(randomData, cData));
  for (size_t i = 0; i < cData.size(); ++i) {
    Block wrong = cData;
    wrong[i] ^= 0x01;
    EXPECT_FALSE(connectionKey.verifyChallengeAnswer(randomData, wrong)) << "byte " << i;
  }

  // Our answer to the server's `randomData`.
  const Block serverRandom = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                              0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
  Block cryptData{};
  Block expected{};
  ASSERT_TRUE(connectionKey.encryptChallenge(serverRandom, cryptData));
  ASSERT_TRUE(aes128EncryptBlock(key, serverRandom, expected));
  EXPECT_EQ(cryptData, expected);
}

}  // namespace
