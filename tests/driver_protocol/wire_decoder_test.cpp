// Decoders of the server's stream: every message consumes exactly its bytes, over-long texts are cut
// without losing the alignment of what follows, and out-of-range lengths are refused.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "driver/wire_protocol.h"
#include "tests/driver_protocol/wire_test_bytes.h"

namespace {

using namespace wire_test;
using wire::WireError;

// Marks the byte after a message; reading it back proves the decoder took exactly the message.
constexpr uint8_t kNextMessage = 0xee;

uint8_t nextByte(wire::ByteSource& src) {
  uint8_t b = 0;
  EXPECT_TRUE(src.readExact(&b, 1));
  return b;
}

// ---------------------------------------------------------------------------------------------------
// Server messages

struct MessageCase {
  std::string name;
  uint8_t op;
  Bytes body;  // after the op byte
  std::function<void(const wire::ServerMessage&)> check;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

template <typename T>
const T& as(const wire::ServerMessage& m) {
  return std::get<T>(m.body);
}

std::vector<MessageCase> messageCases() {
  return {
      {"KeepAlive",
       0,
       {},
       [](const auto& m) { EXPECT_TRUE(std::holds_alternative<wire::NoPayload>(m.body)); }},
      {"DeviceListCount", 1, hex("03"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceListHeader>(m).recordCount, 3); }},
      {"DeviceRemoved", 3, hex("05"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceNumberMessage>(m).devNO, 5); }},
      {"ConfigDesc", 4, hex("02 01 19 00"),
       [](const auto& m) {
         const auto& h = as<wire::ConfigDescHeader>(m);
         EXPECT_EQ(h.devNO, 2);
         EXPECT_EQ(h.configIndex, 1);
         EXPECT_EQ(h.length, 25);
         EXPECT_EQ(m.payloadLength, 25u);
       }},
      {"ConfigDescEmpty", 4, hex("02 01 00 00"), [](const auto& m) { EXPECT_EQ(m.payloadLength, 0u); }},
      {"HostCommandData", 5, hex("00 10 00"),
       [](const auto& m) {
         EXPECT_EQ(as<wire::HostCommandDataHeader>(m).length, 16);
         EXPECT_EQ(m.payloadLength, 16u);
       }},
      {"ClaimResponse", 6, hex("04 01"),
       [](const auto& m) {
         EXPECT_EQ(as<wire::DeviceResultMessage>(m).devNO, 4);
         EXPECT_EQ(as<wire::DeviceResultMessage>(m).result, 1);
       }},
      {"ReleaseResponse", 7, hex("04"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceNumberMessage>(m).devNO, 4); }},
      {"ClaimResponse2", 8, hex("04 00"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceResultMessage>(m).result, 0); }},
      {"DeviceClaimed", 9, cat({hex("07 0b 00 00 00 02 03"), text("alice@PC-01")}),
       [](const auto& m) {
         const auto& c = as<wire::DeviceClaimed>(m);
         EXPECT_EQ(c.devNO, 7);
         EXPECT_EQ(c.deviceLockType, 2);
         EXPECT_EQ(c.deviceLockCounter, 3);
         EXPECT_EQ(c.owner.view(), "alice@PC-01");
         EXPECT_FALSE(c.owner.truncated());
       }},
      {"DeviceClaimedOwnerTooLong", 9, cat({hex("07 46 00 00 00 01 01"), counting(70, 'A')}),
       [](const auto& m) {
         const auto& c = as<wire::DeviceClaimed>(m);
         EXPECT_EQ(c.owner.wireLength, 70u);
         EXPECT_EQ(c.owner.length, 64u);
         EXPECT_TRUE(c.owner.truncated());
         EXPECT_EQ(Bytes(c.owner.span().begin(), c.owner.span().end()), counting(64, 'A'));
       }},
      {"DeviceReleased", 10, hex("09"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceNumberMessage>(m).devNO, 9); }},
      {"ForceUnlinked", 12, hex("7f"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceNumberMessage>(m).devNO, 127); }},
      {"InterfaceClaimed", 15, hex("01 02 03 00 00 00 aa bb cc"),
       [](const auto& m) {
         const auto& c = as<wire::InterfaceClaimed>(m);
         EXPECT_EQ(c.interfaceIndex, 2);
         EXPECT_EQ(Bytes(c.data.span().begin(), c.data.span().end()), hex("aa bb cc"));
       }},
      {"InterfaceClaimedDataTooLong", 15, cat({hex("01 02 64 00 00 00"), counting(100)}),
       [](const auto& m) { EXPECT_EQ(as<wire::InterfaceClaimed>(m).data.length, 64u); }},
      {"InterfaceReleased", 16, hex("01 02"),
       [](const auto& m) { EXPECT_EQ(as<wire::InterfaceReleased>(m).interfaceIndex, 2); }},
      {"LockResponse", 17, hex("01 05"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceResultMessage>(m).result, 5); }},
      {"UnlockResponse", 18, hex("01 00"),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceResultMessage>(m).devNO, 1); }},
      {"LockStatus", 19, hex("01 02 03"),
       [](const auto& m) {
         EXPECT_EQ(as<wire::LockStatus>(m).deviceLockType, 2);
         EXPECT_EQ(as<wire::LockStatus>(m).deviceLockCounter, 3);
       }},
      {"RequestToUse", 20, cat({hex("01 04 c0 a8 00 0a 04 00 00 00"), text("host")}),
       [](const auto& m) {
         const auto& r = as<wire::RequestToUseDevice>(m);
         EXPECT_EQ(r.cmd, 1);
         EXPECT_EQ(r.devNO, 4);
         EXPECT_EQ(r.remoteIp, 0x0a00a8c0u);
         EXPECT_EQ(r.name.view(), "host");
         EXPECT_FALSE(r.hasDevices);
       }},
      {"RequestToUseSeveralDevices", 20,
       cat({hex("0b 04 00 00 00 00 01 00 00 00"), text("h"), counting(64, 1)}),
       [](const auto& m) {
         const auto& r = as<wire::RequestToUseDevice>(m);
         EXPECT_TRUE(r.hasDevices);
         EXPECT_EQ(Bytes(r.devices.begin(), r.devices.end()), counting(64, 1));
       }},
      {"RequestToUseNameTooLong", 20,
       cat({hex("0b 04 00 00 00 00 41 00 00 00"), counting(65), counting(64, 9)}),
       [](const auto& m) {
         const auto& r = as<wire::RequestToUseDevice>(m);
         EXPECT_EQ(r.name.length, 64u);
         EXPECT_EQ(r.name.wireLength, 65u);
         EXPECT_EQ(Bytes(r.devices.begin(), r.devices.end()), counting(64, 9));
       }},
      {"SetDeviceMasterResponse", 21, cat({hex("03 ff"), repeat(0x55, 16)}),
       [](const auto& m) { EXPECT_EQ(as<wire::SetDeviceMasterResponse>(m).result, -1); }},
      {"DeviceMasterOwnDevice", 22, cat({hex("03"), repeat(0x55, 16)}),
       [](const auto& m) { EXPECT_EQ(as<wire::DeviceMasterOwnDevice>(m).devNO, 3); }},
      {"CurrentDeviceMaster", 23, cat({hex("03 05"), repeat(0x55, 19), text("bob@X")}),
       [](const auto& m) { EXPECT_EQ(as<wire::CurrentDeviceMaster>(m).masterID.view(), "bob@X"); }},
      {"CurrentDeviceMasterTooLong", 23, cat({hex("03 c8"), repeat(0x55, 19), counting(200)}),
       [](const auto& m) {
         EXPECT_EQ(as<wire::CurrentDeviceMaster>(m).masterID.length, 64u);
         EXPECT_EQ(as<wire::CurrentDeviceMaster>(m).masterID.wireLength, 200u);
       }},
      {"SpecialEvent", 24, counting(80),
       [](const auto& m) {
         const auto& e = as<wire::SpecialEvent>(m);
         EXPECT_EQ(Bytes(e.bytes.begin(), e.bytes.end()), counting(80));
       }},
      {"StreamOp", 25, cat({hex("03 81 04 01"), repeat(0, 59)}),
       [](const auto& m) {
         const auto& s = as<wire::StreamOpResponse>(m);
         EXPECT_EQ(s.endpointAddress, 0x81);
         EXPECT_EQ(s.streamCount, 4);
         EXPECT_EQ(s.action, wire::kStreamOpOpen);
       }},
  };
}

class WireServerMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(WireServerMessages, DecodeExactlyTheirBytes) {
  const MessageCase& c = GetParam();
  const Bytes stream = cat({c.body, {kNextMessage}});
  wire::BufferSource src(stream);
  wire::ServerMessage message;
  const wire::WireStatus status = wire::decodeServerMessage(c.op, src, true, message);
  ASSERT_TRUE(status) << status.detail;
  EXPECT_EQ(message.op, c.op);
  c.check(message);
  EXPECT_EQ(nextByte(src), kNextMessage);
}

std::vector<MessageCase> messageCasesWithBody() {
  std::vector<MessageCase> cases;
  for (MessageCase& c : messageCases())
    if (!c.body.empty()) cases.push_back(std::move(c));
  return cases;
}

class WireServerMessagesCutShort : public testing::TestWithParam<MessageCase> {};

TEST_P(WireServerMessagesCutShort, FailAsEndOfStream) {
  const MessageCase& c = GetParam();
  const Bytes shorter(c.body.begin(), c.body.end() - 1);
  wire::BufferSource src(shorter);
  wire::ServerMessage message;
  EXPECT_EQ(wire::decodeServerMessage(c.op, src, true, message).error, WireError::kSourceFailed);
}

INSTANTIATE_TEST_SUITE_P(Ops, WireServerMessages, testing::ValuesIn(messageCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Ops, WireServerMessagesCutShort, testing::ValuesIn(messageCasesWithBody()),
                         [](const auto& info) { return info.param.name; });

struct RefusedMessage {
  std::string name;
  uint8_t op;
  Bytes body;
  WireError error;
};

void PrintTo(const RefusedMessage& c, std::ostream* os) {
  *os << c.name;
}

class WireRefusedMessages : public testing::TestWithParam<RefusedMessage> {};

TEST_P(WireRefusedMessages, ReportTheirError) {
  const RefusedMessage& c = GetParam();
  wire::BufferSource src(c.body);
  wire::ServerMessage message;
  const wire::WireStatus status = wire::decodeServerMessage(c.op, src, true, message);
  EXPECT_EQ(status.error, c.error);
  EXPECT_FALSE(status.detail.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ops, WireRefusedMessages,
    testing::Values(RefusedMessage{"Op11", 11, hex("00 00"), WireError::kUndefinedOp},
                    RefusedMessage{"Op13", 13, {}, WireError::kUndefinedOp},
                    RefusedMessage{"Op14", 14, {}, WireError::kUndefinedOp},
                    RefusedMessage{"Op26", 26, {}, WireError::kUndefinedOp},
                    RefusedMessage{"Op127", 127, {}, WireError::kUndefinedOp},
                    RefusedMessage{"CompletionByte", 0x80, hex("10"), WireError::kValueOutOfRange},
                    RefusedMessage{"OwnerLengthAbsurd", 9, hex("01 01 10 00 00 00 00"),
                                   WireError::kLengthOutOfRange},
                    RefusedMessage{"InterfaceDataLengthAbsurd", 15, hex("01 00 ff ff ff ff"),
                                   WireError::kLengthOutOfRange},
                    RefusedMessage{"NameLengthAbsurd", 20, hex("01 01 00 00 00 00 ff ff ff ff"),
                                   WireError::kLengthOutOfRange}),
    [](const auto& info) { return info.param.name; });

TEST(WireServerMessageSizes, CoverEveryDefinedOpAndNoOther) {
  for (int op = 0; op < 0x80; ++op) {
    const bool defined = (op <= 10) || op == 12 || (op >= 15 && op <= 25);
    EXPECT_EQ(wire::serverMessageFixedSize(static_cast<uint8_t>(op)).has_value(), defined) << "op " << op;
  }
  EXPECT_EQ(wire::serverMessageFixedSize(wire::USB_IN_SPECIAL_EVENT), 80u);
  EXPECT_EQ(wire::serverMessageFixedSize(wire::USB_IN_STREAM_OP), 63u);
  EXPECT_EQ(wire::serverMessageFixedSize(wire::USB_IN_REQUEST_TO_USE_DEVICE), 10u);
}

// ---------------------------------------------------------------------------------------------------
// Device records

struct RecordFields {
  uint8_t devNO = 3;
  Bytes descriptor = hex("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01");
  Bytes configuration = hex("09 02 19 00 01 01 00 80 32 09 04 00 00 01 07 01 02 00 07 05 01 02 40 00 00");
  Bytes owner;
  Bytes manufacturer = text("Acme");
  Bytes product = text("Printer");
  Bytes serial = text("SN123");
  std::optional<uint32_t> portnum = 7;
};

// The server's side of a record, written from the byte table.
Bytes recordBytes(const RecordFields& f) {
  auto lengthAndText = [](const Bytes& t) { return cat({le32(static_cast<uint32_t>(t.size())), t}); };
  Bytes out = cat({{f.devNO, 0},
                   f.descriptor,
                   le16(static_cast<uint16_t>(f.configuration.size())),
                   f.configuration,
                   lengthAndText(f.owner),
                   lengthAndText(f.manufacturer),
                   lengthAndText(f.product),
                   lengthAndText(f.serial)});
  if (f.portnum) out = cat({out, le32(*f.portnum)});
  return out;
}

wire::WireStatus decodeRecord(const Bytes& stream, bool portnum, wire::DeviceRecord& record, uint8_t* next) {
  wire::BufferSource src(stream);
  wire::WireStatus status = wire::decodeDeviceRecord(src, portnum, record);
  if (status && next) *next = nextByte(src);
  return status;
}

TEST(WireDeviceRecord, DecodesEveryField) {
  const RecordFields f;
  wire::DeviceRecord record;
  uint8_t next = 0;
  ASSERT_TRUE(decodeRecord(cat({recordBytes(f), {kNextMessage}}), true, record, &next));
  EXPECT_EQ(next, kNextMessage);
  EXPECT_EQ(record.devNO, 3);
  EXPECT_EQ(Bytes(record.deviceDescriptor.begin(), record.deviceDescriptor.end()), f.descriptor);
  EXPECT_EQ(record.configuration, f.configuration);
  EXPECT_EQ(record.owner.length, 0u);
  EXPECT_EQ(record.manufacturer.view(), "Acme");
  EXPECT_EQ(record.product.view(), "Printer");
  EXPECT_EQ(record.serial.view(), "SN123");
  EXPECT_TRUE(record.hasPortnum);
  EXPECT_EQ(record.portnum, 7u);
}

TEST(WireDeviceRecord, WithoutPortnumBeforeVersion4) {
  RecordFields f;
  f.portnum.reset();
  wire::DeviceRecord record;
  uint8_t next = 0;
  ASSERT_TRUE(
      decodeRecord(cat({recordBytes(f), {kNextMessage}}), wire::deviceRecordsCarryPortnum(3), record, &next));
  EXPECT_EQ(next, kNextMessage);
  EXPECT_FALSE(record.hasPortnum);
  EXPECT_TRUE(wire::deviceRecordsCarryPortnum(4));
  EXPECT_TRUE(wire::deviceRecordsCarryPortnum(5));
  EXPECT_FALSE(wire::deviceRecordsCarryPortnum(2));
}

TEST(WireDeviceRecord, OverLongTextsAreCutAndTheRestStillLinesUp) {
  RecordFields f;
  f.owner = counting(100, 'a');
  f.manufacturer = counting(129, 'b');
  f.serial = counting(300, 'c');
  f.portnum = 0x01020304;
  wire::DeviceRecord record;
  uint8_t next = 0;
  ASSERT_TRUE(decodeRecord(cat({recordBytes(f), {kNextMessage}}), true, record, &next));
  EXPECT_EQ(next, kNextMessage);
  EXPECT_EQ(record.owner.length, 64u);
  EXPECT_EQ(record.owner.wireLength, 100u);
  EXPECT_EQ(record.manufacturer.length, 128u);
  EXPECT_EQ(Bytes(record.manufacturer.span().begin(), record.manufacturer.span().end()), counting(128, 'b'));
  EXPECT_EQ(record.product.view(), "Printer");
  EXPECT_EQ(record.serial.length, 128u);
  EXPECT_TRUE(record.serial.truncated());
  EXPECT_EQ(record.portnum, 0x01020304u);
}

TEST(WireDeviceRecord, WithoutConfiguration) {
  RecordFields f;
  f.configuration.clear();
  wire::DeviceRecord record;
  ASSERT_TRUE(decodeRecord(recordBytes(f), true, record, nullptr));
  EXPECT_TRUE(record.configuration.empty());
}

// 1 to 8 bytes are no configuration: dropped, and the next message is read in step.
TEST(WireDeviceRecord, ConfigurationShorterThanItsDescriptorIsDropped) {
  for (const Bytes& configuration : {hex("09"), hex("09 02 19 00 01"), hex("09 02 19 00 01 01 00 80")}) {
    RecordFields f;
    f.configuration = configuration;
    wire::DeviceRecord record;
    uint8_t next = 0;
    ASSERT_TRUE(decodeRecord(cat({recordBytes(f), {kNextMessage}}), true, record, &next))
        << configuration.size() << " bytes";
    EXPECT_TRUE(record.configuration.empty());
    EXPECT_EQ(next, kNextMessage);
  }
}

TEST(WireDeviceRecord, RefusesOutOfRangeValues) {
  struct Case {
    const char* name;
    std::function<void(RecordFields&)> change;
    WireError error;
  };
  const Case cases[] = {
      {"text longer than any device holds", [](RecordFields& f) { f.product = Bytes(4097, 'p'); },
       WireError::kLengthOutOfRange},
      {"devNO above 127", [](RecordFields& f) { f.devNO = 128; }, WireError::kValueOutOfRange},
  };
  for (const Case& c : cases) {
    RecordFields f;
    c.change(f);
    wire::DeviceRecord record;
    const wire::WireStatus status = decodeRecord(recordBytes(f), true, record, nullptr);
    EXPECT_EQ(status.error, c.error) << c.name;
    EXPECT_FALSE(status.detail.empty()) << c.name;
  }
}

TEST(WireDeviceRecord, TextLengthAtTheLimitIsStillRead) {
  RecordFields f;
  f.product = Bytes(wire::kMaxTextWireLength, 'p');
  wire::DeviceRecord record;
  uint8_t next = 0;
  ASSERT_TRUE(decodeRecord(cat({recordBytes(f), {kNextMessage}}), true, record, &next));
  EXPECT_EQ(next, kNextMessage);
  EXPECT_EQ(record.product.length, 128u);
}

TEST(WireDeviceRecord, EveryCutShortRecordFails) {
  const Bytes full = recordBytes(RecordFields{});
  for (size_t size = 0; size < full.size(); ++size) {
    wire::BufferSource src(std::span<const uint8_t>(full).first(size));
    wire::DeviceRecord record;
    EXPECT_EQ(wire::decodeDeviceRecord(src, true, record).error, WireError::kSourceFailed)
        << size << " bytes";
  }
}

TEST(WireDeviceRecord, DecodesOverAReceiveCallback) {
  // The receive loop's source: a routine that receives exactly n bytes, here in odd-sized calls.
  const Bytes stream = recordBytes(RecordFields{});
  size_t offset = 0;
  int calls = 0;
  wire::CallbackSource src([&](uint8_t* dst, size_t n) {
    ++calls;
    if (n > stream.size() - offset) return false;
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), n, dst);
    offset += n;
    return true;
  });
  wire::DeviceRecord record;
  ASSERT_TRUE(wire::decodeDeviceRecord(src, true, record));
  EXPECT_EQ(offset, stream.size());
  EXPECT_GT(calls, 1);
  EXPECT_EQ(record.serial.view(), "SN123");

  wire::CallbackSource failing([](uint8_t*, size_t) { return false; });
  EXPECT_EQ(wire::decodeDeviceRecord(failing, true, record).error, WireError::kSourceFailed);
}

