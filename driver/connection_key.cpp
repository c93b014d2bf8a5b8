#include "driver/connection_key.h"

#include <mbedtls/platform_util.h>

#include "connection_key_setting.h"

namespace {

using Block = std::array<uint8_t, kAesBlockSize>;

// A constant kept as two shares whose XOR is the constant; only the shares are in the image.
struct Shares {
  Block masked;
  Block pad;
};

consteval Shares split(Block plain, uint64_t seed) {
  Shares shares{};
  for (size_t i = 0; i < plain.size(); ++i) {
    seed += 0x9E3779B97F4A7C15ull;  // splitmix64
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    shares.pad[i] = static_cast<uint8_t>(z);
    shares.masked[i] = static_cast<uint8_t>(plain[i] ^ shares.pad[i]);
  }
  return shares;
}

constexpr Shares kBlockShares = split(Block{TETHRA_CONNECTION_KEY_BLOCK_BYTES}, 0x6A09E667F3BCC908ull);
constexpr Shares kCipherShares = split(Block{TETHRA_CONNECTION_KEY_CIPHER_BYTES}, 0xBB67AE8584CAA73Bull);

// Volatile reads keep the compiler from folding the shares back into the whole constant.
void combine(const Shares& shares, Block& plain) {
  const volatile uint8_t* masked = shares.masked.data();
  const volatile uint8_t* pad = shares.pad.data();
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(masked[i] ^ pad[i]);
}

}  // namespace

bool deriveConnectionKey(std::span<uint8_t, kAes128KeySize> key) {
  Block block;
  Block cipherKey;
  combine(kBlockShares, block);
  combine(kCipherShares, cipherKey);
  const bool ok = aes128DecryptBlock(cipherKey, block, key);
  mbedtls_platform_zeroize(block.data(), block.size());
  mbedtls_platform_zeroize(cipherKey.data(), cipherKey.size());
  if (!ok) mbedtls_platform_zeroize(key.data(), key.size());
  return ok;
}

ConnectionKey::ConnectionKey() {
  valid_ = deriveConnectionKey(key_);
}

ConnectionKey::~ConnectionKey() {
  mbedtls_platform_zeroize(key_.data(), key_.size());
}

bool ConnectionKey::encryptChallenge(std::span<const uint8_t, kAesBlockSize> serverRandomData,
                                     std::span<uint8_t, kAesBlockSize> cryptData) const {
  return valid_ && aes128EncryptBlock(key_, serverRandomData, cryptData);
}

bool ConnectionKey::verifyChallengeAnswer(std::span<const uint8_t, kAesBlockSize> randomData,
                                          std::span<const uint8_t, kAesBlockSize> cData) const {
  if (!valid_) return false;
  Block decrypted;
  if (!aes128DecryptBlock(key_, cData, decrypted)) return false;
  // No early exit, so the time taken does not tell how many bytes matched.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < decrypted.size(); ++i) difference = difference | (decrypted[i] ^ randomData[i]);
  mbedtls_platform_zeroize(decrypted.data(), decrypted.size());
  return difference == 0;
}
