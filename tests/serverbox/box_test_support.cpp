#include "tests/serverbox/box_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include "connection_key_setting.h"

namespace tethra::serverbox::testing {

Block aes128(const Block& key, const Block& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Block out{};
  int n1 = 0;
  int n2 = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), 16));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
  EXPECT_EQ(16, n1 + n2);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Block testConnectionKey() {
  const Block block = {TETHRA_CONNECTION_KEY_BLOCK_BYTES};
  const Block cipherKey = {TETHRA_CONNECTION_KEY_CIPHER_BYTES};
  return aes128(cipherKey, block, false);
}

std::unique_ptr<ServerBox> startBox(ServerBoxConfig config) {
  config.address = "127.0.0.1";
  config.port = 0;
  auto box = std::make_unique<ServerBox>(std::move(config));
  box->start();
  return box;
}

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes le16(uint16_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

StreamClient::StreamClient(ServerBox& box, const std::string& localID, uint32_t offeredMask,
                           const std::string& from) {
  EXPECT_EQ(0, raw.connectTo("127.0.0.1", box.port(), from));
  ClientHandshake h;
  h.challenge = false;
  h.localID = localID;
  h.offeredMask = offeredMask;
  clientHandshake(raw, h);
  // A client offering the kernel extension's option word gets its devices as one op 2 each.
  devices = offeredMask == kKextOptions ? readAttachedDevices(raw, box.devices().size(), true)
                                        : readDeviceList(raw, true);
  EXPECT_TRUE(box.record().waitFor(
      [&](const std::vector<ConnectionFacts>& c) {
        for (const auto& f : c) {
          if (f.localID == localID && f.deviceListSent && !f.ended) {
            connection = f.id;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)));
}

Bytes StreamClient::next(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    if (!raw.readExact(out.data() + got, 1)) break;
    ++got;
  }
  out.resize(got);
  return out;
}

void StreamClient::expectThenMarker(ServerBox& box, const Bytes& expected) {
  EXPECT_EQ(expected, next(expected.size()));
  // Everything the box had for this client is queued before the marker, so the marker is next.
  box.sendRaw(kMarker, connection);
  EXPECT_EQ(kMarker, next(kMarker.size())) << "more bytes than expected";
}

HandshakeOutcome clientHandshake(RawClient& client, const ClientHandshake& h) {
  HandshakeOutcome outcome;
  EXPECT_TRUE(client.send({'V', static_cast<uint8_t>(h.version)}));
  if (h.challenge) {
    Block random{};
    EXPECT_EQ(16, ::getrandom(random.data(), random.size(), 0));
    EXPECT_TRUE(client.send(Bytes(random.begin(), random.end())));
    Block cData{};
    Block serverRandom{};
    EXPECT_TRUE(client.readExact(cData.data(), 16));
    EXPECT_TRUE(client.readExact(serverRandom.data(), 16));
    const Block key = testConnectionKey();
    outcome.cDataMatched = aes128(key, cData, false) == random;
    const Block cryptData = aes128(key, serverRandom, true);
    EXPECT_TRUE(client.send(Bytes(cryptData.begin(), cryptData.end())));
  }
  EXPECT_TRUE(client.sendU32(static_cast<uint32_t>(h.localID.size())));
  EXPECT_TRUE(client.send(Bytes(h.localID.begin(), h.localID.end())));
  if (h.version == 5) {
    EXPECT_TRUE(client.sendU32(h.offeredMask));
    outcome.serverMask = client.readU32();
  }
  return outcome;
}

namespace {

std::string readText(RawClient& client) {
  const uint32_t n = client.readU32();
  EXPECT_LE(n, 128u);
  if (n > 128) return {};
  Bytes b = client.read(n);
  return std::string(b.begin(), b.end());
}

}  // namespace

namespace {

RecordView readRecord(RawClient& client, bool withPortnum) {
  RecordView r;
  r.devNO = client.readU8();
  r.createNow = client.readU8();
  r.descriptor = client.read(18);
  const uint16_t configLength = client.readU16();
  r.configuration = client.read(configLength);
  r.owner = readText(client);
  r.manufacturer = readText(client);
  r.product = readText(client);
  r.serial = readText(client);
  if (withPortnum) r.portnum = client.readU32();
  return r;
}

}  // namespace

std::vector<RecordView> readDeviceList(RawClient& client, bool withPortnum) {
  std::vector<RecordView> records;
  EXPECT_EQ(1, client.readU8()) << "op of the device list";
  const uint8_t count = client.readU8();
  for (int i = 0; i < count; ++i) {
    RecordView r = readRecord(client, withPortnum);
    if (::testing::Test::HasFailure()) break;
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<RecordView> readAttachedDevices(RawClient& client, size_t count, bool withPortnum) {
  std::vector<RecordView> records;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(2, client.readU8()) << "op of device " << i;
    RecordView r = readRecord(client, withPortnum);
    if (::testing::Test::HasFailure()) break;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace tethra::serverbox::testing
