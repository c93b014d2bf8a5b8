#pragma once
// Shared pieces of the box's tests: the tests' own AES (a separate OpenSSL call, so a key mix-up in
// the box is not mirrored), a box on 127.0.0.1 with an ephemeral port, the client side of the
// handshake and a reader of device lists.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/serverbox/server_box.h"
#include "tests/serverbox/raw_client.h"

namespace tethra::serverbox::testing {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

// The connection key derived from the build setting by the test itself.
Block testConnectionKey();
Block aes128(const Block& key, const Block& in, bool encrypt);

// A started box on 127.0.0.1 and an ephemeral port; the caller's config is used otherwise.
std::unique_ptr<ServerBox> startBox(ServerBoxConfig config = {});

struct ClientHandshake {
  int version = 5;
  bool challenge = true;
  std::string localID = std::string("DefaultUser\0", 12);
  uint32_t offeredMask = 0x5D7;
};

struct HandshakeOutcome {
  bool cDataMatched = false;
  std::optional<uint32_t> serverMask;
};

// Runs the client side up to (not including) the device list; gtest failures on short reads.
HandshakeOutcome clientHandshake(RawClient& client, const ClientHandshake& h);

struct RecordView {
  uint8_t devNO = 0;
  uint8_t createNow = 0;
  Bytes descriptor;
  Bytes configuration;
  std::string owner, manufacturer, product, serial;
  std::optional<uint32_t> portnum;
};

// Reads op 1 and its records; gtest failures when the bytes do not arrive.
std::vector<RecordView> readDeviceList(RawClient& client, bool withPortnum);

Bytes le32(uint32_t v);

}  // namespace tethra::serverbox::testing
