#pragma once
// Byte format of the TCP connection to a USB device server box: hello, host identifier, capability
// masks, the client's commands and transfer requests, and the server's messages and transfer
// completions. Every multi-byte integer is little-endian and is written and read by offset.
//
// Encoders append one whole client message to a std::vector and refuse values that their fields
// cannot carry (nothing is appended then). Decoders read the server's stream from a ByteSource, so the
// receive loop can run them over its "receive exactly n bytes" routine and a test or fuzzer over a
// buffer. Every length from the server is checked against its limit before it is used: texts longer
// than their buffer are read off the stream and cut, lengths no sane server sends are refused with an
// error (after which the stream cannot be resynchronised and the connection has to end).
//
// This header is shared with the kernel extension; it holds no state.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wire {

// ---------------------------------------------------------------------------------------------------
// Connection set-up

inline constexpr uint16_t kServerTcpPort = 20005;

// `tunnelStartSig`: 'V' and the handshake version.
inline constexpr uint8_t kTunnelStartSigByte = 0x56;
inline constexpr size_t kTunnelStartSigSize = 2;
inline constexpr uint8_t kTunnelVersionWithOptions = 5;  // normal: AES challenge and `commandOption`
inline constexpr uint8_t kTunnelVersionProfile20 = 4;    // brand profile with index 20
inline constexpr uint8_t kTunnelVersionFallback = 3;     // first fall-back after a failed version 5
inline constexpr uint8_t kTunnelVersionNoChallenge = 2;  // brand profile without the AES challenge

// Only handshakes of version 4 and 5 make every `DeviceRecord` end with `portnum`.
constexpr bool deviceRecordsCarryPortnum(uint8_t version) {
  return version == 4 || version == 5;
}

inline constexpr size_t kChallengeBlockSize = 16;  // `randomData`, `cData`, `cryptData`
inline constexpr size_t kLocalIDLengthSize = 4;    // uint32 `localIDLength`
inline constexpr size_t kCommandOptionSize = 4;    // uint32 `commandOption` and the server's mask

// Capability bits of `commandOption`; the agreed set is the AND of both masks.
inline constexpr uint32_t TUNNEL_OPTION_AUTO_INTR_XFER = 0x001;
inline constexpr uint32_t TUNNEL_OPTION_ISOC_OUT_V1 = 0x002;
inline constexpr uint32_t TUNNEL_OPTION_DEVICE_MASTER = 0x004;
inline constexpr uint32_t TUNNEL_OPTION_BIT4 = 0x010;
inline constexpr uint32_t TUNNEL_OPTION_RECV_TIMEOUT = 0x040;
inline constexpr uint32_t TUNNEL_OPTION_BIT7 = 0x080;
inline constexpr uint32_t TUNNEL_OPTION_ISOC_IN_PER_REQUEST = 0x100;
inline constexpr uint32_t TUNNEL_OPTION_STREAMS = 0x400;
// What the Windows client offers.
inline constexpr uint32_t kClientCommandOption = TUNNEL_OPTION_AUTO_INTR_XFER | TUNNEL_OPTION_ISOC_OUT_V1 |
                                                 TUNNEL_OPTION_DEVICE_MASTER | TUNNEL_OPTION_BIT4 |
                                                 TUNNEL_OPTION_RECV_TIMEOUT | TUNNEL_OPTION_BIT7 |
                                                 TUNNEL_OPTION_ISOC_IN_PER_REQUEST | TUNNEL_OPTION_STREAMS;
static_assert(kClientCommandOption == 0x5D7);

// ---------------------------------------------------------------------------------------------------
// Client to server: commands (first byte is the op)

inline constexpr uint8_t USB_OUT_KEEP_ALIVE = 0x00;
inline constexpr uint8_t USB_OUT_RELEASE_DEVICE_REQUEST = 5;
inline constexpr uint8_t USB_OUT_CLAIM_DEVICE_REQUEST = 6;
inline constexpr uint8_t USB_OUT_LOCK_DEVICE_REQUEST = 9;
inline constexpr uint8_t USB_OUT_UNLOCK_DEVICE_REQUEST = 10;
inline constexpr uint8_t USB_OUT_REQUEST_TO_USE = 11;
inline constexpr uint8_t USB_OUT_SET_DEVICE_MASTER_REQUEST = 12;  // sent by the kernel extension only
inline constexpr uint8_t USB_OUT_STREAM_OP = 14;

