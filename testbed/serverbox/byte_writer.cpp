#include "testbed/serverbox/byte_writer.h"

namespace tethra::serverbox {

ByteWriter& ByteWriter::u8(uint8_t v) {
  buffer_.push_back(v);
  return *this;
}

ByteWriter& ByteWriter::u16(uint16_t v) {
  buffer_.push_back(static_cast<uint8_t>(v));
  buffer_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) buffer_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

ByteWriter& ByteWriter::bytes(std::span<const uint8_t> b) {
  buffer_.insert(buffer_.end(), b.begin(), b.end());
  return *this;
}

ByteWriter& ByteWriter::text(std::string_view s) {
  buffer_.insert(buffer_.end(), s.begin(), s.end());
  return *this;
}

ByteWriter& ByteWriter::zeros(size_t n) {
  buffer_.insert(buffer_.end(), n, 0);
  return *this;
}

}  // namespace tethra::serverbox
