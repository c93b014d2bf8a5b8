#pragma once
// Where the decoder reads a client's bytes from: the connection's socket, or a buffer in tests.
#include <cstddef>
#include <cstdint>

namespace tethra::serverbox {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills exactly n bytes; false when the peer closed, the read failed or the box is stopping.
  virtual bool readExact(uint8_t* destination, size_t n) = 0;
};

}  // namespace tethra::serverbox