inline constexpr size_t kKeepAliveSize = 1;
inline constexpr size_t kReleaseDeviceRequestSize = 2;
inline constexpr size_t kClaimDeviceRequestSize = 3;
inline constexpr size_t kLockDeviceRequestSize = 7;  // also the unlock request
inline constexpr size_t kRequestToUseSize = 7;
inline constexpr size_t kDeviceBlockSize = 64;  // device block of a request to use several devices
inline constexpr size_t kRequestToUseWithDevicesSize = kRequestToUseSize + kDeviceBlockSize;  // 71
inline constexpr size_t kSetDeviceMasterRequestSize = 18;
inline constexpr size_t kStreamOpSize = 64;

// `cmd` of a request to use; only 11 carries the device block.
inline constexpr uint8_t kRequestToUseCmdRequest = 1;
inline constexpr uint8_t kRequestToUseCmdReject = 2;
inline constexpr uint8_t kRequestToUseCmdCancel = 3;
inline constexpr uint8_t kRequestToUseCmdSeveralDevices = 11;

// Action byte of `USB_OUT_STREAM_OP` and of its answer.
inline constexpr uint8_t kStreamOpOpen = 1;
inline constexpr uint8_t kStreamOpClose = 2;

// ---------------------------------------------------------------------------------------------------
// Transfer requests and completions: byte 0 is 0x80 | `devNO`, byte 1 is `funcEP`

inline constexpr uint8_t kTransferFlag = 0x80;
inline constexpr uint8_t kDevNOMask = 0x7F;
inline constexpr uint8_t kMaxDevNO = 127;
inline constexpr size_t kDeviceSlotCount = 128;

inline constexpr uint8_t kFuncEPDirectionIn = 0x80;
inline constexpr uint8_t kFuncEPFunctionMask = 0x70;
inline constexpr uint8_t kFuncEPEndpointMask = 0x0F;

// Endpoint 0.
inline constexpr uint8_t USB_OUT_CONTROL_IN_FUNC = 0x40;
inline constexpr uint8_t USB_OUT_CONTROL_OUT_FUNC = 0x50;
inline constexpr uint8_t USB_OUT_SET_CONFIG_FUNC = 0x30;
inline constexpr uint8_t USB_OUT_SET_INTERFACE_FUNC = 0x60;
inline constexpr uint8_t USB_OUT_PIPE_RESET_FUNC = 0x70;
// Endpoints 1 to 15.
inline constexpr uint8_t USB_OUT_BULK_IN_FUNC = 0x10;
inline constexpr uint8_t USB_OUT_BULK_OUT_FUNC = 0x20;
inline constexpr uint8_t USB_OUT_INTERRUPT_FUNC = 0x30;
inline constexpr uint8_t USB_OUT_CANCEL_URB_FUNC = 0x40;
inline constexpr uint8_t USB_OUT_ISOC_WRITE_FUNC = 0x50;
inline constexpr uint8_t USB_OUT_ISOC_READ_FUNC = 0x60;

inline constexpr size_t kSetupPacketSize = 8;
inline constexpr size_t kControlInSize = 12;
inline constexpr size_t kControlOutHeaderSize = 12;
inline constexpr size_t kSetConfigSize = 4;
inline constexpr size_t kSetInterfaceSize = 4;
inline constexpr size_t kPipeResetSize = 3;
inline constexpr size_t kBulkInSize = 6;
inline constexpr size_t kBulkInStreamSize = 16;
inline constexpr size_t kBulkOutHeaderSize = 6;
inline constexpr size_t kBulkOutStreamHeaderSize = 16;
inline constexpr size_t kInterruptHeaderSize = 4;
inline constexpr size_t kCancelUrbSize = 2;
inline constexpr size_t kCancelUrbStreamSize = 16;
inline constexpr size_t kIsocWriteHeaderSize = 14;
inline constexpr size_t kIsocWriteHeaderV1Size = 15;
inline constexpr uint8_t kIsocWriteV1Marker = 0x0A;
inline constexpr size_t kIsocReadSize = 14;

