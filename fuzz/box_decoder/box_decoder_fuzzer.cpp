// Feeds arbitrary bytes as a client's stream to the box's decoder until it reports the stream closed.
// Byte 0 chooses the agreed options: bit 0 streams, bit 1 isochronous OUT in the first form, bit 2
// isochronous IN per request, bit 3 automatic interrupt transfers. Every message must be made of bytes
// the stream holds, in order, with no byte read twice, and an oversized length must stop the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "testbed/serverbox/byte_source.h"
#include "testbed/serverbox/client_message_decoder.h"
#include "testbed/serverbox/wire_format.h"

namespace {

using tethra::serverbox::ByteSource;
using tethra::serverbox::ClientMessageDecoder;
using tethra::serverbox::DecodeStatus;

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool readExact(uint8_t* destination, size_t n) override {
    if (n > bytes_.size() - offset_) {
      offset_ = bytes_.size();
      return false;
    }
    if (n > 0) std::memcpy(destination, bytes_.data() + offset_, n);
    offset_ += n;
    return true;
  }
  size_t offset() const { return offset_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace box = tethra::serverbox;
  uint32_t options = 0;
  if ((data[0] & 1) != 0) options |= box::wire::kOptionStreams;
  if ((data[0] & 2) != 0) options |= box::wire::kOptionIsocOutV1;
  if ((data[0] & 4) != 0) options |= box::wire::kOptionIsocInPerRequest;
  if ((data[0] & 8) != 0) options |= box::wire::kOptionAutoInterruptTransfer;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  SpanSource source(stream);
  ClientMessageDecoder decoder(options);
  size_t before = 0;
  for (;;) {
    const box::DecodeResult result = decoder.next(source);
    if (result.status == DecodeStatus::Closed) break;
    const size_t read = source.offset() - before;
    // A message is exactly the bytes it took from the stream.
    if (result.status != DecodeStatus::Oversized) {
      if (read == 0 || result.message.raw.size() != read) __builtin_trap();
      if (std::memcmp(result.message.raw.data(), stream.data() + before, read) != 0) __builtin_trap();
      if (result.message.data.size() > box::wire::kMaxClientDataBytes) __builtin_trap();
    }
    if (result.status == DecodeStatus::Oversized) break;  // the box ends the connection
    before = source.offset();
  }
  return 0;
}
