// The box's decoding of the client's message stream: every command and transfer request layout,
// framed back to back in one write, with and without the stream forms, and the refusal of an
// oversized data length.
#include <gtest/gtest.h>

#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes le16(uint16_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

const Bytes kSetup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

struct Expected {
  Bytes bytes;
  const char* name;
  uint8_t devNO;
  uint32_t length;  // the message's length field, or 0
  size_t dataBytes;
};

// Connects, completes a version-5 handshake with `serverMask`, sends all messages in one write and
// returns what the box recorded.
std::vector<ClientMessage> sendAndRecord(uint32_t serverMask, const std::vector<Expected>& messages) {
  ServerBoxConfig config;
  config.challenge = false;
  config.capturePayloads = true;  // the raw bytes and data are compared
  config.optionMask = serverMask;
  auto box = startBox(std::move(config));
  RawClient client;
  EXPECT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(client, h);
  readDeviceList(client, true);
  Bytes all;
  for (const Expected& e : messages) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
  EXPECT_TRUE(client.send(all));
  const size_t n = messages.size();
  EXPECT_TRUE(box->record().waitFor(
      [n](const std::vector<ConnectionFacts>& c) { return c.size() == 1 && c[0].messages.size() >= n; },
      60s));
  return box->record().connection(1)->messages;
}

void expectDecoded(const std::vector<Expected>& expected, const std::vector<ClientMessage>& got) {
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(std::string("message ") + std::to_string(i) + " " + expected[i].name);
    EXPECT_EQ(expected[i].name, got[i].name);
    EXPECT_EQ(expected[i].bytes, got[i].raw) << "framing";
    EXPECT_EQ(expected[i].devNO, got[i].devNO);
    EXPECT_EQ(expected[i].length, got[i].length);
    EXPECT_EQ(expected[i].dataBytes, got[i].data.size());
  }
}

TEST(ServerBoxClientMessages, PlainFormsAreFramedAndDecoded) {
  const Bytes body196 = cat({le32(192), Bytes(192, 0x5A)});
  const std::vector<Expected> messages = {
      {{0x00}, "USB_OUT_KEEP_ALIVE", 0, 0, 0},
      {{5, 3}, "USB_OUT_RELEASE_DEVICE_REQUEST", 3, 0, 0},
      {{6, 2, 6}, "USB_OUT_CLAIM_DEVICE_REQUEST", 2, 0, 0},
      {cat({{9, 1}, le32(1000), {2}}), "USB_OUT_LOCK_DEVICE_REQUEST", 1, 0, 0},
      {cat({{10, 1}, le32(5), {1}}), "USB_OUT_UNLOCK_DEVICE_REQUEST", 1, 0, 0},
      {cat({{11, 1, 4}, le32(0)}), "USB_OUT_REQUEST_TO_USE", 4, 0, 0},
      {cat({{11, 11, 4}, le32(0), Bytes(64, 0x44)}), "USB_OUT_REQUEST_TO_USE", 4, 0, 64},
      {cat({{14, 2, 0x81, 4, 1}, Bytes(59, 0)}), "USB_OUT_STREAM_OP", 2, 0, 0},
      {cat({{0x82, 0xC0}, kSetup, le16(18)}), "USB_OUT_CONTROL_IN_FUNC", 2, 18, 0},
      {cat({{0x82, 0x50}, kSetup, le16(3), {1, 2, 3}}), "USB_OUT_CONTROL_OUT_FUNC", 2, 3, 3},
      {{0x82, 0x30, 1, 0}, "USB_OUT_SET_CONFIG_FUNC", 2, 0, 0},
      {{0x82, 0x60, 1, 2}, "USB_OUT_SET_INTERFACE_FUNC", 2, 0, 0},
      {{0x82, 0x70, 0x81}, "USB_OUT_PIPE_RESET_FUNC", 2, 0, 0},
      {cat({{0x82, 0x91}, le32(512)}), "USB_OUT_BULK_IN_FUNC", 2, 512, 0},
      {cat({{0x82, 0x22}, le32(4), {9, 8, 7, 6}}), "USB_OUT_BULK_OUT_FUNC", 2, 4, 4},
      {cat({{0x81, 0xB1}, le16(8)}), "USB_OUT_INTERRUPT_FUNC", 1, 8, 0},
      {cat({{0x81, 0x32}, le16(2), {0xAA, 0xBB}}), "USB_OUT_INTERRUPT_FUNC", 1, 2, 2},
      {{0x82, 0xC1}, "USB_OUT_CANCEL_URB_FUNC", 2, 0, 0},
      {cat({{0x84, 0x56}, le32(196), le32(1), le32(192), body196}), "USB_OUT_ISOC_WRITE_FUNC", 4, 196, 196},
      {cat({{0x84, 0xE6}, le32(192), le32(1), le32(192)}), "USB_OUT_ISOC_READ_FUNC", 4, 192, 0},
      {{0x0D}, "unknown", 0, 0, 0},
      {{0x85, 0x08}, "unknown", 5, 0, 0},
      {{5, 9}, "USB_OUT_RELEASE_DEVICE_REQUEST", 9, 0, 0},
  };
  auto got = sendAndRecord(0x41, messages);  // no stream forms, no version-1 isochronous header
  expectDecoded(messages, got);
  ASSERT_EQ(messages.size(), got.size());
  EXPECT_EQ(1000u, got[3].time);
  EXPECT_EQ(2, got[3].type);
  EXPECT_EQ(11, got[6].cmd);
  EXPECT_EQ(0x81, got[7].endpointAddress);
  EXPECT_EQ(4, got[7].streamCount);
  EXPECT_EQ(kSetup, Bytes(got[8].setup.begin(), got[8].setup.end()));
  EXPECT_TRUE(got[13].directionIn);
  EXPECT_EQ(1, got[13].endpoint);
  EXPECT_FALSE(got[13].streamForm);
  EXPECT_EQ(1u, got[18].packetCount);
  EXPECT_EQ(192u, got[18].packetSize);
  EXPECT_FALSE(got[20].known);
}

