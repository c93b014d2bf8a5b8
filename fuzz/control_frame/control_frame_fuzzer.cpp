// Decodes arbitrary bytes as a request header and as a reply header. What decodes must re-encode to the
// same header bytes, with every length within the frame limit; what does not must be short, of an
// unknown kind or over the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/sysroot/control_frame.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sr = tethra::sysroot;
  const std::span<const uint8_t> bytes(data, size);

  if (const auto request = sr::decodeControlRequestHeader(bytes)) {
    if (request->inLen > sr::kMaxControlBuffer || request->outLen > sr::kMaxControlBuffer) __builtin_trap();
    const size_t available = size - sr::kControlRequestHeaderSize;
    const std::span<const uint8_t> input =
        bytes.subspan(sr::kControlRequestHeaderSize, request->inLen < available ? request->inLen : available);
    const std::vector<uint8_t> frame =
        sr::encodeControlRequest(request->id, request->kind, request->code, input, request->outLen);
    if (frame.size() != sr::kControlRequestHeaderSize + input.size()) __builtin_trap();
    // Only the input length may differ, when the bytes hold less than the header claims.
    if (std::memcmp(frame.data(), data, 9) != 0 || std::memcmp(frame.data() + 13, data + 13, 4) != 0)
      __builtin_trap();
    if (input.size() == request->inLen && std::memcmp(frame.data(), data, frame.size()) != 0)
      __builtin_trap();
  } else if (size >= sr::kControlRequestHeaderSize) {
    const bool knownKind = data[4] == 1 || data[4] == 2;
    if (knownKind && le32(data + 9) <= sr::kMaxControlBuffer && le32(data + 13) <= sr::kMaxControlBuffer)
      __builtin_trap();
  }

  if (const auto reply = sr::decodeControlReplyHeader(bytes)) {
    if (reply->information > sr::kMaxControlBuffer) __builtin_trap();
    const size_t available = size - sr::kControlReplyHeaderSize;
    const size_t take = reply->information < available ? reply->information : available;
    const std::vector<uint8_t> frame =
        sr::encodeControlReply(reply->id, reply->status, bytes.subspan(sr::kControlReplyHeaderSize, take));
    if (std::memcmp(frame.data(), data, 8) != 0) __builtin_trap();
    if (take == reply->information && std::memcmp(frame.data(), data, frame.size()) != 0) __builtin_trap();
  } else if (size >= sr::kControlReplyHeaderSize && le32(data + 8) <= sr::kMaxControlBuffer) {
    __builtin_trap();
  }
  return 0;
}