// Completion functions (server to client).
inline constexpr uint8_t USB_IN_BULK_IN_FUNC = 0x10;
inline constexpr uint8_t USB_IN_BULK_OUT_FUNC = 0x20;
inline constexpr uint8_t USB_IN_GET_CURRENT_FRAME_NUMBER = 0x30;
inline constexpr uint8_t USB_IN_ISOC_READ_FUNC = 0x40;

// Bit 31 of a bulk IN completion's length word: more parts of this transfer follow.
inline constexpr uint32_t kMorePartsFollowBit = 0x80000000u;

// ---------------------------------------------------------------------------------------------------
// Server to client: messages (first byte is the op)

inline constexpr uint8_t USB_IN_KEEP_ALIVE = 0;
inline constexpr uint8_t USB_IN_DEVICE_LIST = 1;
inline constexpr uint8_t USB_IN_NEW_DEVICE_ATTACHED = 2;
inline constexpr uint8_t USB_IN_DEVICE_REMOVED = 3;
inline constexpr uint8_t USB_IN_CONFIG_DESC = 4;
inline constexpr uint8_t USB_IN_HOST_CMD_SETUP_REQUEST_IN = 5;
inline constexpr uint8_t USB_IN_CLAIM_DEVICE_RESPONSE = 6;
inline constexpr uint8_t USB_IN_RELEASE_DEVICE_RESPONSE = 7;
inline constexpr uint8_t USB_IN_CLAIM_DEVICE_RESPONSE2 = 8;
inline constexpr uint8_t USB_IN_DEVICE_CLAIMED = 9;
inline constexpr uint8_t USB_IN_DEVICE_RELEASED = 10;
inline constexpr uint8_t USB_IN_DEVICE_FORCE_UNLINKED = 12;
inline constexpr uint8_t USB_IN_INTERFACE_CLAIMED = 15;
inline constexpr uint8_t USB_IN_INTERFACE_RELEASED = 16;
inline constexpr uint8_t USB_IN_LOCK_DEVICE_RESPONSE = 17;
inline constexpr uint8_t USB_IN_UNLOCK_DEVICE_RESPONSE = 18;
inline constexpr uint8_t USB_IN_LOCK_STATUS = 19;
inline constexpr uint8_t USB_IN_REQUEST_TO_USE_DEVICE = 20;
inline constexpr uint8_t USB_IN_SET_DEVICE_MASTER_RESPONSE = 21;
inline constexpr uint8_t USB_IN_DEVICE_MASTER_OWN_DEVICE_RESPONSE = 22;
inline constexpr uint8_t USB_IN_CURRENT_DEVICE_MASTER_RESPONSE = 23;
inline constexpr uint8_t USB_IN_SPECIAL_EVENT = 24;
inline constexpr uint8_t USB_IN_STREAM_OP = 25;

// Bytes after the op byte that every message of that op carries before any variable part (for op 2 the
// head of its `DeviceRecord`); nullopt for ops that are not defined: their length is unknown, so the
// stream cannot be skipped past them.
std::optional<size_t> serverMessageFixedSize(uint8_t op);

inline constexpr size_t kSpecialEventSize = 80;
inline constexpr size_t kMasterResponseUnusedSize = 16;         // ops 21, 22
inline constexpr size_t kCurrentMasterResponseUnusedSize = 19;  // op 23
inline constexpr size_t kStreamOpResponseUnusedSize = 59;       // op 25

