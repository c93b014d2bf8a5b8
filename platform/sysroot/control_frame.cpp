#include "platform/sysroot/control_frame.h"

namespace tethra::sysroot {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

std::vector<uint8_t> encodeControlRequest(uint32_t id, ControlKind kind, uint32_t code,
                                          std::span<const uint8_t> input, uint32_t outLen) {
  std::vector<uint8_t> out;
  out.reserve(kControlRequestHeaderSize + input.size());
  put32(out, id);
  out.push_back(static_cast<uint8_t>(kind));
  put32(out, code);
  put32(out, static_cast<uint32_t>(input.size()));
  put32(out, outLen);
  out.insert(out.end(), input.begin(), input.end());
  return out;
}

std::vector<uint8_t> encodeControlReply(uint32_t id, uint32_t status, std::span<const uint8_t> output) {
  std::vector<uint8_t> out;
  out.reserve(kControlReplyHeaderSize + output.size());
  put32(out, id);
  put32(out, status);
  put32(out, static_cast<uint32_t>(output.size()));
  out.insert(out.end(), output.begin(), output.end());
  return out;
}

std::vector<uint8_t> encodeControlOpenReply(uint32_t status) {
  std::vector<uint8_t> out;
  put32(out, status);
  return out;
}

std::optional<uint32_t> decodeControlOpenReply(std::span<const uint8_t> bytes) {
  if (bytes.size() < kControlOpenReplySize) return std::nullopt;
  return get32(bytes, 0);
}

std::optional<ControlRequestHeader> decodeControlRequestHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kControlRequestHeaderSize) return std::nullopt;
  ControlRequestHeader h;
  h.id = get32(bytes, 0);
  const uint8_t kind = bytes[4];
  if (kind != static_cast<uint8_t>(ControlKind::kIoctl) && kind != static_cast<uint8_t>(ControlKind::kRead)) {
    return std::nullopt;
  }
  h.kind = static_cast<ControlKind>(kind);
  h.code = get32(bytes, 5);
  h.inLen = get32(bytes, 9);
  h.outLen = get32(bytes, 13);
  if (h.inLen > kMaxControlBuffer || h.outLen > kMaxControlBuffer) return std::nullopt;
  return h;
}

std::optional<ControlReplyHeader> decodeControlReplyHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kControlReplyHeaderSize) return std::nullopt;
  ControlReplyHeader h;
  h.id = get32(bytes, 0);
  h.status = get32(bytes, 4);
  h.information = get32(bytes, 8);
  if (h.information > kMaxControlBuffer) return std::nullopt;
  return h;
}

}  // namespace tethra::sysroot
