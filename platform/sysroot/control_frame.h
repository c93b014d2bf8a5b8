#pragma once
/*
 * Frames of the control device carried over a Unix stream socket between a user-mode program (the
 * DeviceIoControl / ReadFile client) and the driver host (which turns them into queue requests).
 *
 * Open:    u32 status, sent once by the driver host as it takes a connection: STATUS_SUCCESS, or the
 *          reason it refuses the handle, after which it closes the connection.
 * Request: u32 id, u8 kind (1 ioctl, 2 read), u32 code, u32 inLen, u32 outLen, then inLen bytes.
 * Reply:   u32 id, u32 status (NTSTATUS as is), u32 information, then information bytes.
 * Little-endian throughout. Several requests may be outstanding on one connection; replies carry the
 * request's id and may come in any order.
 *
 * Promises: decoders take a whole frame header and check every length against kMaxControlBuffer
 * before anything is sized by it; a reply's information never exceeds the request's outLen when the
 * caller checks it with replyFits(). Does not: read sockets (callers feed bytes) or map statuses.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tethra::sysroot {

enum class ControlKind : uint8_t { kIoctl = 1, kRead = 2 };

// Largest input or output buffer one request may carry.
inline constexpr uint32_t kMaxControlBuffer = 1u << 20;

inline constexpr size_t kControlRequestHeaderSize = 17;
inline constexpr size_t kControlReplyHeaderSize = 12;
inline constexpr size_t kControlOpenReplySize = 4;

struct ControlRequestHeader {
  uint32_t id = 0;
  ControlKind kind = ControlKind::kIoctl;
  uint32_t code = 0;
  uint32_t inLen = 0;
  uint32_t outLen = 0;
};

struct ControlReplyHeader {
  uint32_t id = 0;
  uint32_t status = 0;
  uint32_t information = 0;
};

// A whole request frame: header then the input bytes (input.size() becomes inLen).
std::vector<uint8_t> encodeControlRequest(uint32_t id, ControlKind kind, uint32_t code,
                                          std::span<const uint8_t> input, uint32_t outLen);
// A whole reply frame: header then the output bytes (output.size() becomes information).
std::vector<uint8_t> encodeControlReply(uint32_t id, uint32_t status, std::span<const uint8_t> output);

// nullopt for a short header, an unknown kind, or a length above kMaxControlBuffer.
std::optional<ControlRequestHeader> decodeControlRequestHeader(std::span<const uint8_t> bytes);
// The open status frame and its decoder (nullopt for fewer than four bytes).
std::vector<uint8_t> encodeControlOpenReply(uint32_t status);
std::optional<uint32_t> decodeControlOpenReply(std::span<const uint8_t> bytes);

// nullopt for a short header or an information length above kMaxControlBuffer.
std::optional<ControlReplyHeader> decodeControlReplyHeader(std::span<const uint8_t> bytes);

}  // namespace tethra::sysroot