TEST(ServerBoxClientMessages, StreamFormsAndIsochronousHeaderFollowTheAgreedOptions) {
  const Bytes body196 = cat({le32(192), Bytes(192, 0x5A)});
  const std::vector<Expected> messages = {
      {cat({{0x82, 0x91}, le32(512), {7}, Bytes(9, 0)}), "USB_OUT_BULK_IN_FUNC", 2, 512, 0},
      {cat({{0x82, 0x22}, le32(2), {0}, Bytes(9, 0), {1, 2}}), "USB_OUT_BULK_OUT_FUNC", 2, 2, 2},
      {cat({{0x82, 0xC1, 7}, Bytes(13, 0)}), "USB_OUT_CANCEL_URB_FUNC", 2, 0, 0},
      {cat({{0x84, 0x56}, le32(196), le32(1), le32(192), {0x0A}, body196}), "USB_OUT_ISOC_WRITE_FUNC", 4, 196,
       196},
      {{0x00}, "USB_OUT_KEEP_ALIVE", 0, 0, 0},
  };
  auto got = sendAndRecord(0x5D7, messages);
  expectDecoded(messages, got);
  ASSERT_EQ(messages.size(), got.size());
  EXPECT_TRUE(got[0].streamForm);
  EXPECT_EQ(7, got[0].streamID);
  EXPECT_EQ(7, got[2].streamID);
  EXPECT_EQ(0x0A, got[3].value);
}

TEST(ServerBoxClientMessages, OversizedDataLengthEndsTheConnection) {
  ServerBoxConfig config;
  config.challenge = false;
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.challenge = false;
  h.offeredMask = 0x41;
  clientHandshake(client, h);
  readDeviceList(client, true);
  ASSERT_TRUE(client.send(cat({{0x82, 0x22}, le32(0x7FFFFFFF), {1, 2, 3}})));
  RawClient::End how;
  client.readUntilEnd(how);
  EXPECT_NE(RawClient::End::StillOpen, how);
  ASSERT_TRUE(box->record().waitFor([](const auto& c) { return c.size() == 1 && c[0].ended; }, 60s));
  EXPECT_NE(std::string::npos, box->record().connection(1)->endReason.find("oversized"));
}

}  // namespace
}  // namespace tethra::serverbox::testing
