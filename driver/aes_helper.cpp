#include "driver/aes_helper.h"

#include <mbedtls/aes.h>

#include <cstring>

namespace {

bool cryptBlock(bool encrypt, std::span<const uint8_t, kAes128KeySize> key,
                std::span<const uint8_t, kAesBlockSize> input, std::span<uint8_t, kAesBlockSize> output) {
  mbedtls_aes_context context;
  mbedtls_aes_init(&context);
  int result = encrypt ? mbedtls_aes_setkey_enc(&context, key.data(), 8 * kAes128KeySize)
                       : mbedtls_aes_setkey_dec(&context, key.data(), 8 * kAes128KeySize);
  if (result == 0)
    result = mbedtls_aes_crypt_ecb(&context, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                   input.data(), output.data());
  mbedtls_aes_free(&context);  // wipes the round keys
  return result == 0;
}

}  // namespace

bool aes128EncryptBlock(std::span<const uint8_t, kAes128KeySize> key,
                        std::span<const uint8_t, kAesBlockSize> input,
                        std::span<uint8_t, kAesBlockSize> output) {
  return cryptBlock(true, key, input, output);
}

bool aes128DecryptBlock(std::span<const uint8_t, kAes128KeySize> key,
                        std::span<const uint8_t, kAesBlockSize> input,
                        std::span<uint8_t, kAesBlockSize> output) {
  return cryptBlock(false, key, input, output);
}

bool aes128SelfTest() {
  // FIPS-197 Appendix C.1.
  static constexpr uint8_t kKey[kAes128KeySize] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  static constexpr uint8_t kPlain[kAesBlockSize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static constexpr uint8_t kCipher[kAesBlockSize] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                                     0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  uint8_t encrypted[kAesBlockSize];
  uint8_t decrypted[kAesBlockSize];
  return aes128EncryptBlock(kKey, kPlain, encrypted) && std::memcmp(encrypted, kCipher, kAesBlockSize) == 0 &&
         aes128DecryptBlock(kKey, kCipher, decrypted) && std::memcmp(decrypted, kPlain, kAesBlockSize) == 0;
}
