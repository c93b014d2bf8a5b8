// Decodes arbitrary bytes as a whole call frame and as a whole reply frame. What decodes must be within
// the transport's limits and re-encode to exactly the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/iokit/user_client_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace f = iokit::frame;
  const std::span<const uint8_t> bytes(data, size);
  if (const auto call = f::decodeCall(bytes)) {
    if (call->scalars.size() > f::kMaxScalars || call->structure.size() > f::kMaxStructure ||
        call->scalarOutMax > f::kMaxScalars || call->structOutMax > f::kMaxStructure) {
      __builtin_trap();
    }
    const auto again = f::encodeCall(*call);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }
  if (const auto reply = f::decodeReply(bytes)) {
    if (reply->scalars.size() > f::kMaxScalars || reply->structure.size() > f::kMaxStructure) __builtin_trap();
    const auto again = f::encodeReply(*reply);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }
  return 0;
}
