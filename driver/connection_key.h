#pragma once
// The connection key of the server handshake's AES challenge: the AES-128 decryption of a built-in
// 16-byte block under a built-in 16-byte key. Both constants are a build setting shared with the server
// side; they exist whole only on the stack while the key is derived, and every temporary is wiped.
// Nothing here logs or returns key material other than through the key buffer the caller owns.
#include <array>
#include <cstdint>
#include <span>

#include "driver/aes_helper.h"

// key := the connection key. False (key zeroed) when the cipher refuses. The caller wipes key after use.
bool deriveConnectionKey(std::span<uint8_t, kAes128KeySize> key);

// Holds the derived key for one handshake and wipes it on destruction.
class ConnectionKey {
 public:
  ConnectionKey();
  ~ConnectionKey();
  ConnectionKey(const ConnectionKey&) = delete;
  ConnectionKey& operator=(const ConnectionKey&) = delete;

  // False when the key could not be derived; every other call then fails.
  bool valid() const { return valid_; }

  // `cryptData` for the server: its `randomData` encrypted under the key.
  bool encryptChallenge(std::span<const uint8_t, kAesBlockSize> serverRandomData,
                        std::span<uint8_t, kAesBlockSize> cryptData) const;

  // True when the server's `cData` decrypts to the `randomData` we sent; compared in constant time.
  bool verifyChallengeAnswer(std::span<const uint8_t, kAesBlockSize> randomData,
                             std::span<const uint8_t, kAesBlockSize> cData) const;

 private:
  std::array<uint8_t, kAes128KeySize> key_{};
  bool valid_ = false;
};
