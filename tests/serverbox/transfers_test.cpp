// Transfer requests and the completions a client gets for them, byte for byte: control requests
// answered from the descriptors, bulk loopback, a block written and read back through raw bulk-only
// messages, split bulk IN, the stream bytes, cancel, repeating interrupt IN, and the hostile answers.
#include <gtest/gtest.h>

#include <optional>

#include "testbed/serverbox/hostile_script.h"
#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

// These numbers are the box's default devices, counted from 1. They appear in the low bits of each
// message's first byte, so the disk's messages start with 0x80 | 2 = 0x82.
constexpr uint8_t kKeyboard = 1;
constexpr uint8_t kDisk = 2;
constexpr uint8_t kPrinter = 3;  // loopback: OUT 0x04, IN 0x85
constexpr uint8_t kSpeaker = 4;
constexpr uint8_t kBridge = 5;  // streams on 0x81 / 0x02 (alternate setting 1)

// The client offers an option mask when it connects, and the tests choose behaviour through single
// bits of it. 0x1D7 and 0x1D6 differ in bit 0, the automatic interrupt IN, while 0x5D7 adds 0x400,
// the streams.
constexpr uint32_t kNoStreams = 0x1D7;        // everything the client offers but streams
constexpr uint32_t kNoAutoInterrupt = 0x1D6;  // nor the automatic interrupt IN
constexpr uint32_t kWithStreams = 0x5D7;

// A stall is reported in the signed 16-bit status field, so -304 travels as 0xFED0.
const int16_t kStall = -304;

// Builds the expected answer: device byte, function and endpoint, status, length, then data.
// `length` is passed apart from `data` because the two may differ: an OUT completion counts bytes
// without carrying them, and some answers set flag bits or a false count.
Bytes completion(uint8_t devNO, uint8_t funcEP, int16_t status, uint32_t length, const Bytes& data = {},
                 std::optional<uint8_t> stream = std::nullopt) {
  Bytes out = {static_cast<uint8_t>(0x80 | devNO), funcEP};
  // With streams agreed, five bytes (the stream number and four zeros) come between the header and
  // the status. An absent value leaves them out, which is not the same as stream 0.
  if (stream) out.insert(out.end(), {*stream, 0, 0, 0, 0});
  return cat({out, le16(static_cast<uint16_t>(status)), le32(length), data});
}

// The setup packet holds its own length in its last two bytes, and `length` is the separate
// transfer length after it. Tests can therefore make the two disagree and see which one limits the
// answer.
Bytes controlIn(uint8_t devNO, const Bytes& setup, uint16_t length) {
  return cat({{static_cast<uint8_t>(0x80 | devNO), 0xC0}, setup, le16(length)});
}

// The length field follows the size of `data`, while the length inside `setup` is the caller's to
// keep in step.
Bytes controlOut(uint8_t devNO, const Bytes& setup, const Bytes& data) {
  return cat(
      {{static_cast<uint8_t>(0x80 | devNO), 0x50}, setup, le16(static_cast<uint16_t>(data.size())), data});
}

// The function goes in the high bits and the endpoint number in the low ones: endpoint 5 gives
// 0x95. `endpoint` must come without its direction bit, so 5 and not 0x85.
Bytes bulkIn(uint8_t devNO, uint8_t endpoint, uint32_t length, std::optional<uint8_t> stream = std::nullopt) {
  Bytes out =
      cat({{static_cast<uint8_t>(0x80 | devNO), static_cast<uint8_t>(0x90 | endpoint)}, le32(length)});
  // A stream request has ten more bytes after the length: the stream number and nine zeros. They
  // must be there exactly when the connection agreed on streams, because they shift whatever
  // follows.
  if (stream) out = cat({out, {*stream}, Bytes(9, 0)});
  return out;
}