// Limits of the fields the client keeps.
inline constexpr size_t kMaxOwnerLength = 64;
inline constexpr size_t kMaxStringLength = 128;  // manufacturer, product, serial
inline constexpr size_t kMaxInterfaceDataLength = 64;
inline constexpr size_t kMaxMasterIDLength = 64;
inline constexpr size_t kMaxRequesterNameLength = 64;
// A text length above this is refused instead of read off the stream and cut. The longest text a
// device can hold (a string descriptor of 126 UTF-16 units) stays far below it.
inline constexpr uint32_t kMaxTextWireLength = 4096;
// Largest data length accepted in one completion; the receiver reads at most this much for a request.
inline constexpr uint32_t kMaxTransferLength = 64u * 1024 * 1024;
// Isochronous limits: packets per request block, and bytes of one packet (SuperSpeed: 3 bursts of 16
// packets of 1024 bytes per service interval).
inline constexpr uint32_t kMaxIsocPacketCount = 1024;
inline constexpr uint32_t kMaxIsocPacketLength = 3 * 16 * 1024;

// `DeviceRecord` layout: fixed head, then the configuration, four length-prefixed texts and, with
// version 4 or 5, `portnum`.
inline constexpr size_t kDeviceDescriptorSize = 18;
inline constexpr size_t kDeviceRecordDevNOOffset = 0;
inline constexpr size_t kDeviceRecordCreateNowOffset = 1;
inline constexpr size_t kDeviceRecordDescriptorOffset = 2;
inline constexpr size_t kDeviceRecordConfigLengthOffset = 20;
inline constexpr size_t kDeviceRecordHeadSize = 22;  // up to the configuration bytes
inline constexpr size_t kTextLengthSize = 4;         // uint32 before owner, manufacturer, product, serial
inline constexpr size_t kPortnumSize = 4;
// A configuration shorter than its own 9-byte descriptor is no configuration: its bytes are read off
// the stream and dropped (0 says "no configuration" outright).
inline constexpr size_t kConfigDescriptorHeaderSize = 9;

// ---------------------------------------------------------------------------------------------------
// Little-endian access by offset

constexpr uint16_t loadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
constexpr void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------------------------------
// Results

enum class WireError : uint8_t {
  kOk = 0,
  kSourceFailed,      // the stream ended or failed before the message was complete
  kLengthOutOfRange,  // a length or count beyond what the protocol allows
  kValueOutOfRange,   // another field outside its range
  kUndefinedOp,       // an op or completion function the protocol does not define
  kBadArgument,       // an encoder was given a value its field cannot carry
  kNoSpace,           // the caller's message buffer cannot hold the message
};

struct WireStatus {
  WireError error = WireError::kOk;
  std::string detail;  // what was wrong, for the log; empty on success

  bool ok() const { return error == WireError::kOk; }
  explicit operator bool() const { return ok(); }
};

const char* wireErrorName(WireError error);

// ---------------------------------------------------------------------------------------------------
// Byte sources for the decoders

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly n bytes into dst; false when the stream ends or fails first.
  virtual bool readExact(uint8_t* dst, size_t n) = 0;
  // Reads n bytes and drops them.
  virtual bool skip(size_t n);
};

// Reads from a buffer that the caller keeps alive.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool readExact(uint8_t* dst, size_t n) override;
  bool skip(size_t n) override;
  size_t consumed() const { return offset_; }
  size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

// Reads through a "receive exactly n bytes" routine, such as the session's fillBuf.
class CallbackSource final : public ByteSource {
 public:
  using ReadExact = std::function<bool(uint8_t* dst, size_t n)>;
  explicit CallbackSource(ReadExact readExact) : readExact_(std::move(readExact)) {}
  bool readExact(uint8_t* dst, size_t n) override { return readExact_(dst, n); }

 private:
  ReadExact readExact_;
};

// ---------------------------------------------------------------------------------------------------
// Handshake pieces (client to server)

WireStatus encodeTunnelStartSig(std::vector<uint8_t>& out, uint8_t version);
WireStatus encodeLocalIDLength(std::vector<uint8_t>& out, uint32_t localIDLength);
WireStatus encodeCommandOption(std::vector<uint8_t>& out, uint32_t commandOption);
// The server's capability mask (4 bytes).
WireStatus decodeServerCommandOption(ByteSource& src, uint32_t& mask);

// ---------------------------------------------------------------------------------------------------
// Encoders of the client's messages. Each appends the whole message to out, or nothing on failure.

