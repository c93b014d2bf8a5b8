#pragma once
// One message as the box received it from a client, with the fields its layout carries decoded.
// Fields a message does not carry stay zero or empty.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tethra::serverbox {

struct ClientMessage {
  uint8_t op = 0;         // first byte: a command op, or 0x80 | devNO for a transfer request
  std::string_view name;  // e.g. "USB_OUT_CLAIM_DEVICE_REQUEST"; "unknown" for an undefined op (static text)
  bool known = false;
  std::vector<uint8_t> raw;  // every byte of the message as received, when payloads are captured

  uint8_t devNO = 0;
  // Commands.
  uint32_t time = 0;            // lock and unlock
  uint8_t type = 0;             // lock and unlock
  uint8_t cmd = 0;              // request to use
  uint32_t remoteIp = 0;        // request to use, as sent
  uint8_t endpointAddress = 0;  // stream op
  uint8_t streamCount = 0;      // stream op
  uint8_t streamAction = 0;     // stream op: 1 open, 2 close
  // Transfer requests.
  bool transfer = false;
  uint8_t funcEP = 0;
  uint8_t function = 0;  // funcEP & 0x70
  uint8_t endpoint = 0;  // funcEP & 0x0F
  bool directionIn = false;
  bool streamForm = false;
  uint8_t streamID = 0;
  std::array<uint8_t, 8> setup{};  // control transfers
  uint32_t length = 0;             // transfer length or data length field
  uint8_t value = 0;               // configuration value, interface number, endpoint to reset
  uint8_t alternate = 0;           // set interface
  uint32_t packetCount = 0;        // isochronous
  uint32_t packetSize = 0;         // isochronous
  std::vector<uint8_t> data;       // OUT data, isochronous body, request-to-use device block
  // In the box's record: the size and digest of `data`, which is kept only when payloads are captured.
  uint32_t dataBytes = 0;
  uint64_t dataDigest = 0;
};

}  // namespace tethra::serverbox