// An OUT request uses 0x20 | endpoint, and its data comes last, after the stream bytes if there
// are any. Endpoint 4 with "abc" gives function byte 0x24 and length 3.
Bytes bulkOut(uint8_t devNO, uint8_t endpoint, const Bytes& data,
              std::optional<uint8_t> stream = std::nullopt) {
  Bytes out = cat({{static_cast<uint8_t>(0x80 | devNO), static_cast<uint8_t>(0x20 | endpoint)},
                   le32(static_cast<uint32_t>(data.size()))});
  if (stream) out = cat({out, {*stream}, Bytes(9, 0)});
  return cat({out, data});
}

// Builds a USB string descriptor: total length, type 3, then two bytes per character. "USB
// Keyboard" has 12 characters, so the first byte is 2 + 24 = 26. It suits ASCII text of up to 126
// characters, since the length must fit in one byte.
Bytes utf16(std::string_view s) {
  Bytes out = {static_cast<uint8_t>(2 + 2 * s.size()), 3};
  for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  return out;
}

// A box with the default devices and one client in its message stream.
struct Fixture {
  // The client is declared after the box and is therefore destroyed first, while the box it was
  // connected to still exists.
  std::unique_ptr<ServerBox> box;
  std::unique_ptr<StreamClient> client;

  // `change` edits the configuration before the box starts, because the configuration is moved
  // into the box at that point. The client connects last, with the mask that settles the message
  // layout for the whole test.
  explicit Fixture(uint32_t offeredMask = kNoStreams,
                   const std::function<void(ServerBoxConfig&)>& change = {}) {
    ServerBoxConfig config;
    // The challenge is turned off so that the tests begin directly with transfer messages.
    config.challenge = false;
    config.capturePayloads = true;  // the tests read the data the box received and sent
    if (change) change(config);
    box = startBox(std::move(config));
    client = std::make_unique<StreamClient>(*box, "HOST", offeredMask);
  }

  // A failed ASSERT inside a helper leaves only the helper. The test records the failure but
  // carries on with its next statement.
  void send(const Bytes& bytes) { ASSERT_TRUE(client->raw.send(bytes)); }
  // Compares the answers byte for byte and then looks for a marker, so an extra answer ahead of
  // the marker also fails. Call recorded() first when a request might still be on its way through
  // the box.
  void expect(const Bytes& bytes) { client->expectThenMarker(*box, bytes); }
  // Waits until the box has recorded `n` messages, so nothing more is answered after the marker.
  void recorded(size_t n) {
    // Connection numbers start at 1 and the recorded facts at 0. The count covers the whole
    // connection, so a test that sends more messages later must wait for the running total.
    const auto index = static_cast<size_t>(client->connection) - 1;
    ASSERT_TRUE(box->record().waitFor([&](const auto& f) { return f[index].messages.size() >= n; }, 60s));
  }
};

// `expected` is a function rather than bytes because some answers are taken from the descriptors
// of the running box, which does not exist yet when the table is built.
struct ControlCase {
  const char* name;
  uint8_t devNO;
  Bytes request;
  std::function<Bytes(ServerBox&)> expected;
};

