#pragma once
/*
 * The user-client transport's frames, little-endian (docs/architecture.md, "The kernel extension's user
 * client and socket relay").
 *
 * Promises: encoders write the exact layout; decoders check every count and length against the
 * transport's limits and against the bytes given before they read, and reject what does not fit.
 * Does not: read from sockets (user_client_server.h and io_connect.h do).
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/iokit/iokit_types.h"
#include "platform/sysroot/stream_io.h"

namespace iokit::frame {

constexpr size_t kOpenSize = 4;
constexpr size_t kOpenAnswerSize = 4;
constexpr size_t kCallHeaderSize = 24;
constexpr size_t kReplyHeaderSize = 16;
constexpr uint32_t kMaxScalars = 16;
constexpr uint32_t kMaxStructure = 65536;
// The selector of the frame IOServiceClose sends before it ends the connection: a close, not a death.
constexpr uint32_t kCloseSelector = 0xFFFFFFFF;

struct Call {
  uint32_t id = 0;
  uint32_t selector = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
  uint32_t scalarOutMax = 0;
  uint32_t structOutMax = 0;
};

struct CallHeader {
  uint32_t id, selector, scalarCount, structInLen, scalarOutMax, structOutMax;
  size_t bodySize() const { return size_t{scalarCount} * 8 + structInLen; }
};

struct Reply {
  uint32_t id = 0;
  IOReturn result = kIOReturnSuccess;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
};

struct ReplyHeader {
  uint32_t id;
  IOReturn result;
  uint32_t scalarCount, structLen;
  size_t bodySize() const { return size_t{scalarCount} * 8 + structLen; }
};

std::vector<uint8_t> encodeCall(const Call& call);
// Null when a count or length is beyond the limits.
std::optional<CallHeader> decodeCallHeader(std::span<const uint8_t, kCallHeaderSize> bytes);
// The whole frame; null when it is malformed or its size is not exactly what the header says.
std::optional<Call> decodeCall(std::span<const uint8_t> bytes);
void decodeCallBody(const CallHeader& header, std::span<const uint8_t> body, Call& call);

std::vector<uint8_t> encodeReply(const Reply& reply);
std::optional<ReplyHeader> decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> bytes);
std::optional<Reply> decodeReply(std::span<const uint8_t> bytes);

void putLE32(uint8_t* at, uint32_t value);
uint32_t getLE32(const uint8_t* at);
void putLE64(uint8_t* at, uint64_t value);
uint64_t getLE64(const uint8_t* at);

// Whole reads and writes on a transport socket: false on an error or the end of the stream.
using tethra::sysroot::readAll;
using tethra::sysroot::writeAll;

}  // namespace iokit::frame