WireStatus encodeKeepAlive(std::vector<uint8_t>& out);
WireStatus encodeReleaseDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO);
WireStatus encodeClaimDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO);
WireStatus encodeLockDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO, uint32_t time, uint8_t type);
WireStatus encodeUnlockDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO, uint32_t time, uint8_t type);
// 7 bytes, or 71 with the device block. The block is required exactly when `cmd` is 11: the server
// reads a block after that `cmd` and after no other.
WireStatus encodeRequestToUse(std::vector<uint8_t>& out, uint8_t cmd, uint8_t devNO, uint32_t remoteIp,
                              std::span<const uint8_t> devices = {});
WireStatus encodeSetDeviceMasterRequest(std::vector<uint8_t>& out, uint8_t devNO, uint32_t time);

// A message built in memory the caller provides, so that the caller decides where message memory comes
// from and what its lack means. append gives n more zeroed bytes at the end, or null when they do not
// fit (null memory holds nothing); the command encoders below then refuse with kNoSpace and append
// nothing.
class MessageBuffer {
 public:
  MessageBuffer(uint8_t* bytes, size_t capacity)
      : bytes_(bytes), capacity_(bytes == nullptr ? 0 : capacity) {}
  uint8_t* append(size_t n);
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  uint8_t* bytes_;
  size_t capacity_;
  size_t size_ = 0;
};

// The largest command below: a request to use with its device block.
inline constexpr size_t kMaxCommandMessageSize = kRequestToUseWithDevicesSize;

WireStatus encodeReleaseDeviceRequest(MessageBuffer& out, uint8_t devNO);
WireStatus encodeClaimDeviceRequest(MessageBuffer& out, uint8_t devNO);
WireStatus encodeLockDeviceRequest(MessageBuffer& out, uint8_t devNO, uint32_t time, uint8_t type);
WireStatus encodeUnlockDeviceRequest(MessageBuffer& out, uint8_t devNO, uint32_t time, uint8_t type);
WireStatus encodeRequestToUse(MessageBuffer& out, uint8_t cmd, uint8_t devNO, uint32_t remoteIp,
                              std::span<const uint8_t> devices = {});

// A transfer-path request as it goes on the wire: its header built in place and its payload (OUT data)
// a view of the caller's buffer, so that building and sending it copies and allocates nothing. The
// encoders below that take one fill it; those that take a vector append header and payload to it.
struct RequestMessage {
  static constexpr size_t kMaxHeaderSize = 64;  // the stream op is the longest
  uint8_t header[kMaxHeaderSize] = {};
  size_t headerSize = 0;
  std::span<const uint8_t> payload;

  // n zero bytes as the header, written by offset.
  uint8_t* reserveHeader(size_t n) {
    headerSize = n;
    std::fill_n(header, n, uint8_t{0});
    return header;
  }
  // n more zero bytes after the header built so far (several requests in one send); null when they do
  // not fit.
  uint8_t* appendHeader(size_t n) {
    if (n > kMaxHeaderSize - headerSize) return nullptr;
    uint8_t* p = header + headerSize;
    std::fill_n(p, n, uint8_t{0});
    headerSize += n;
    return p;
  }
};

// action kStreamOpOpen or kStreamOpClose; streamCount 0 when closing.
WireStatus encodeStreamOp(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress, uint8_t streamCount,
                          uint8_t action);
WireStatus encodeStreamOp(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                          uint8_t streamCount, uint8_t action);

// Endpoint 0.
WireStatus encodeControlIn(RequestMessage& out, uint8_t devNO, std::span<const uint8_t> setup,
                           uint16_t transferLength);
WireStatus encodeControlOut(RequestMessage& out, uint8_t devNO, std::span<const uint8_t> setup,
                            std::span<const uint8_t> data);
WireStatus encodeSetConfig(RequestMessage& out, uint8_t devNO, uint8_t configurationValue);
WireStatus encodeSetInterface(RequestMessage& out, uint8_t devNO, uint8_t interfaceNumber,
                              uint8_t alternateSetting);