// GoogleTest calls this to show a parameter in its output. Without it, the raw bytes of the struct
// would be printed.
void PrintTo(const ControlCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxControl : public ::testing::TestWithParam<ControlCase> {};

// Each case sends one request on a fresh box and connection, so no case depends on settings
// another one made.
TEST_P(ServerBoxControl, AnsweredFromTheDescriptors) {
  Fixture f;
  f.send(GetParam().request);
  f.recorded(1);
  f.expect(GetParam().expected(*f.box));
}

// Looks up a device by its 1-based number, so the disk (2) is at index 1. The index is not
// checked: use it only for devices the box has, not for 99.
const SimulatedDevice& initial(ServerBox& box, uint8_t devNO) {
  return box.config().devices[devNO - 1];
}

// In the setup packets 0x80, 6 asks for a descriptor, and the fourth byte selects its type: 1
// device, 2 configuration, 3 string, 0x0F BOS. IN answers come back as 0x90, and OUT answers as
// 0x20, which also covers the configuration, interface and pipe reset messages that have no setup
// packet. A refused request still gets a completion, with a negative status and length 0, so the
// client is not left waiting.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerBoxControl,
    ::testing::Values(
        ControlCase{"DeviceDescriptor", kDisk, controlIn(kDisk, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18),
                    [](ServerBox& b) {
                      const auto& d = initial(b, kDisk).deviceDescriptor;
                      return completion(kDisk, 0x90, 0, 18, Bytes(d.begin(), d.end()));
                    }},
        ControlCase{"ConfigurationHeaderOnly", kDisk, controlIn(kDisk, {0x80, 6, 0, 2, 0, 0, 9, 0}, 9),
                    [](ServerBox& b) {
                      // Hosts read the 9-byte header first to learn the total length, so a short
                      // read has to return the start of the real configuration, not an error.
                      const Bytes& c = initial(b, kDisk).configuration;
                      return completion(kDisk, 0x90, 0, 9, Bytes(c.begin(), c.begin() + 9));
                    }},
        ControlCase{"WholeConfigurationCutToTheTransferLength", kDisk,
                    controlIn(kDisk, {0x80, 6, 0, 2, 0, 0, 0xFF, 0}, 20),
                    [](ServerBox& b) {
                      // The setup packet allows 255 bytes but the transfer only 20, and the
                      // smaller number wins. The completion reports the 20 bytes actually sent.
                      const Bytes& c = initial(b, kDisk).configuration;
                      return completion(kDisk, 0x90, 0, 20, Bytes(c.begin(), c.begin() + 20));
                    }},
        ControlCase{"LangIdTable", kDisk, controlIn(kDisk, {0x80, 6, 0, 3, 0, 0, 0xFF, 0}, 255),
                    [](ServerBox&) {
                      // String 0 lists the supported languages: 4 bytes in all, type 3, then
                      // 0x0409 for US English, low byte first.
                      return completion(kDisk, 0x90, 0, 4, {4, 3, 0x09, 0x04});
                    }},
        ControlCase{"ProductString", kKeyboard,
                    controlIn(kKeyboard, {0x80, 6, 2, 3, 0x09, 0x04, 0xFF, 0}, 255),
                    [](ServerBox&) { return completion(kKeyboard, 0x90, 0, 26, utf16("USB Keyboard")); }},
        ControlCase{"StringTheDeviceDoesNotHaveStalls", kKeyboard,
                    controlIn(kKeyboard, {0x80, 6, 1, 3, 0x09, 0x04, 0xFF, 0}, 255),
                    [](ServerBox&) { return completion(kKeyboard, 0x90, kStall, 0); }},
        ControlCase{"Bos", kBridge, controlIn(kBridge, {0x80, 6, 0, 0x0F, 0, 0, 0xFF, 0}, 255),
                    [](ServerBox&) {
                      // The total of 22 (0x16) is the 5-byte header plus capabilities of 7 and 10
                      // bytes, each starting with its own length. The request allowed 255, so this
                      // is a short answer with status 0.
                      return completion(kBridge, 0x90, 0, 22,
                                        {0x05, 0x0f, 0x16, 0x00, 0x02, 0x07, 0x10, 0x02, 0x1e, 0xf4, 0x00,
                                         0x00, 0x0a, 0x10, 0x03, 0x00, 0x0e, 0x00, 0x01, 0x0a, 0xff, 0x07});
                    }},
        ControlCase{"NoBosStalls", kDisk, controlIn(kDisk, {0x80, 6, 0, 0x0F, 0, 0, 5, 0}, 5),
                    [](ServerBox&) { return completion(kDisk, 0x90, kStall, 0); }},
        ControlCase{"GetStatusOfABusPoweredDevice", kDisk, controlIn(kDisk, {0x80, 0, 0, 0, 0, 0, 2, 0}, 2),
                    [](ServerBox&) {
                      // Bit 0 of the two-byte status says whether the device is self-powered, and
                      // it is clear here.
                      return completion(kDisk, 0x90, 0, 2, {0, 0});
                    }},
        ControlCase{
            "GetStatusOfASelfPoweredDevice", kBridge, controlIn(kBridge, {0x80, 0, 0, 0, 0, 0, 2, 0}, 2),
            [](ServerBox&) {
              // The same request gives 1 in the low byte, because this device is self-powered.
              return completion(kBridge, 0x90, 0, 2, {1, 0});
            }},
        ControlCase{"GetMaxLun", kDisk, controlIn(kDisk, {0xA1, 0xFE, 0, 0, 0, 0, 1, 0}, 1),
                    [](ServerBox&) { return completion(kDisk, 0x90, 0, 1, {0}); }},
        ControlCase{"HidSetIdleIsAnOutCompletion", kKeyboard,
                    controlOut(kKeyboard, {0x21, 0x0A, 0, 0, 0, 0, 0, 0}, {}),
                    [](ServerBox&) { return completion(kKeyboard, 0x20, 0, 0); }},
        ControlCase{"HidSetReportCountsItsData", kKeyboard,
                    controlOut(kKeyboard, {0x21, 0x09, 0, 2, 0, 0, 1, 0}, {0x02}),
                    [](ServerBox&) { return completion(kKeyboard, 0x20, 0, 1); }},
        ControlCase{"UnknownVendorRequestStalls", kDisk, controlIn(kDisk, {0xC0, 0x33, 0, 0, 0, 0, 4, 0}, 4),
                    [](ServerBox&) { return completion(kDisk, 0x90, kStall, 0); }},
        ControlCase{"SetConfiguration",
                    kDisk,
                    {0x82, 0x30, 1, 0},
                    [](ServerBox&) { return completion(kDisk, 0x20, 0, 0); }},
        ControlCase{"SetConfigurationTheDeviceDoesNotHave",
                    kDisk,
                    {0x82, 0x30, 5, 0},
                    [](ServerBox&) { return completion(kDisk, 0x20, kStall, 0); }},
        ControlCase{"SetInterface",
                    kBridge,
                    {0x85, 0x60, 0, 1},
                    [](ServerBox&) { return completion(kBridge, 0x20, 0, 0); }},
        ControlCase{
            "PipeReset", kDisk, {0x82, 0x70, 0x81}, [](ServerBox&) { return completion(kDisk, 0x20, 0, 0); }},
        ControlCase{"DeviceTheBoxDoesNotHave", 99, controlIn(99, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18),
                    [](ServerBox&) { return completion(99, 0x90, -19, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// An IN request posted before there is data must wait and then take the first write. "abc"
// therefore completes the 512-byte request with 3 bytes, while "def" is shared by the next two:
// "de" for the request of 2 and "f" for the request of 10.
TEST(ServerBoxTransfers, BulkLoopbackKeepsTheOrderAndTheRecordShowsIt) {
  Fixture f;
  f.send(bulkIn(kPrinter, 5, 512));  // waits: nothing written yet
  f.send(cat({bulkOut(kPrinter, 4, text("abc")), bulkOut(kPrinter, 4, text("def")), bulkIn(kPrinter, 5, 2),
              bulkIn(kPrinter, 5, 10)}));
  f.recorded(5);
  f.expect(cat({completion(kPrinter, 0x24, 0, 3), completion(kPrinter, 0x95, 0, 3, text("abc")),
                completion(kPrinter, 0x24, 0, 3), completion(kPrinter, 0x95, 0, 2, text("de")),
                completion(kPrinter, 0x95, 0, 1, text("f"))}));

  const auto facts = f.box->record().connection(f.client->connection);
  ASSERT_TRUE(facts);
  const auto transfers = facts->transfers(kPrinter);
  // The record keeps requests in the order they were sent: the waiting IN is entry 0, the two
  // writes are 1 and 2, and the later INs are 3 and 4. Completions have an order of their own,
  // where entry 1 is the IN answered with "abc".
  ASSERT_EQ(5u, transfers.size());
  EXPECT_EQ(text("abc"), transfers[1].data);
  EXPECT_EQ(text("def"), transfers[2].data);
  EXPECT_EQ(0x95, transfers[3].funcEP);
  EXPECT_EQ(2u, transfers[3].length);
  ASSERT_EQ(5u, facts->completions.size());
  EXPECT_EQ(text("abc"), facts->completions[1].data);
}

// Bulk-only transport by hand: a command block wrapper, the data, the status wrapper.
Bytes commandWrapper(uint32_t tag, uint32_t length, bool in, const Bytes& cb) {
  Bytes w = cat({{'U', 'S', 'B', 'C'},
                 le32(tag),
                 le32(length),
                 {static_cast<uint8_t>(in ? 0x80 : 0), 0, static_cast<uint8_t>(cb.size())}});
  w = cat({w, cb});
  w.resize(31, 0);
  return w;
}

// Always 13 bytes: signature, the tag of the command it answers, the number of bytes not
// transferred, and a status where 0 means success.
Bytes statusWrapper(uint32_t tag, uint32_t residue, uint8_t status) {
  return cat({{'U', 'S', 'B', 'S'}, le32(tag), le32(residue), {status}});
}

TEST(ServerBoxTransfers, MassStorageBlockWrittenThenReadBack) {
  Fixture f;
  Bytes block(512);
  // Multiplying by 7 gives neighbouring bytes different values, so data that is shifted, zeroed or
  // swapped would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  // Bytes 2 to 5 hold the block number, high byte first, and bytes 7 and 8 the block count. Both
  // commands address one block at 5, so the read must return what was written.
  const Bytes write10 = {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  const Bytes read10 = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  // The six messages go out without waiting for answers, so the disk must run its command, data
  // and status stages strictly in order. The status wrappers carry tags 1 and 2 to match their
  // commands.
  f.send(cat({bulkOut(kDisk, 2, commandWrapper(1, 512, false, write10)), bulkOut(kDisk, 2, block),
              bulkIn(kDisk, 1, 13), bulkOut(kDisk, 2, commandWrapper(2, 512, true, read10)),
              bulkIn(kDisk, 1, 512), bulkIn(kDisk, 1, 13)}));
  f.recorded(6);
  f.expect(
      cat({completion(kDisk, 0x22, 0, 31), completion(kDisk, 0x22, 0, 512),
           completion(kDisk, 0x91, 0, 13, statusWrapper(1, 0, 0)), completion(kDisk, 0x22, 0, 31),
           completion(kDisk, 0x91, 0, 512, block), completion(kDisk, 0x91, 0, 13, statusWrapper(2, 0, 0))}));
}

TEST(ServerBoxTransfers, MassStorageFailedReadStallsUntilThePipeIsReset) {
  Fixture f;
  const Bytes beyond = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0};  // block 4096 of a 2048-block disk
  const Bytes requestSense = {0x03, 0, 0, 0, 18, 0};
  // The order matters: the failed read stalls the data stage, the reset of endpoint 0x81 clears
  // the stall, and only then can the 13-byte status be read. It reports all 512 bytes as residue
  // and status 1. A second command then fetches the reason for the failure.
  f.send(cat({bulkOut(kDisk, 2, commandWrapper(7, 512, true, beyond)),
              bulkIn(kDisk, 1, 512),
              {0x82, 0x70, 0x81},
              bulkIn(kDisk, 1, 13),
              bulkOut(kDisk, 2, commandWrapper(8, 18, true, requestSense)),
              bulkIn(kDisk, 1, 18),
              bulkIn(kDisk, 1, 13)}));
  f.recorded(7);
  // Fixed-format sense data: 0x70 marks a current error, key 5 an illegal request, and code 0x21 a
  // block address out of range. Byte 7 counts what follows the first 8 bytes, 18 - 8 = 10.
  Bytes sense(18, 0);
  sense[0] = 0x70;
  sense[2] = 0x05;
  sense[7] = 10;
  sense[12] = 0x21;
  f.expect(
      cat({completion(kDisk, 0x22, 0, 31), completion(kDisk, 0x91, kStall, 0), completion(kDisk, 0x20, 0, 0),
           completion(kDisk, 0x91, 0, 13, statusWrapper(7, 512, 1)), completion(kDisk, 0x22, 0, 31),
           completion(kDisk, 0x91, 0, 18, sense), completion(kDisk, 0x91, 0, 13, statusWrapper(8, 0, 0))}));
}

// One request may be answered by several completions. With parts of 100 bytes, 250 bytes go out as
// 100, 100 and 50; the first two lengths have the top bit set, so 100 is sent as 0x80000064, and
// the last has it clear. The "xy" round trip shows that the next request starts afresh.
TEST(ServerBoxTransfers, LongBulkInGoesOutInPartsWithTheMorePartsBit) {
  Fixture f(kNoStreams, [](ServerBoxConfig& c) { c.bulkInPartBytes = 100; });
  Bytes data(250);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  f.send(cat({bulkOut(kPrinter, 4, data), bulkIn(kPrinter, 5, 512), bulkOut(kPrinter, 4, text("xy")),
              bulkIn(kPrinter, 5, 512)}));
  f.recorded(4);
  f.expect(cat({completion(kPrinter, 0x24, 0, 250),
                completion(kPrinter, 0x95, 0, 0x80000064, Bytes(data.begin(), data.begin() + 100)),
                completion(kPrinter, 0x95, 0, 0x80000064, Bytes(data.begin() + 100, data.begin() + 200)),
                completion(kPrinter, 0x95, 0, 50, Bytes(data.begin() + 200, data.end())),
                completion(kPrinter, 0x24, 0, 2), completion(kPrinter, 0x95, 0, 2, text("xy"))}));
}

// Data belongs to its stream: "data" written on stream 3 answers the IN on stream 3, although the
// IN on stream 4 was posted earlier. Even the control completion has the stream bytes, with stream
// 0, while its request is sent without them.
TEST(ServerBoxTransfers, StreamBytesOnEveryCompletionWhenStreamsAreAgreed) {
  Fixture f(kWithStreams);
  f.send(cat({bulkIn(kBridge, 1, 64, 4), bulkOut(kBridge, 2, text("data"), 3), bulkIn(kBridge, 1, 64, 3),
              controlIn(kBridge, {0x80, 8, 0, 0, 0, 0, 1, 0}, 1)}));
  f.recorded(4);
  f.expect(cat({completion(kBridge, 0x22, 0, 4, {}, 3), completion(kBridge, 0x91, 0, 4, text("data"), 3),
                completion(kBridge, 0x90, 0, 1, {0}, 0)}));
  // The request on stream 4 still waits; a cancel of stream 4 completes it.
  f.send(cat({{0x85, 0xC1, 4}, Bytes(13, 0)}));
  // On a streams connection the cancel message names its stream and is padded to 16 bytes. Five is
  // the running total, the earlier four requests plus the cancel.
  f.recorded(5);
  f.expect(completion(kBridge, 0x91, -2, 0, {}, 4));
}

TEST(ServerBoxTransfers, CancelCompletesTheOldestWaitingRequestWithMinus2) {
  Fixture f;
  // The two requests differ in length so the test can tell which one was cancelled. The
  // completions would look the same, but the later 20-byte write is answered with 16 bytes, so the
  // request for 8 was the one removed.
  f.send(cat({bulkIn(kPrinter, 5, 8), bulkIn(kPrinter, 5, 16), {0x83, 0xC5}}));
  f.recorded(3);
  f.expect(completion(kPrinter, 0x95, -2, 0));
  // The second request is still there: data goes to it.
  f.send(bulkOut(kPrinter, 4, text("12345678901234567890")));
  f.recorded(4);
  f.expect(
      cat({completion(kPrinter, 0x24, 0, 20), completion(kPrinter, 0x95, 0, 16, text("1234567890123456"))}));
  // Nothing waits any more: a cancel is not answered.
  f.send({0x83, 0xC5});
  // Waiting for the fifth message proves the box has handled the cancel before the empty
  // expectation is checked. Otherwise a late answer could slip past it.
  f.recorded(5);
  f.expect({});
}

// A keyboard report has the modifier bits in byte 0 and key codes from byte 2, where 4 is the A
// key. All zeros means every key is released.
const Bytes kPress = {0, 0, 4, 0, 0, 0, 0, 0};
const Bytes kRelease = Bytes(8, 0);

// A single request keeps the endpoint open: both reports the keyboard starts with arrive, and one
// queued later is delivered without another request.
TEST(ServerBoxTransfers, InterruptInRepeatsUnderTheAutomaticOption) {
  Fixture f;
  f.send(cat({{0x81, 0xB1}, le16(8)}));
  f.recorded(1);
  f.expect(cat({completion(kKeyboard, 0x91, 0, 8, kPress), completion(kKeyboard, 0x91, 0, 8, kRelease)}));
  // Modifier 2 is left shift and key code 5 is B, so this report cannot be mistaken for the two
  // before it.
  const Bytes shiftB = {2, 0, 5, 0, 0, 0, 0, 0};
  EXPECT_TRUE(f.box->queueHidReport(kKeyboard, 0x81, shiftB));
  EXPECT_FALSE(f.box->queueHidReport(kPrinter, 0x85, shiftB)) << "no HID model";
  f.expect(completion(kKeyboard, 0x91, 0, 8, shiftB));
}

// Without the option each request brings one report. The first takes the press; of the next two,
// one takes the release and the other waits until a report is queued.
TEST(ServerBoxTransfers, InterruptInAnswersOnceWithoutTheAutomaticOption) {
  Fixture f(kNoAutoInterrupt);
  f.send(cat({{0x81, 0xB1}, le16(8)}));
  f.recorded(1);
  f.expect(completion(kKeyboard, 0x91, 0, 8, kPress));
  f.send(cat({{0x81, 0xB1}, le16(8), {0x81, 0xB1}, le16(8)}));
  f.recorded(3);
  f.expect(completion(kKeyboard, 0x91, 0, 8, kRelease));
  // Endpoint 0 is accepted here in place of 0x81, and the report still arrives on the keyboard's
  // interrupt endpoint.
  EXPECT_TRUE(f.box->queueHidReport(kKeyboard, 0, kPress));
  f.expect(completion(kKeyboard, 0x91, 0, 8, kPress));
}

// A request may be left unanswered and must still be recorded. The test waits for both messages
// before it expects silence, since silence alone would also fit requests that had not arrived yet.
TEST(ServerBoxTransfers, SilentDeviceAndIsochronousRequestsAreRecordedNotAnswered) {
  Fixture f;
  CommandAnswers mute;
  mute.silent = true;
  f.box->setCommandAnswers(kPrinter, mute);
  // The body is a 4-byte length followed by 4 data bytes, which gives the 8 in the message header.
  // The record keeps the whole body, length word included.
  const Bytes isocBody = cat({le32(4), {1, 2, 3, 4}});
  f.send(
      cat({bulkOut(kPrinter, 4, text("lost")), {0x84, 0x56}, le32(8), le32(1), le32(4), {0x0A}, isocBody}));
  f.recorded(2);
  f.expect({});
  const auto facts = f.box->record().connection(f.client->connection);
  ASSERT_EQ(2u, facts->transfers().size());
  EXPECT_EQ(isocBody, facts->transfers(kSpeaker).at(0).data);
}

// Each case pairs one script line with the exact bytes the client should then see, including the
// answers the script leaves alone.
struct HostileCase {
  const char* name;
  const char* script;
  Bytes expected;  // for: OUT "0123456789" to the printer, then IN of 512
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxHostileTransfers : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ServerBoxHostileTransfers, AnswerWithTheLie) {
  // The script is parsed before the box starts, so its rules already apply to the first answer.
  Fixture f(kNoStreams, [](ServerBoxConfig& c) { c.script = HostileScript::parse(GetParam().script); });
  f.send(cat({bulkOut(kPrinter, 4, text("0123456789")), bulkIn(kPrinter, 5, 512)}));
  f.recorded(2);
  f.expect(GetParam().expected);
}

const Bytes kTen = text("0123456789");
// The OUT completion reports the 10 bytes taken and carries no data. Most scripts leave it
// untouched, which shows that their filter picked only the IN answer.
const Bytes kOutDone = completion(kPrinter, 0x24, 0, 10);

// `datalen` changes the data itself: 600 keeps the ten real bytes and adds 590 of 0xA5. `lenword`
// changes only the length field, so ten bytes follow a claim of 0x7FFFFFFF. `func=0x20` picks the
// OUT answer and `func=0x10` the IN answer; `nth=2 repeat=2` sends the second answer twice. A
// keepalive puts a single zero byte in place of the answer, and a filter for device 2 leaves the
// printer, device 3, unaffected.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerBoxHostileTransfers,
    ::testing::Values(
        HostileCase{"SixHundredBytesForA512ByteRequest", "transfer send answer ep=0x85 datalen=600\n",
                    cat({kOutDone, completion(kPrinter, 0x95, 0, 600, cat({kTen, Bytes(590, 0xA5)}))})},
        HostileCase{"LengthWordOf0x7FFFFFFF", "transfer send answer func=0x10 lenword=0x7FFFFFFF\n",
                    cat({kOutDone, completion(kPrinter, 0x95, 0, 0x7FFFFFFF, kTen)})},
        HostileCase{"UndefinedFunction", "transfer send answer ep=0x85 funcep=0xD5\n",
                    cat({kOutDone, completion(kPrinter, 0xD5, 0, 10, kTen)})},
        HostileCase{"WrongDirectionBit", "transfer send answer ep=0x85 funcep=0x15\n",
                    cat({kOutDone, completion(kPrinter, 0x15, 0, 10, kTen)})},
        HostileCase{"StatusLie", "transfer send answer dev=3 func=0x20 status=-263\n",
                    cat({completion(kPrinter, 0x24, -263, 10), completion(kPrinter, 0x95, 0, 10, kTen)})},
        HostileCase{"CompletionWithNothingPending", "transfer send answer repeat=2 nth=2\n",
                    cat({kOutDone, completion(kPrinter, 0x95, 0, 10, kTen),
                         completion(kPrinter, 0x95, 0, 10, kTen)})},
        HostileCase{"AnswerDropped", "transfer send keepalive ep=0x85\n", cat({kOutDone, {0x00}})},
        HostileCase{"FilterOnAnotherDeviceChangesNothing", "transfer send answer dev=2 datalen=1\n",
                    cat({kOutDone, completion(kPrinter, 0x95, 0, 10, kTen)})}),
    [](const auto& info) { return std::string(info.param.name); });

// The OUT completion must arrive whole before the connection ends, and the end must be an orderly
// close. The marker cannot be used here because nothing can follow the close, so the client reads
// until the end instead.
TEST(ServerBoxHostileTransfers, CloseInPlaceOfAnAnswer) {
  Fixture f(kNoStreams,
            [](ServerBoxConfig& c) { c.script = HostileScript::parse("transfer close ep=0x85\n"); });
  f.send(cat({bulkOut(kPrinter, 4, kTen), bulkIn(kPrinter, 5, 512)}));
  RawClient::End how;
  EXPECT_EQ(kOutDone, f.client->raw.readUntilEnd(how));
  EXPECT_EQ(RawClient::End::Closed, how);
}

// Sends a completion although the client has asked for nothing. The call returns 1 with one client
// connected, and the bytes arrive unchanged.
TEST(ServerBoxHostileTransfers, UnsolicitedCompletionFromTheTestApi) {
  Fixture f;
  EXPECT_EQ(1u, f.box->sendRaw(completion(kPrinter, 0x95, 0, 2, {7, 7})));
  f.expect(completion(kPrinter, 0x95, 0, 2, {7, 7}));
}

}  // namespace
}  // namespace tethra::serverbox::testing