TEST(WireDeviceRecord, ListAndNewDeviceMessages) {
  RecordFields second;
  second.devNO = 9;
  const Bytes stream = cat({hex("02"),
                            recordBytes(RecordFields{}),
                            recordBytes(second),
                            {wire::USB_IN_NEW_DEVICE_ATTACHED},
                            recordBytes(RecordFields{}),
                            {kNextMessage}});
  wire::BufferSource src(stream);
  wire::ServerMessage message;
  ASSERT_TRUE(wire::decodeServerMessage(wire::USB_IN_DEVICE_LIST, src, true, message));
  const uint8_t count = as<wire::DeviceListHeader>(message).recordCount;
  ASSERT_EQ(count, 2);
  std::vector<uint8_t> devNOs;
  for (uint8_t i = 0; i < count; ++i) {
    wire::DeviceRecord record;
    ASSERT_TRUE(wire::decodeDeviceRecord(src, true, record));
    devNOs.push_back(record.devNO);
  }
  EXPECT_EQ(devNOs, (std::vector<uint8_t>{3, 9}));
  uint8_t op = nextByte(src);
  ASSERT_TRUE(wire::decodeServerMessage(op, src, true, message));
  EXPECT_EQ(as<wire::DeviceRecord>(message).product.view(), "Printer");
  EXPECT_EQ(nextByte(src), kNextMessage);
}