WireStatus encodePipeReset(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress);
WireStatus encodeControlIn(std::vector<uint8_t>& out, uint8_t devNO, std::span<const uint8_t> setup,
                           uint16_t transferLength);
WireStatus encodeControlOut(std::vector<uint8_t>& out, uint8_t devNO, std::span<const uint8_t> setup,
                            std::span<const uint8_t> data);
WireStatus encodeSetConfig(std::vector<uint8_t>& out, uint8_t devNO, uint8_t configurationValue);
WireStatus encodeSetInterface(std::vector<uint8_t>& out, uint8_t devNO, uint8_t interfaceNumber,
                              uint8_t alternateSetting);
WireStatus encodePipeReset(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress);

// Endpoints 1 to 15; endpointAddress carries the direction bit. A `streamID` selects the 16-byte
// stream form, which is used exactly when `TUNNEL_OPTION_STREAMS` is agreed (0 for an endpoint
// without streams).
WireStatus encodeBulkIn(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress, uint32_t transferLength,
                        std::optional<uint8_t> streamID = std::nullopt);
WireStatus encodeBulkOut(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                         std::span<const uint8_t> data, std::optional<uint8_t> streamID = std::nullopt);
WireStatus encodeInterruptIn(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                             uint16_t transferLength);
WireStatus encodeInterruptOut(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                              std::span<const uint8_t> data);
WireStatus encodeCancelUrb(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                           std::optional<uint8_t> streamID = std::nullopt);
WireStatus encodeBulkIn(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                        uint32_t transferLength, std::optional<uint8_t> streamID = std::nullopt);
WireStatus encodeBulkOut(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                         std::span<const uint8_t> data, std::optional<uint8_t> streamID = std::nullopt);
WireStatus encodeInterruptIn(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                             uint16_t transferLength);
WireStatus encodeInterruptOut(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                              std::span<const uint8_t> data);
WireStatus encodeCancelUrb(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                           std::optional<uint8_t> streamID = std::nullopt);

// The packets' offsets in an isochronous transfer buffer, read where they lie: a plain array, or one
// field of each entry of a packet table (`stride` bytes apart), so a request's own table needs no copy.
class PacketOffsets {
 public:
  // A view, as a span is.
  PacketOffsets(std::span<const uint32_t> offsets)  // NOLINT(google-explicit-constructor)
      : PacketOffsets(offsets.data(), offsets.size()) {}
  PacketOffsets(const std::vector<uint32_t>& offsets)  // NOLINT(google-explicit-constructor)
      : PacketOffsets(offsets.data(), offsets.size()) {}
  PacketOffsets(const uint32_t* first, size_t count, size_t stride = sizeof(uint32_t))
      : first_(reinterpret_cast<const uint8_t*>(first)), stride_(stride), count_(count) {}
  size_t size() const { return count_; }
  uint32_t operator[](size_t i) const {
    uint32_t value;
    std::memcpy(&value, first_ + i * stride_, sizeof value);
    return value;
  }

 private:
  const uint8_t* first_;
  size_t stride_;
  size_t count_;
};

// Packet size word of the isochronous requests: the transfer length for one packet, else the offset
// of the second packet.
uint32_t isocPacketSize(uint32_t transferLength, PacketOffsets packetOffsets);
// The body is, per packet, its uint32 length and its bytes. The offsets must start at 0, never
// decrease and stay within transfer; v1Header adds the byte 0x0A (`TUNNEL_OPTION_ISOC_OUT_V1`).
WireStatus encodeIsocWrite(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                           std::span<const uint8_t> transfer, PacketOffsets packetOffsets, bool v1Header);
// The same message built in place (an isochronous ring's free space): isocWriteSize checks the
// request as encodeIsocWrite does and gives the message's length; writeIsocWrite then writes exactly
// that many bytes across first and, when first is shorter, second.
WireStatus isocWriteSize(uint8_t devNO, uint8_t endpointAddress, std::span<const uint8_t> transfer,
                         PacketOffsets packetOffsets, bool v1Header, size_t* size);
