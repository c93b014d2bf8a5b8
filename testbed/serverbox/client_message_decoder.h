#pragma once
// Reads one client message at a time from a ByteSource, framed by the protocol's client tables
// (commands and transfer requests). The stream forms and the isochronous header follow the option
// set agreed in the handshake. An undefined op yields a one-byte "unknown" message, an undefined
// transfer function a two-byte one (op and funcEP): like the client, the box cannot skip a payload of
// unknown length, so the next byte is taken as the next message. A data length over
// wire::kMaxClientDataBytes is reported as Oversized without reading the data.
#include <cstdint>
#include <string>

#include "testbed/serverbox/byte_source.h"
#include "testbed/serverbox/client_message.h"

namespace tethra::serverbox {

enum class DecodeStatus { Ok, Unknown, Closed, Oversized };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Closed;
  ClientMessage message;  // for Ok and Unknown; what was read so far otherwise
};

class ClientMessageDecoder {
 public:
  explicit ClientMessageDecoder(uint32_t agreedOptions) : agreedOptions_(agreedOptions) {}

  DecodeResult next(ByteSource& source) const;

 private:
  uint32_t agreedOptions_;
};

}  // namespace tethra::serverbox