// ---------------------------------------------------------------------------------------------------
// Transfer completions

TEST(WireCompletionHeader, WithoutStreams) {
  const Bytes stream = hex("91 ee");
  wire::BufferSource src(stream);
  wire::CompletionHeader header;
  ASSERT_TRUE(wire::decodeCompletionHeader(0x83, src, false, header));
  EXPECT_EQ(header.devNO, 3);
  EXPECT_EQ(header.funcEP, 0x91);
  EXPECT_EQ(header.function(), wire::USB_IN_BULK_IN_FUNC);
  EXPECT_EQ(header.endpointNumber(), 1);
  EXPECT_TRUE(header.isIn());
  EXPECT_EQ(header.endpointAddress(), 0x81);
  EXPECT_EQ(header.streamID, 0);
  EXPECT_EQ(nextByte(src), kNextMessage);
}

TEST(WireCompletionHeader, WithStreamsCarriesFiveMoreBytes) {
  // An endpoint without streams still carries them, with `streamID` 0.
  for (uint8_t streamID : {uint8_t{5}, uint8_t{0}}) {
    const Bytes stream = cat({hex("22"), {streamID}, hex("aa bb cc dd ee")});
    wire::BufferSource src(stream);
    wire::CompletionHeader header;
    ASSERT_TRUE(wire::decodeCompletionHeader(0xff, src, true, header));
    EXPECT_EQ(header.devNO, 127);
    EXPECT_EQ(header.function(), wire::USB_IN_BULK_OUT_FUNC);
    EXPECT_FALSE(header.isIn());
    EXPECT_EQ(header.streamID, streamID);
    EXPECT_EQ(nextByte(src), kNextMessage);
  }
}

