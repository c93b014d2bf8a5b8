#pragma once
// The box's side of the AES challenge: the connection key, derived at start from the build setting
// (AES-128 decryption of the key block under the cipher key), and single-block AES-128 under it.
// The key lives only inside this object, is wiped on destruction and is never printed.
#include <array>
#include <cstdint>

namespace tethra::serverbox {

using Block16 = std::array<uint8_t, 16>;

class ConnectionCipher {
 public:
  // Derives the key from the build setting; throws std::runtime_error when the crypto library fails.
  ConnectionCipher();
  ~ConnectionCipher();
  ConnectionCipher(const ConnectionCipher&) = delete;
  ConnectionCipher& operator=(const ConnectionCipher&) = delete;

  // AES-128 of one block under the connection key (no chaining, no padding).
  Block16 encrypt(const Block16& plain) const;
  Block16 decrypt(const Block16& cipher) const;

 private:
  Block16 key_{};
};

}  // namespace tethra::serverbox
