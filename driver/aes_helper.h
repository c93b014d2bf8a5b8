#pragma once
// Single-block AES-128 (FIPS-197) on mbed TLS, as the server handshake uses it: one 16-byte block at a
// time, no chaining. Every call sets the key up afresh and wipes its cipher context before returning.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes128KeySize = 16;

// output := AES-128 encryption of input under key. False only when mbed TLS refuses the key.
bool aes128EncryptBlock(std::span<const uint8_t, kAes128KeySize> key,
                        std::span<const uint8_t, kAesBlockSize> input,
                        std::span<uint8_t, kAesBlockSize> output);
// output := AES-128 decryption of input under key.
bool aes128DecryptBlock(std::span<const uint8_t, kAes128KeySize> key,
                        std::span<const uint8_t, kAesBlockSize> input,
                        std::span<uint8_t, kAesBlockSize> output);

// Runs the FIPS-197 Appendix C.1 vector both ways; true when both match.
bool aes128SelfTest();
