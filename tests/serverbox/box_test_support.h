#pragma once
// Shared pieces of the box's tests: the tests' own AES (a separate OpenSSL call, so a key mix-up in
// the box is not mirrored), a box on 127.0.0.1 with an ephemeral port, the client side of the
// handshake and a reader of device lists.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// Reads `count` op 2 messages (the kernel extension's device list).
std::vector<RecordView> readAttachedDevices(RawClient& client, size_t count, bool withPortnum);

// The option word the kernel extension offers, which selects its dialect.
constexpr uint32_t kKextOptions = 0xC4;

Bytes le32(uint32_t v);
Bytes le16(uint16_t v);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes text(std::string_view s);

// A client in its message stream: connected (from `from` when given), a version-5 handshake without
// the challenge done with `localID` and `offeredMask`, the device list read.
struct StreamClient {
  RawClient raw;
  std::vector<RecordView> devices;
  int connection = 0;  // the box's record id of this client

  StreamClient(ServerBox& box, const std::string& localID, uint32_t offeredMask = 0x5D7,
               const std::string& from = "");

  // Exactly the next n bytes (fewer when they did not come).
  Bytes next(size_t n);
  // The expected bytes, then the marker the test posts once they came: nothing else was queued for
  // this client before it.
  void expectThenMarker(ServerBox& box, const Bytes& expected);
};

// The byte the tests post as a marker (a keep-alive).
inline const Bytes kMarker = {0x00};

}  // namespace tethra::serverbox::testing