void writeIsocWrite(std::span<uint8_t> first, std::span<uint8_t> second, uint8_t devNO,
                    uint8_t endpointAddress, std::span<const uint8_t> transfer, PacketOffsets packetOffsets,
                    bool v1Header);
WireStatus encodeIsocRead(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                          uint32_t transferLength, uint32_t packetCount, uint32_t packetSize);
// Appended after what the message holds, so that a stream's first two reads go out in one send.
WireStatus encodeIsocRead(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                          uint32_t transferLength, uint32_t packetCount, uint32_t packetSize);

// ---------------------------------------------------------------------------------------------------
// Decoded server messages

// A text read off the stream and cut to its buffer; wireLength is what the server announced.
template <size_t N>
struct BoundedText {
  uint32_t wireLength = 0;
  uint32_t length = 0;  // bytes kept: min(wireLength, N)
  std::array<uint8_t, N> bytes{};

  bool truncated() const { return wireLength > length; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
  std::span<const uint8_t> span() const { return {bytes.data(), length}; }
};

struct DeviceRecord {
  uint8_t devNO = 0;
  uint8_t createNow = 0;
  std::array<uint8_t, kDeviceDescriptorSize> deviceDescriptor{};
  // The first configuration with all its descriptors; empty or at least 9 bytes. Its wTotalLength is
  // the device's word: walk the descriptors within configuration.size().
  std::vector<uint8_t> configuration;
  BoundedText<kMaxOwnerLength> owner;
  BoundedText<kMaxStringLength> manufacturer;
  BoundedText<kMaxStringLength> product;
  BoundedText<kMaxStringLength> serial;
  bool hasPortnum = false;
  uint32_t portnum = 0;
};

struct NoPayload {};  // op 0

struct DeviceListHeader {  // op 1: `recordCount` records follow, each read with decodeDeviceRecord
  uint8_t recordCount = 0;
};

struct DeviceNumberMessage {  // ops 3, 7, 10, 12
  uint8_t devNO = 0;
};

struct ConfigDescHeader {  // op 4: `length` descriptor bytes follow (ServerMessage::payloadLength)
  uint8_t devNO = 0;
  uint8_t configIndex = 0;
  uint16_t length = 0;
};

struct HostCommandDataHeader {  // op 5: `length` data bytes follow (ServerMessage::payloadLength)
  uint8_t unused = 0;
  uint16_t length = 0;
};

struct DeviceResultMessage {  // ops 6, 8 (result 1 = claimed by this host), 17, 18 (status)
  uint8_t devNO = 0;
  uint8_t result = 0;
};

struct DeviceClaimed {  // op 9
  uint8_t devNO = 0;
  uint8_t deviceLockType = 0;
  uint8_t deviceLockCounter = 0;
  BoundedText<kMaxOwnerLength> owner;
};

struct InterfaceClaimed {  // op 15
  uint8_t devNO = 0;
  uint8_t interfaceIndex = 0;
  BoundedText<kMaxInterfaceDataLength> data;
};

struct InterfaceReleased {  // op 16
  uint8_t devNO = 0;
  uint8_t interfaceIndex = 0;
};

struct LockStatus {  // op 19
  uint8_t devNO = 0;
  uint8_t deviceLockType = 0;
  uint8_t deviceLockCounter = 0;
};

struct RequestToUseDevice {  // op 20
  uint8_t cmd = 0;
  uint8_t devNO = 0;
  uint32_t remoteIp = 0;  // as the server gave it
  BoundedText<kMaxRequesterNameLength> name;
  bool hasDevices = false;  // `cmd` 11
  std::array<uint8_t, kDeviceBlockSize> devices{};
};

struct SetDeviceMasterResponse {  // op 21
  uint8_t devNO = 0;
  int8_t result = 0;
};

struct DeviceMasterOwnDevice {  // op 22
  uint8_t devNO = 0;
};

struct CurrentDeviceMaster {  // op 23
  uint8_t devNO = 0;
  BoundedText<kMaxMasterIDLength> masterID;
};

struct SpecialEvent {  // op 24
  std::array<uint8_t, kSpecialEventSize> bytes{};
};

struct StreamOpResponse {  // op 25
  uint8_t devNO = 0;
  uint8_t endpointAddress = 0;
  uint8_t streamCount = 0;
  uint8_t action = 0;  // kStreamOpOpen or kStreamOpClose
};

struct ServerMessage {
  uint8_t op = 0;
  // Bytes of this message still on the stream after decoding (ops 4 and 5); the caller reads them.
  uint32_t payloadLength = 0;
  std::variant<NoPayload, DeviceListHeader, DeviceRecord, DeviceNumberMessage, ConfigDescHeader,
               HostCommandDataHeader, DeviceResultMessage, DeviceClaimed, InterfaceClaimed, InterfaceReleased,
               LockStatus, RequestToUseDevice, SetDeviceMasterResponse, DeviceMasterOwnDevice,
               CurrentDeviceMaster, SpecialEvent, StreamOpResponse>
      body;
};

// Decodes the message of op (below 0x80, already read) up to its variable payload: op 1 stops after the
// count, ops 4 and 5 after their fixed part (payloadLength says what follows); every other message is
// read whole. recordsCarryPortnum: the handshake ran with version 4 or 5.
WireStatus decodeServerMessage(uint8_t op, ByteSource& src, bool recordsCarryPortnum, ServerMessage& out);

// One `DeviceRecord` (ops 1 and 2).
WireStatus decodeDeviceRecord(ByteSource& src, bool recordsCarryPortnum, DeviceRecord& out);

// ---------------------------------------------------------------------------------------------------
// Transfer completions

struct CompletionHeader {
  uint8_t devNO = 0;
  uint8_t funcEP = 0;
  uint8_t streamID = 0;  // 0 unless `TUNNEL_OPTION_STREAMS` is agreed