TEST(WireCompletionHeader, RefusesAMessageOp) {
  const Bytes stream = hex("91");
  wire::BufferSource src(stream);
  wire::CompletionHeader header;
  EXPECT_EQ(wire::decodeCompletionHeader(0x7f, src, false, header).error, WireError::kValueOutOfRange);
}

struct BodyCase {
  std::string name;
  uint8_t funcEP;
  bool bulkEndpoint;
  Bytes body;
  std::function<void(const wire::CompletionBody&)> check;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class WireCompletionBodies : public testing::TestWithParam<BodyCase> {};

TEST_P(WireCompletionBodies, DecodeTheirFixedPart) {
  const BodyCase& c = GetParam();
  const Bytes stream = cat({c.body, {kNextMessage}});
  wire::BufferSource src(stream);
  wire::CompletionHeader header;
  header.funcEP = c.funcEP;
  wire::CompletionBody body;
  const wire::WireStatus status = wire::decodeCompletionBody(header, src, c.bulkEndpoint, body);
  ASSERT_TRUE(status) << status.detail;
  c.check(body);
  EXPECT_EQ(nextByte(src), kNextMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, WireCompletionBodies,
    testing::Values(BodyCase{"BulkInFinalPart", 0x91, true, hex("00 00 0d 00 00 00"),
                             [](const auto& b) {
                               EXPECT_EQ(b.kind, wire::CompletionKind::kData);
                               EXPECT_EQ(b.dataLength, 13u);
                               EXPECT_FALSE(b.morePartsFollow);
                             }},
                    BodyCase{"BulkInMorePartsFollow", 0x91, true, hex("00 00 00 40 00 80"),
                             [](const auto& b) {
                               EXPECT_TRUE(b.morePartsFollow);
                               EXPECT_EQ(b.dataLength, 0x4000u);
                             }},
                    BodyCase{"ControlInWithStatus", 0x90, false, hex("f9 fe 00 00 00 00"),
                             [](const auto& b) {
                               EXPECT_EQ(b.kind, wire::CompletionKind::kData);
                               EXPECT_EQ(b.status, -263);
                               EXPECT_EQ(b.dataLength, 0u);
                             }},
                    BodyCase{"BulkOut", 0x22, true, hex("00 00 00 02 00 00"),
                             [](const auto& b) {
                               EXPECT_EQ(b.kind, wire::CompletionKind::kTransferred);
                               EXPECT_EQ(b.transferred, 512u);
                             }},
                    BodyCase{"FrameNumber", 0x30, false, hex("fe ff 10 27 00 00"),
                             [](const auto& b) {
                               EXPECT_EQ(b.kind, wire::CompletionKind::kFrameNumber);
                               EXPECT_EQ(b.status, -2);
                               EXPECT_EQ(b.frameNumber, 10000u);
                             }},
                    BodyCase{"IsocRead", 0xc2, false, hex("00 00 08 00 00 00 00 00 00 00 01 00 00 00"),
                             [](const auto& b) {
                               EXPECT_EQ(b.kind, wire::CompletionKind::kIsocRead);
                               EXPECT_EQ(b.packetCount, 8u);
                               EXPECT_EQ(b.errorCount, 1u);
                             }}),
    [](const auto& info) { return info.param.name; });

TEST(WireCompletionBody, BitThirtyOneIsALengthBitOutsideBulkInEndpoints) {
  // Only a bulk IN endpoint other than 0 reads bit 31 as "more parts follow"; elsewhere it makes the
  // length absurd.
  const Bytes stream = hex("00 00 10 00 00 80");
  struct Case {
    uint8_t funcEP;
    bool bulkEndpoint;
  };
  for (const Case c : {Case{0x90, true}, Case{0x91, false}, Case{0x11, true}}) {
    wire::BufferSource src(stream);
    wire::CompletionHeader header;
    header.funcEP = c.funcEP;
    wire::CompletionBody body;
    EXPECT_EQ(wire::decodeCompletionBody(header, src, c.bulkEndpoint, body).error,
              WireError::kLengthOutOfRange)
        << std::hex << int{c.funcEP};
  }
}

TEST(WireCompletionBody, RefusesOutOfRangeAndUndefined) {
  struct Case {
    const char* name;
    uint8_t funcEP;
    Bytes body;
    WireError error;
  };
  const Case cases[] = {
      {"data above the transfer limit", 0x91, cat({hex("00 00"), le32(wire::kMaxTransferLength + 1)}),
       WireError::kLengthOutOfRange},
      {"too many isochronous packets", 0xc2, cat({hex("00 00"), le32(1025), le32(0), le32(0)}),
       WireError::kLengthOutOfRange},
      {"isochronous read on endpoint 0", 0xc0, repeat(0, 14), WireError::kUndefinedOp},
      {"function 0x50", 0xd1, repeat(0, 14), WireError::kUndefinedOp},
      {"function 0x00", 0x81, repeat(0, 14), WireError::kUndefinedOp},
      {"cut short", 0x91, hex("00 00 0d 00 00"), WireError::kSourceFailed},
  };
  for (const Case& c : cases) {
    wire::BufferSource src(c.body);
    wire::CompletionHeader header;
    header.funcEP = c.funcEP;
    wire::CompletionBody body;
    EXPECT_EQ(wire::decodeCompletionBody(header, src, true, body).error, c.error) << c.name;
  }
}

TEST(WireIsocPacketHeader, DecodesAndRefusesOverLongPackets) {
  const Bytes stream = cat({le32(192), hex("00 00"), le32(wire::kMaxIsocPacketLength + 1), hex("00 00")});
  wire::BufferSource src(stream);
  wire::IsocPacketHeader packet;
  ASSERT_TRUE(wire::decodeIsocPacketHeader(src, packet));
  EXPECT_EQ(packet.length, 192u);
  EXPECT_EQ(wire::decodeIsocPacketHeader(src, packet).error, WireError::kLengthOutOfRange);
}

TEST(WireServerCommandOption, ReadsTheMask) {
  const Bytes stream = hex("41 00 00 00");
  wire::BufferSource src(stream);
  uint32_t mask = 0;
  ASSERT_TRUE(wire::decodeServerCommandOption(src, mask));
  EXPECT_EQ(mask & wire::kClientCommandOption,
            wire::TUNNEL_OPTION_AUTO_INTR_XFER | wire::TUNNEL_OPTION_RECV_TIMEOUT);
}

}  // namespace
