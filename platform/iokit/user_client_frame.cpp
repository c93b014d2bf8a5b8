/*
 * Turns calls and replies into flat byte frames and back. A frame is a fixed header of
 * little-endian 32-bit fields, then the scalars at 8 bytes each, then the raw structure bytes. The
 * header decoders hold the counts to the limits, and the whole-frame decoders then require the
 * size to match exactly before they read the body. The encoders apply no limits, so a frame beyond
 * them is built but refused on decoding.
 */
#include "platform/iokit/user_client_frame.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace iokit::frame {

void putLE32(uint8_t* at, uint32_t value) {
  // Shifts rather than copies, so the host's byte order does not matter: 0x11223344 is stored as
  // 44 33 22 11.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLE32(const uint8_t* at) {
  uint32_t value = 0;
  // Starts at the last byte, the most significant, and shifts it up as the lower ones come in.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

void putLE64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLE64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::vector<uint8_t> encodeCall(const Call& call) {
  // Two scalars and a 5-byte structure make 24 + 16 + 5 = 45 bytes.
  std::vector<uint8_t> out(kCallHeaderSize + call.scalars.size() * 8 + call.structure.size());
  putLE32(&out[0], call.id);
  putLE32(&out[4], call.selector);
  putLE32(&out[8], static_cast<uint32_t>(call.scalars.size()));
  putLE32(&out[12], static_cast<uint32_t>(call.structure.size()));
  putLE32(&out[16], call.scalarOutMax);
  putLE32(&out[20], call.structOutMax);
  size_t at = kCallHeaderSize;
  for (uint64_t scalar : call.scalars) {
    putLE64(&out[at], scalar);
    at += 8;
  }
  // For an empty structure, at equals out.size() and out[at] would be out of range.
  if (!call.structure.empty()) std::memcpy(&out[at], call.structure.data(), call.structure.size());
  return out;
}

std::optional<CallHeader> decodeCallHeader(std::span<const uint8_t, kCallHeaderSize> bytes) {
  CallHeader header{getLE32(&bytes[0]),  getLE32(&bytes[4]),  getLE32(&bytes[8]),
                    getLE32(&bytes[12]), getLE32(&bytes[16]), getLE32(&bytes[20])};
  // The limits themselves pass: 16 scalars are accepted, 17 are not. The selector is not checked,
  // so kCloseSelector decodes like any other.
  if (header.scalarCount > kMaxScalars || header.scalarOutMax > kMaxScalars || header.structInLen > kMaxStructure ||
      header.structOutMax > kMaxStructure) {
    return std::nullopt;
  }
  return header;
}

// Makes no size check of its own: the caller must pass at least header.bodySize() bytes, with a
// header that decodeCallHeader accepted.
void decodeCallBody(const CallHeader& header, std::span<const uint8_t> body, Call& call) {
  call.id = header.id;
  call.selector = header.selector;
  call.scalarOutMax = header.scalarOutMax;
  call.structOutMax = header.structOutMax;
  call.scalars.resize(header.scalarCount);
  for (uint32_t i = 0; i < header.scalarCount; ++i) call.scalars[i] = getLE64(&body[i * 8]);
  const size_t at = size_t{header.scalarCount} * 8;
  call.structure.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                        body.begin() + static_cast<std::ptrdiff_t>(at + header.structInLen));
}

std::optional<Call> decodeCall(std::span<const uint8_t> bytes) {
  if (bytes.size() < kCallHeaderSize) return std::nullopt;
  auto header = decodeCallHeader(bytes.first<kCallHeaderSize>());
  // The subtraction cannot wrap, as shorter input has already been turned away.
  if (!header || bytes.size() - kCallHeaderSize != header->bodySize()) return std::nullopt;
  Call call;
  decodeCallBody(*header, bytes.subspan(kCallHeaderSize), call);
  return call;
}

std::vector<uint8_t> encodeReply(const Reply& reply) {
  std::vector<uint8_t> out(kReplyHeaderSize + reply.scalars.size() * 8 + reply.structure.size());
  putLE32(&out[0], reply.id);
  // The cast keeps the bits and decodeReplyHeader casts them back, so negative error codes survive
  // the trip.
  putLE32(&out[4], static_cast<uint32_t>(reply.result));
  putLE32(&out[8], static_cast<uint32_t>(reply.scalars.size()));
  putLE32(&out[12], static_cast<uint32_t>(reply.structure.size()));
  size_t at = kReplyHeaderSize;
  for (uint64_t scalar : reply.scalars) {
    putLE64(&out[at], scalar);
    at += 8;
  }
  if (!reply.structure.empty()) std::memcpy(&out[at], reply.structure.data(), reply.structure.size());
  return out;
}

std::optional<ReplyHeader> decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> bytes) {
  ReplyHeader header{getLE32(&bytes[0]), static_cast<IOReturn>(getLE32(&bytes[4])), getLE32(&bytes[8]),
                     getLE32(&bytes[12])};
  if (header.scalarCount > kMaxScalars || header.structLen > kMaxStructure) return std::nullopt;
  return header;
}

std::optional<Reply> decodeReply(std::span<const uint8_t> bytes) {
  if (bytes.size() < kReplyHeaderSize) return std::nullopt;
  auto header = decodeReplyHeader(bytes.first<kReplyHeaderSize>());
  if (!header || bytes.size() - kReplyHeaderSize != header->bodySize()) return std::nullopt;
  Reply reply;
  reply.id = header->id;
  reply.result = header->result;
  reply.scalars.resize(header->scalarCount);
  for (uint32_t i = 0; i < header->scalarCount; ++i) reply.scalars[i] = getLE64(&bytes[kReplyHeaderSize + i * 8]);
  const size_t at = kReplyHeaderSize + size_t{header->scalarCount} * 8;
  // Running to the end is right only because the size was matched exactly above.
  reply.structure.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return reply;
}

}  // namespace iokit::frame