  uint8_t function() const { return funcEP & kFuncEPFunctionMask; }
  uint8_t endpointNumber() const { return funcEP & kFuncEPEndpointMask; }
  bool isIn() const { return (funcEP & kFuncEPDirectionIn) != 0; }
  uint8_t endpointAddress() const { return funcEP & (kFuncEPDirectionIn | kFuncEPEndpointMask); }
};

// firstByte is 0x80 | `devNO`, already read; reads `funcEP` and, with streams, `streamID` and the four
// reserved bytes.
WireStatus decodeCompletionHeader(uint8_t firstByte, ByteSource& src, bool streams, CompletionHeader& out);

enum class CompletionKind : uint8_t {
  kData,         // 0x10: status, length, then the data
  kTransferred,  // 0x20: status, bytes transferred
  kFrameNumber,  // 0x30: status, frame number
  kIsocRead,     // 0x40 on an endpoint other than 0: status, packet count, reserved, error count
  kUndefined,    // anything else: its length is unknown
};
CompletionKind completionKind(const CompletionHeader& header);

struct CompletionBody {
  CompletionKind kind = CompletionKind::kUndefined;
  int16_t status = 0;
  uint32_t dataLength = 0;       // kData: data bytes that follow on the stream
  bool morePartsFollow = false;  // kData on a bulk IN endpoint other than 0: bit 31 of the length word
  uint32_t transferred = 0;      // kTransferred: as the server says; clamp it to the request's length
  uint32_t frameNumber = 0;      // kFrameNumber
  uint32_t packetCount = 0;      // kIsocRead: packet headers and data that follow
  uint32_t reserved = 0;         // kIsocRead
  uint32_t errorCount = 0;       // kIsocRead
};

// Reads the fixed part of the completion after its header. bulkEndpoint: the endpoint's transfer
// type is bulk, which together with function 0x10, IN and an endpoint other than 0 makes bit 31 of the
// length word the "more parts follow" flag.
WireStatus decodeCompletionBody(const CompletionHeader& header, ByteSource& src, bool bulkEndpoint,
                                CompletionBody& out);

struct IsocPacketHeader {
  uint32_t length = 0;  // data bytes that follow
  int16_t status = 0;
};
// One of the packetCount packet headers of an isochronous IN completion.
WireStatus decodeIsocPacketHeader(ByteSource& src, IsocPacketHeader& out);

}  // namespace wire
