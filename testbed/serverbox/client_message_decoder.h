#pragma once
// Reads one client message at a time from a ByteSource, framed by the protocol's client tables
// (commands and transfer requests). The stream forms and the isochronous header follow the option
// set agreed in the handshake. An undefined op yields a one-byte "unknown" message, an undefined
// transfer function a two-byte one (op and funcEP): like the client, the box cannot skip a payload of
// unknown length, so the next byte is taken as the next message. A data length over
// wire::kMaxClientDataBytes is reported as Oversized without reading the data.
//
// A decoder reuses the message it fills: data buffers are kept between messages (their size too, so a
// run of equal transfers neither allocates nor clears), and the raw bytes of transfer requests are kept only
// when asked for. Set device master (op 12) exists only in the kernel extension's dialect; in the
// Windows driver's it stays an undefined op.
#include <cstdint>
#include <string>
#include <vector>

#include "testbed/serverbox/byte_source.h"
#include "testbed/serverbox/client_message.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

enum class DecodeStatus { Ok, Unknown, Closed, Oversized };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Closed;
  ClientMessage message;  // for Ok and Unknown; what was read so far otherwise
};

class ClientMessageDecoder {
 public:
  explicit ClientMessageDecoder(uint32_t agreedOptions, bool keepRaw = true,
                                wire::Dialect dialect = wire::Dialect::Windows)
      : agreedOptions_(agreedOptions), keepRaw_(keepRaw), dialect_(dialect) {}

  DecodeResult next(ByteSource& source);
  // Fills `message` in place (every field reset first).
  DecodeStatus next(ByteSource& source, ClientMessage& message);
  // A buffer for later data (one with more room than the one held replaces it).
  void giveBuffer(std::vector<uint8_t>&& buffer);

 private:
  uint32_t agreedOptions_;
  bool keepRaw_;
  wire::Dialect dialect_;
  std::vector<uint8_t> spare_;
};

}  // namespace tethra::serverbox
