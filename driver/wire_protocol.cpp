/*
 * Turns requests into the byte messages sent to the server and parses what the server sends back,
 * with multi-byte numbers in little-endian order. Encoders check their arguments before they touch
 * the output, so a refused request leaves a vector as it was. Decoders take a message whose first
 * byte the caller has already read: decodeServerMessage for plain ops, or decodeCompletionHeader
 * and then decodeCompletionBody when kTransferFlag is set. They read the fields in wire order and
 * leave bulk payloads to the caller, who must read them before the next message. After an error
 * the stream may stand in the middle of a message.
 */
#include "driver/wire_protocol.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace wire {
namespace {

// The attribute makes the compiler check the arguments against the format string. Text beyond 159
// characters is cut, because vsnprintf keeps the last byte for the terminator.
__attribute__((format(printf, 2, 3))) WireStatus fail(WireError error, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return WireStatus{error, text};
}

// Appends n zero bytes and returns where they start, so fields are written by offset.
uint8_t* append(std::vector<uint8_t>& out, size_t n) {
  // The offset is taken before the resize and the pointer after it, because growing can move the
  // storage. For the same reason the returned pointer holds only until the vector grows again.
  const size_t at = out.size();
  out.resize(at + n, 0);
  return out.data() + at;
}

// Unlike the vector overload this one can return null, when the caller's buffer is full. The
// command templates test for it whichever output they were given.
uint8_t* append(MessageBuffer& out, size_t n) {
  return out.append(n);
}

WireStatus noSpace(size_t n) {
  return fail(WireError::kNoSpace, "no room for a message of %zu bytes", n);
}

void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The whole of a request message built in place, appended to out when it was built.
WireStatus appendRequest(std::vector<uint8_t>& out, WireStatus status, const RequestMessage& message) {
  // The encoder call is itself an argument of this function, so it has already filled message,
  // bound here by reference, when this line runs. On failure out stays unchanged.
  if (!status) return status;
  out.insert(out.end(), message.header, message.header + message.headerSize);
  appendBytes(out, message.payload);
  return status;
}

// Needed before transferByte, which ORs the number into the same byte as kTransferFlag without
// masking it.
WireStatus checkDevNO(uint8_t devNO) {
  if (devNO > kMaxDevNO) return fail(WireError::kBadArgument, "devNO %u above %u", devNO, kMaxDevNO);
  return {};
}

// kAny is for cancelling, which applies to endpoints of both directions.
enum class Direction { kAny, kIn, kOut };

// Transfer requests other than endpoint 0's: endpoint 1 to 15, no function bits, and the direction the
// function implies.
WireStatus checkEndpoint(uint8_t endpointAddress, Direction direction) {
  // In USB notation 0x81 is endpoint 1 IN: it passes for kIn and kAny and is refused for kOut.
  // 0x80 is refused for every direction, since its endpoint number is 0.
  const uint8_t number = endpointAddress & kFuncEPEndpointMask;
  // Callers OR the address into the byte that also holds the function code, so a stray function
  // bit would turn the request into a different one.
  if (number == 0 || (endpointAddress & kFuncEPFunctionMask) != 0)
    return fail(WireError::kBadArgument, "endpoint address 0x%02X is not endpoint 1 to 15", endpointAddress);
  const bool in = (endpointAddress & kFuncEPDirectionIn) != 0;
  if ((direction == Direction::kIn && !in) || (direction == Direction::kOut && in))
    return fail(WireError::kBadArgument, "endpoint address 0x%02X has the wrong direction", endpointAddress);
  return {};
}

WireStatus checkDeviceAndEndpoint(uint8_t devNO, uint8_t endpointAddress, Direction direction) {
  if (auto s = checkDevNO(devNO); !s) return s;
  return checkEndpoint(endpointAddress, direction);
}

// The flag in the first byte tells a transfer from a plain command. Incoming messages are split by
// the same flag.
uint8_t transferByte(uint8_t devNO) {
  return static_cast<uint8_t>(kTransferFlag | devNO);
}

// `what` names the part being read, so the error tells where the stream broke off. A size of 0 is
// valid and occurs for messages without a fixed part.
WireStatus read(ByteSource& src, uint8_t* dst, size_t n, const char* what) {
  if (!src.readExact(dst, n)) return fail(WireError::kSourceFailed, "stream ended in %s", what);
  return {};
}

// Keeps at most N bytes of a text and reads the rest off the stream, so the next message stays aligned.
template <size_t N>
WireStatus readText(ByteSource& src, uint32_t wireLength, BoundedText<N>& text, const char* what) {
  // Cleared first, so a failed read leaves no text of an earlier message behind.
  text = {};
  // Refused before any of the text is read, so the stream is then left at the start of the text
  // and not at the next message.
  if (wireLength > kMaxTextWireLength)
    return fail(WireError::kLengthOutOfRange, "%s length %u above %u", what, wireLength, kMaxTextWireLength);
  // wireLength keeps what the sender announced, length what is stored. With N = 64 and an accepted
  // wire length of 100, 64 bytes are stored and 36 skipped; comparing the two numbers shows that
  // the text was cut.
  text.wireLength = wireLength;
  text.length = static_cast<uint32_t>(std::min<size_t>(wireLength, N));
  if (auto s = read(src, text.bytes.data(), text.length, what); !s) return s;
  if (!src.skip(wireLength - text.length)) return fail(WireError::kSourceFailed, "stream ended in %s", what);
  return {};
}

// For texts whose length word stands directly before them, as in device records. Messages that
// carry the length inside their fixed part call readText themselves.
template <size_t N>
WireStatus readLengthAndText(ByteSource& src, BoundedText<N>& text, const char* what) {
  uint8_t length[kTextLengthSize];
  if (auto s = read(src, length, sizeof length, what); !s) return s;
  return readText(src, loadLe32(length), text, what);
}

}  // namespace

// Without a default label the compiler can warn about an enumerator that has no name here. The
// final return covers values outside the enumeration.
const char* wireErrorName(WireError error) {
  switch (error) {
    case WireError::kOk:
      return "ok";
    case WireError::kSourceFailed:
      return "stream ended";
    case WireError::kLengthOutOfRange:
      return "length out of range";
    case WireError::kValueOutOfRange:
      return "value out of range";
    case WireError::kUndefinedOp:
      return "undefined op";
    case WireError::kBadArgument:
      return "bad argument";
    case WireError::kNoSpace:
      return "no space";
  }
  return "unknown";
}

// Counts the bytes after the op byte that are present in every message of that op, without the
// texts or payloads behind them. 0 means a defined op with nothing more to read, while nullopt
// means an undefined op. The sizes must agree with the offsets decodeServerMessage uses and must
// fit its local buffer.
std::optional<size_t> serverMessageFixedSize(uint8_t op) {
  switch (op) {
    case USB_IN_KEEP_ALIVE:
      return 0;
    case USB_IN_DEVICE_LIST:
      return 1;
    case USB_IN_NEW_DEVICE_ATTACHED:
      // Only the record's head; the configuration and texts follow with lengths of their own.
      // decodeServerMessage merely learns from this that the op is defined, and leaves all reading
      // to decodeDeviceRecord.
      return kDeviceRecordHeadSize;
    case USB_IN_DEVICE_REMOVED:
    case USB_IN_RELEASE_DEVICE_RESPONSE:
    case USB_IN_DEVICE_RELEASED:
    case USB_IN_DEVICE_FORCE_UNLINKED:
      return 1;
    case USB_IN_CONFIG_DESC:
      // Two single bytes and a 16-bit payload length.
      return 4;
    case USB_IN_HOST_CMD_SETUP_REQUEST_IN:
      return 3;
    case USB_IN_CLAIM_DEVICE_RESPONSE:
    case USB_IN_CLAIM_DEVICE_RESPONSE2:
    case USB_IN_INTERFACE_RELEASED:
    case USB_IN_LOCK_DEVICE_RESPONSE:
    case USB_IN_UNLOCK_DEVICE_RESPONSE:
      return 2;
    case USB_IN_DEVICE_CLAIMED:
      // One byte of devNO, four of owner length, then lock type and lock counter. The owner text
      // comes after all seven.
      return 7;
    case USB_IN_INTERFACE_CLAIMED:
      // Two single bytes and the 32-bit length of the data that follows.
      return 6;
    case USB_IN_LOCK_STATUS:
      return 3;
    case USB_IN_REQUEST_TO_USE_DEVICE:
      // Command, devNO, a 4-byte address and a 4-byte name length: 1 + 1 + 4 + 4.
      return 10;
    case USB_IN_SET_DEVICE_MASTER_RESPONSE:
      return 2 + kMasterResponseUnusedSize;
    case USB_IN_DEVICE_MASTER_OWN_DEVICE_RESPONSE:
      return 1 + kMasterResponseUnusedSize;
    case USB_IN_CURRENT_DEVICE_MASTER_RESPONSE:
      // The unused bytes lie between the one-byte text length and the text, so they must be
      // counted here for the text to be read from the right place.
      return 2 + kCurrentMasterResponseUnusedSize;
    case USB_IN_SPECIAL_EVENT:
      return kSpecialEventSize;
    case USB_IN_STREAM_OP:
      return 4 + kStreamOpResponseUnusedSize;
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------------
// Byte sources

bool ByteSource::skip(size_t n) {
  // Fallback for sources that can only read: the bytes are fetched in pieces and dropped. Skipping
  // 1300 takes reads of 512, 512 and 276. If a later piece fails, the earlier ones are already
  // gone from the stream; skipping 0 succeeds without a read.
  uint8_t scratch[512];
  while (n > 0) {
    const size_t chunk = std::min(n, sizeof scratch);
    if (!readExact(scratch, chunk)) return false;
    n -= chunk;
  }
  return true;
}

bool BufferSource::readExact(uint8_t* dst, size_t n) {
  // All or nothing: a request for more than is left fails without moving the offset. Comparing
  // with remaining() also avoids a sum of offset and n that could overflow.
  if (n > remaining()) return false;
  // An empty read may come with null pointers, which memcpy does not allow even for a size of 0.
  if (n > 0) std::memcpy(dst, bytes_.data() + offset_, n);
  offset_ += n;
  return true;
}

// Replaces the reading fallback of the base class, as a buffer can simply move its offset. A skip
// that is too long changes nothing.
bool BufferSource::skip(size_t n) {
  if (n > remaining()) return false;
  offset_ += n;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Handshake

WireStatus encodeTunnelStartSig(std::vector<uint8_t>& out, uint8_t version) {
  uint8_t* p = append(out, kTunnelStartSigSize);
  p[0] = kTunnelStartSigByte;
  p[1] = version;
  return {};
}

// Writes the length alone; the bytes of the ID are not part of this message piece.
WireStatus encodeLocalIDLength(std::vector<uint8_t>& out, uint32_t localIDLength) {
  storeLe32(append(out, kLocalIDLengthSize), localIDLength);
  return {};
}

WireStatus encodeCommandOption(std::vector<uint8_t>& out, uint32_t commandOption) {
  storeLe32(append(out, kCommandOptionSize), commandOption);
  return {};
}

// mask is assigned only after all its bytes have arrived, so on failure it keeps the caller's
// value.
WireStatus decodeServerCommandOption(ByteSource& src, uint32_t& mask) {
  uint8_t bytes[kCommandOptionSize];
  if (auto s = read(src, bytes, sizeof bytes, "server capability mask"); !s) return s;
  mask = loadLe32(bytes);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Commands

WireStatus encodeKeepAlive(std::vector<uint8_t>& out) {
  append(out, kKeepAliveSize)[0] = USB_OUT_KEEP_ALIVE;
  return {};
}

namespace {

// The command encoders, for a growing vector and for a caller's buffer alike.
template <typename Out>
WireStatus releaseRequest(Out& out, uint8_t devNO) {
  if (auto s = checkDevNO(devNO); !s) return s;
  uint8_t* p = append(out, kReleaseDeviceRequestSize);
  if (p == nullptr) return noSpace(kReleaseDeviceRequestSize);
  p[0] = USB_OUT_RELEASE_DEVICE_REQUEST;
  p[1] = devNO;
  return {};
}

template <typename Out>
WireStatus claimRequest(Out& out, uint8_t devNO) {
  if (auto s = checkDevNO(devNO); !s) return s;
  uint8_t* p = append(out, kClaimDeviceRequestSize);
  if (p == nullptr) return noSpace(kClaimDeviceRequestSize);
  p[0] = USB_OUT_CLAIM_DEVICE_REQUEST;
  p[1] = devNO;
  p[2] = 6;
  return {};
}

// Lock and unlock share one layout and differ only in the op the caller passes: op, devNO, time in
// bytes 2 to 5, type in byte 6.
template <typename Out>
WireStatus lockMessage(Out& out, uint8_t op, uint8_t devNO, uint32_t time, uint8_t type) {
  if (auto s = checkDevNO(devNO); !s) return s;
  uint8_t* p = append(out, kLockDeviceRequestSize);
  if (p == nullptr) return noSpace(kLockDeviceRequestSize);
  p[0] = op;
  p[1] = devNO;
  // Lowest byte first: a time of 300, which is 0x12C, becomes 2C 01 00 00.
  storeLe32(p + 2, time);
  p[6] = type;
  return {};
}

template <typename Out>
WireStatus requestToUse(Out& out, uint8_t cmd, uint8_t devNO, uint32_t remoteIp,
                        std::span<const uint8_t> devices) {
  if (auto s = checkDevNO(devNO); !s) return s;
  // The block goes out whole or not at all. It has no length field, so any other size would shift
  // everything the receiver reads after it.
  if (!devices.empty() && devices.size() != kDeviceBlockSize)
    return fail(WireError::kBadArgument, "device block of %zu bytes, not %zu", devices.size(),
                kDeviceBlockSize);
  // The command value alone tells the receiver whether a block follows; decodeServerMessage
  // applies the same rule to incoming requests. Both mismatches are therefore refused: a missing
  // block as well as an unexpected one.
  const bool wantsBlock = cmd == kRequestToUseCmdSeveralDevices;
  if (wantsBlock != !devices.empty())
    return fail(WireError::kBadArgument, "request to use cmd %u %s a device block", cmd,
                wantsBlock ? "needs" : "takes no");
  // The fixed part and the block are reserved in one step, so a buffer that lacks room for both
  // receives neither.
  const size_t size = kRequestToUseSize + devices.size();
  uint8_t* p = append(out, size);
  if (p == nullptr) return noSpace(size);
  p[0] = USB_OUT_REQUEST_TO_USE;
  p[1] = cmd;
  p[2] = devNO;
  storeLe32(p + 3, remoteIp);
  if (!devices.empty()) std::memcpy(p + kRequestToUseSize, devices.data(), devices.size());
  return {};
}

}  // namespace

uint8_t* MessageBuffer::append(size_t n) {
  // Written as a subtraction because size_ + n could wrap, while size_ stays within capacity_ as
  // long as this test guards it. With capacity 16 and 10 bytes used, 6 more fit exactly and 7
  // return null with the buffer unchanged.
  if (n > capacity_ - size_) return nullptr;
  uint8_t* at = bytes_ + size_;
  // Matches the zero fill of the vector form, so a byte no encoder sets has the same value in
  // both.
  std::memset(at, 0, n);
  size_ += n;
  return at;
}

// The overloads of each command share one template and so produce the same bytes. Only the
// MessageBuffer form can fail with kNoSpace.
WireStatus encodeReleaseDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO) {
  return releaseRequest(out, devNO);
}
WireStatus encodeReleaseDeviceRequest(MessageBuffer& out, uint8_t devNO) {
  return releaseRequest(out, devNO);
}

WireStatus encodeClaimDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO) {
  return claimRequest(out, devNO);
}
WireStatus encodeClaimDeviceRequest(MessageBuffer& out, uint8_t devNO) {
  return claimRequest(out, devNO);
}

WireStatus encodeLockDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO, uint32_t time, uint8_t type) {
  return lockMessage(out, USB_OUT_LOCK_DEVICE_REQUEST, devNO, time, type);
}
WireStatus encodeLockDeviceRequest(MessageBuffer& out, uint8_t devNO, uint32_t time, uint8_t type) {
  return lockMessage(out, USB_OUT_LOCK_DEVICE_REQUEST, devNO, time, type);
}

WireStatus encodeUnlockDeviceRequest(std::vector<uint8_t>& out, uint8_t devNO, uint32_t time, uint8_t type) {
  return lockMessage(out, USB_OUT_UNLOCK_DEVICE_REQUEST, devNO, time, type);
}
WireStatus encodeUnlockDeviceRequest(MessageBuffer& out, uint8_t devNO, uint32_t time, uint8_t type) {
  return lockMessage(out, USB_OUT_UNLOCK_DEVICE_REQUEST, devNO, time, type);
}

WireStatus encodeRequestToUse(std::vector<uint8_t>& out, uint8_t cmd, uint8_t devNO, uint32_t remoteIp,
                              std::span<const uint8_t> devices) {
  return requestToUse(out, cmd, devNO, remoteIp, devices);
}
WireStatus encodeRequestToUse(MessageBuffer& out, uint8_t cmd, uint8_t devNO, uint32_t remoteIp,
                              std::span<const uint8_t> devices) {
  return requestToUse(out, cmd, devNO, remoteIp, devices);
}

WireStatus encodeSetDeviceMasterRequest(std::vector<uint8_t>& out, uint8_t devNO, uint32_t time) {
  if (auto s = checkDevNO(devNO); !s) return s;
  // No null test is needed: this command is written to a vector only, which grows to fit.
  uint8_t* p = append(out, kSetDeviceMasterRequestSize);
  p[0] = USB_OUT_SET_DEVICE_MASTER_REQUEST;
  p[1] = devNO;
  storeLe32(p + 2, time);
  return {};
}

// Although it is built in a RequestMessage like the transfers, this is a plain command: byte 0 is
// the op without kTransferFlag and devNO has a byte of its own. Only devNO and action are checked;
// the endpoint address and stream count are sent as given.
WireStatus encodeStreamOp(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress, uint8_t streamCount,
                          uint8_t action) {
  if (auto s = checkDevNO(devNO); !s) return s;
  if (action != kStreamOpOpen && action != kStreamOpClose)
    return fail(WireError::kBadArgument, "stream op action %u is neither open nor close", action);
  uint8_t* p = out.reserveHeader(kStreamOpSize);
  p[0] = USB_OUT_STREAM_OP;
  p[1] = devNO;
  p[2] = endpointAddress;
  p[3] = streamCount;
  p[4] = action;
  return {};
}

WireStatus encodeStreamOp(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                          uint8_t streamCount, uint8_t action) {
  // The pattern of the vector overloads for most transfers too: build the message in a local
  // object, then append its header and payload, or nothing if the encoder refused.
  RequestMessage message;
  return appendRequest(out, encodeStreamOp(message, devNO, endpointAddress, streamCount, action), message);
}

// ---------------------------------------------------------------------------------------------------
// Endpoint 0

WireStatus encodeControlIn(RequestMessage& out, uint8_t devNO, std::span<const uint8_t> setup,
                           uint16_t transferLength) {
  if (auto s = checkDevNO(devNO); !s) return s;
  // The fields after the setup packet have fixed offsets, so a packet of any other size cannot be
  // sent.
  if (setup.size() != kSetupPacketSize)
    return fail(WireError::kBadArgument, "setup packet of %zu bytes", setup.size());
  uint8_t* p = out.reserveHeader(kControlInSize);
  p[0] = transferByte(devNO);
  // No endpoint address is passed for endpoint 0, so the direction bit is set by hand here; the
  // endpoint encoders get it from the address.
  p[1] = kFuncEPDirectionIn | USB_OUT_CONTROL_IN_FUNC;
  std::memcpy(p + 2, setup.data(), kSetupPacketSize);
  // The setup packet fills bytes 2 to 9, which puts the length at 10. It is sent as given, beside
  // the length inside the setup packet itself, and the two are not compared.
  storeLe16(p + 10, transferLength);
  return {};
}

WireStatus encodeControlIn(std::vector<uint8_t>& out, uint8_t devNO, std::span<const uint8_t> setup,
                           uint16_t transferLength) {
  RequestMessage message;
  return appendRequest(out, encodeControlIn(message, devNO, setup, transferLength), message);
}

WireStatus encodeControlOut(RequestMessage& out, uint8_t devNO, std::span<const uint8_t> setup,
                            std::span<const uint8_t> data) {
  if (auto s = checkDevNO(devNO); !s) return s;
  if (setup.size() != kSetupPacketSize)
    return fail(WireError::kBadArgument, "setup packet of %zu bytes", setup.size());
  // The length field has 16 bits. Without this test 65536 bytes would be announced as 0, and the
  // receiver would take the data for further messages.
  if (data.size() > std::numeric_limits<uint16_t>::max())
    return fail(WireError::kBadArgument, "control OUT data of %zu bytes", data.size());
  uint8_t* p = out.reserveHeader(kControlOutHeaderSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_CONTROL_OUT_FUNC;
  std::memcpy(p + 2, setup.data(), kSetupPacketSize);
  storeLe16(p + 10, static_cast<uint16_t>(data.size()));
  // The data is not copied behind the header; the message refers to the caller's bytes, which must
  // stay valid until it has been sent or appended.
  out.payload = data;
  return {};
}

WireStatus encodeControlOut(std::vector<uint8_t>& out, uint8_t devNO, std::span<const uint8_t> setup,
                            std::span<const uint8_t> data) {
  RequestMessage message;
  return appendRequest(out, encodeControlOut(message, devNO, setup, data), message);
}

WireStatus encodeSetConfig(RequestMessage& out, uint8_t devNO, uint8_t configurationValue) {
  if (auto s = checkDevNO(devNO); !s) return s;
  // The second byte holds only the function code, with the endpoint bits left at 0, because this
  // request goes to endpoint 0. The value to select follows in a byte of its own.
  uint8_t* p = out.reserveHeader(kSetConfigSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_SET_CONFIG_FUNC;
  p[2] = configurationValue;
  return {};
}

WireStatus encodeSetConfig(std::vector<uint8_t>& out, uint8_t devNO, uint8_t configurationValue) {
  RequestMessage message;
  return appendRequest(out, encodeSetConfig(message, devNO, configurationValue), message);
}

WireStatus encodeSetInterface(RequestMessage& out, uint8_t devNO, uint8_t interfaceNumber,
                              uint8_t alternateSetting) {
  if (auto s = checkDevNO(devNO); !s) return s;
  uint8_t* p = out.reserveHeader(kSetInterfaceSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_SET_INTERFACE_FUNC;
  p[2] = interfaceNumber;
  p[3] = alternateSetting;
  return {};
}

WireStatus encodeSetInterface(std::vector<uint8_t>& out, uint8_t devNO, uint8_t interfaceNumber,
                              uint8_t alternateSetting) {
  RequestMessage message;
  return appendRequest(out, encodeSetInterface(message, devNO, interfaceNumber, alternateSetting), message);
}

WireStatus encodePipeReset(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress) {
  if (auto s = checkDevNO(devNO); !s) return s;
  uint8_t* p = out.reserveHeader(kPipeResetSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_PIPE_RESET_FUNC;
  // The address travels as a separate byte and is not merged with the function code, so it is not
  // passed through checkEndpoint and endpoint 0 is accepted too.
  p[2] = endpointAddress;
  return {};
}

WireStatus encodePipeReset(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress) {
  RequestMessage message;
  return appendRequest(out, encodePipeReset(message, devNO, endpointAddress), message);
}

// ---------------------------------------------------------------------------------------------------
// Endpoints 1 to 15

WireStatus encodeBulkIn(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress, uint32_t transferLength,
                        std::optional<uint8_t> streamID) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kIn); !s) return s;
  // No stream and stream 0 are different messages: a present ID selects the stream header and is
  // sent even when it is 0.
  uint8_t* p = out.reserveHeader(streamID ? kBulkInStreamSize : kBulkInSize);
  p[0] = transferByte(devNO);
  // The function code and the endpoint address share this byte. The address brings its own
  // direction bit, which the check above has confirmed to be IN.
  p[1] = USB_OUT_BULK_IN_FUNC | endpointAddress;
  storeLe32(p + 2, transferLength);
  if (streamID) p[6] = *streamID;
  return {};
}

WireStatus encodeBulkIn(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                        uint32_t transferLength, std::optional<uint8_t> streamID) {
  RequestMessage message;
  return appendRequest(out, encodeBulkIn(message, devNO, endpointAddress, transferLength, streamID), message);
}

WireStatus encodeBulkOut(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                         std::span<const uint8_t> data, std::optional<uint8_t> streamID) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kOut); !s) return s;
  // The length field here has 32 bits, so the limit is far above that of control and interrupt
  // data.
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return fail(WireError::kBadArgument, "bulk OUT data of %zu bytes", data.size());
  uint8_t* p = out.reserveHeader(streamID ? kBulkOutStreamHeaderSize : kBulkOutHeaderSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_BULK_OUT_FUNC | endpointAddress;
  storeLe32(p + 2, static_cast<uint32_t>(data.size()));
  if (streamID) p[6] = *streamID;
  out.payload = data;
  return {};
}

WireStatus encodeBulkOut(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                         std::span<const uint8_t> data, std::optional<uint8_t> streamID) {
  RequestMessage message;
  return appendRequest(out, encodeBulkOut(message, devNO, endpointAddress, data, streamID), message);
}

WireStatus encodeInterruptIn(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                             uint16_t transferLength) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kIn); !s) return s;
  uint8_t* p = out.reserveHeader(kInterruptHeaderSize);
  p[0] = transferByte(devNO);
  // IN and OUT use the same function code; only the direction bit in the endpoint address
  // separates them. The 16-bit word is the wanted length for IN and the length of the data that
  // follows for OUT.
  p[1] = USB_OUT_INTERRUPT_FUNC | endpointAddress;
  storeLe16(p + 2, transferLength);
  return {};
}

WireStatus encodeInterruptIn(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                             uint16_t transferLength) {
  RequestMessage message;
  return appendRequest(out, encodeInterruptIn(message, devNO, endpointAddress, transferLength), message);
}

WireStatus encodeInterruptOut(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                              std::span<const uint8_t> data) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kOut); !s) return s;
  // A longer buffer would lose the upper bits of its length in the 16-bit field.
  if (data.size() > std::numeric_limits<uint16_t>::max())
    return fail(WireError::kBadArgument, "interrupt OUT data of %zu bytes", data.size());
  uint8_t* p = out.reserveHeader(kInterruptHeaderSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_INTERRUPT_FUNC | endpointAddress;
  storeLe16(p + 2, static_cast<uint16_t>(data.size()));
  out.payload = data;
  return {};
}

WireStatus encodeInterruptOut(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                              std::span<const uint8_t> data) {
  RequestMessage message;
  return appendRequest(out, encodeInterruptOut(message, devNO, endpointAddress, data), message);
}

WireStatus encodeCancelUrb(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                           std::optional<uint8_t> streamID) {
  // The message names a device, an endpoint and perhaps a stream, but no single transfer, so it
  // cannot pick one out of several waiting on the same endpoint.
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kAny); !s) return s;
  uint8_t* p = out.reserveHeader(streamID ? kCancelUrbStreamSize : kCancelUrbSize);
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_CANCEL_URB_FUNC | endpointAddress;
  if (streamID) p[2] = *streamID;
  return {};
}

WireStatus encodeCancelUrb(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                           std::optional<uint8_t> streamID) {
  RequestMessage message;
  return appendRequest(out, encodeCancelUrb(message, devNO, endpointAddress, streamID), message);
}

uint32_t isocPacketSize(uint32_t transferLength, PacketOffsets packetOffsets) {
  // The distance between the first two offsets stands for the packet size, which relies on the
  // first offset being 0. Offsets 0, 192 and 384 give 192; a single packet takes the whole
  // transfer length.
  return packetOffsets.size() <= 1 ? transferLength : packetOffsets[1];
}

WireStatus isocWriteSize(uint8_t devNO, uint8_t endpointAddress, std::span<const uint8_t> transfer,
                         PacketOffsets packetOffsets, bool v1Header, size_t* size) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kOut); !s) return s;
  const size_t count = packetOffsets.size();
  if (count == 0) return fail(WireError::kBadArgument, "isochronous write without packets");
  // The body length word counts every transfer byte, so the packets must tile the transfer from 0.
  if (packetOffsets[0] != 0)
    return fail(WireError::kBadArgument, "first isochronous packet at offset %u", packetOffsets[0]);
  // Offsets may repeat, which makes an empty packet, but may not go back or pass the end.
  // writeIsocWrite subtracts neighbouring offsets without a test of its own, so a falling offset
  // would give it a huge length.
  for (size_t i = 1; i < count; ++i) {
    if (packetOffsets[i] < packetOffsets[i - 1] || packetOffsets[i] > transfer.size())
      return fail(WireError::kBadArgument, "isochronous packet %zu at offset %u", i, packetOffsets[i]);
  }
  // Each packet adds a 4-byte length in front of its data. The sum is made in 64 bits so that it
  // cannot wrap before it is compared with the 32-bit limit of the length field.
  const uint64_t body = static_cast<uint64_t>(transfer.size()) + 4ull * count;
  if (body > std::numeric_limits<uint32_t>::max())
    return fail(WireError::kBadArgument, "isochronous write body of %llu bytes",
                static_cast<unsigned long long>(body));
  *size = (v1Header ? kIsocWriteHeaderV1Size : kIsocWriteHeaderSize) + body;
  return {};
}

namespace {

// Writes bytes one after the other across two pieces of memory.
class SplitWriter {
 public:
  // The two pieces together must have room for everything that is put, as put has no way to report
  // a shortage. Either piece may be empty as long as that holds.
  SplitWriter(std::span<uint8_t> first, std::span<uint8_t> second) : piece_(first), next_(second) {}
  void put(const uint8_t* bytes, size_t n) {
    while (n != 0) {
      // When the first piece is full the second takes its place. A 4-byte number with 3 bytes of
      // room left is thus written as 3 bytes at the end of the first piece and 1 at the start of
      // the second.
      if (piece_.empty()) {
        piece_ = next_;
        next_ = {};
      }
      const size_t step = std::min(n, piece_.size());
      std::memcpy(piece_.data(), bytes, step);
      piece_ = piece_.subspan(step);
      bytes += step;
      n -= step;
    }
  }
  void putLe32(uint32_t value) {
    // Built in a local array first, because storeLe32 needs four adjacent bytes and the target may
    // be split between the pieces.
    uint8_t bytes[4];
    storeLe32(bytes, value);
    put(bytes, sizeof bytes);
  }

 private:
  std::span<uint8_t> piece_;
  std::span<uint8_t> next_;
};

}  // namespace

// Call this only after isocWriteSize has accepted the same arguments, with first and second
// together as long as the size it returned. It checks nothing and cannot fail.
void writeIsocWrite(std::span<uint8_t> first, std::span<uint8_t> second, uint8_t devNO,
                    uint8_t endpointAddress, std::span<const uint8_t> transfer, PacketOffsets packetOffsets,
                    bool v1Header) {
  const size_t count = packetOffsets.size();
  const auto transferLength = static_cast<uint32_t>(transfer.size());
  // The array has room for the longer V1 header in both cases; v1Header decides how much of it is
  // sent.
  uint8_t header[kIsocWriteHeaderV1Size] = {};
  header[0] = transferByte(devNO);
  header[1] = USB_OUT_ISOC_WRITE_FUNC | endpointAddress;
  // This is the body size that isocWriteSize found to fit 32 bits, so the cast loses nothing. It
  // counts the packet lengths as well as the data, but not the header.
  storeLe32(header + 2, static_cast<uint32_t>(transfer.size() + 4 * count));
  storeLe32(header + 6, static_cast<uint32_t>(count));
  storeLe32(header + 10, isocPacketSize(transferLength, packetOffsets));
  if (v1Header) header[14] = kIsocWriteV1Marker;
  SplitWriter out(first, second);
  out.put(header, v1Header ? kIsocWriteHeaderV1Size : kIsocWriteHeaderSize);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t begin = packetOffsets[i];
    // A packet ends where the next begins, and the last one at the end of the transfer. Offsets 0,
    // 100 and 100 in a transfer of 150 bytes give packets of 100, 0 and 50 bytes, and a body of
    // 150 + 3 x 4 = 162.
    const uint32_t end = i + 1 < count ? packetOffsets[i + 1] : transferLength;
    out.putLe32(end - begin);
    out.put(transfer.data() + begin, end - begin);
  }
}

WireStatus encodeIsocWrite(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                           std::span<const uint8_t> transfer, PacketOffsets packetOffsets, bool v1Header) {
  size_t size = 0;
  if (auto s = isocWriteSize(devNO, endpointAddress, transfer, packetOffsets, v1Header, &size); !s) return s;
  const size_t start = out.size();
  // The exact size is known beforehand, so the vector grows once and the message is written in one
  // piece, with the second span left empty.
  out.resize(start + size);
  writeIsocWrite({out.data() + start, size}, {}, devNO, endpointAddress, transfer, packetOffsets, v1Header);
  return {};
}

namespace {

// Both read encoders use this, so their bytes agree. The three numbers are written as given,
// without a test that the packets add up to the transfer length.
void writeIsocRead(uint8_t* p, uint8_t devNO, uint8_t endpointAddress, uint32_t transferLength,
                   uint32_t packetCount, uint32_t packetSize) {
  p[0] = transferByte(devNO);
  p[1] = USB_OUT_ISOC_READ_FUNC | endpointAddress;
  storeLe32(p + 2, transferLength);
  storeLe32(p + 6, packetCount);
  storeLe32(p + 10, packetSize);
}

}  // namespace

WireStatus encodeIsocRead(std::vector<uint8_t>& out, uint8_t devNO, uint8_t endpointAddress,
                          uint32_t transferLength, uint32_t packetCount, uint32_t packetSize) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kIn); !s) return s;
  writeIsocRead(append(out, kIsocReadSize), devNO, endpointAddress, transferLength, packetCount, packetSize);
  return {};
}

WireStatus encodeIsocRead(RequestMessage& out, uint8_t devNO, uint8_t endpointAddress,
                          uint32_t transferLength, uint32_t packetCount, uint32_t packetSize) {
  if (auto s = checkDeviceAndEndpoint(devNO, endpointAddress, Direction::kIn); !s) return s;
  // appendHeader, in place of the reserveHeader of the other encoders, lets several reads be
  // placed one behind the other in the same message. Null means that the message can take no more.
  uint8_t* p = out.appendHeader(kIsocReadSize);
  if (p == nullptr) return fail(WireError::kBadArgument, "isochronous reads beyond one message");
  writeIsocRead(p, devNO, endpointAddress, transferLength, packetCount, packetSize);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Server messages

WireStatus decodeDeviceRecord(ByteSource& src, bool recordsCarryPortnum, DeviceRecord& out) {
  // Cleared first, so a record that breaks off midway carries nothing over from the one before.
  // The parts are then read strictly in wire order, as the place of each depends on the lengths
  // before it.
  out = {};
  uint8_t head[kDeviceRecordHeadSize];
  if (auto s = read(src, head, sizeof head, "device record"); !s) return s;
  out.devNO = head[kDeviceRecordDevNOOffset];
  // Only the head has been read at this point, so after this error the rest of the record is still
  // in the stream.
  if (out.devNO > kMaxDevNO)
    return fail(WireError::kValueOutOfRange, "device record for devNO %u above %u", out.devNO, kMaxDevNO);
  out.createNow = head[kDeviceRecordCreateNowOffset];
  std::memcpy(out.deviceDescriptor.data(), head + kDeviceRecordDescriptorOffset, kDeviceDescriptorSize);

  const uint16_t configLength = loadLe16(head + kDeviceRecordConfigLengthOffset);
  if (configLength < kConfigDescriptorHeaderSize) {
    // Too short to be a configuration: read off the stream and taken as none, so the stream stays in step.
    if (!src.skip(configLength)) return fail(WireError::kSourceFailed, "stream ended in configuration");
  } else {
    // The length comes from a 16-bit field, so a sender can make this allocate at most 65535 bytes
    // before the data has arrived.
    out.configuration.resize(configLength);
    if (auto s = read(src, out.configuration.data(), configLength, "configuration"); !s) return s;
  }

  // Each text has its own length word even when it is empty, so all four must be read, in this
  // order, to reach what follows them.
  if (auto s = readLengthAndText(src, out.owner, "owner"); !s) return s;
  if (auto s = readLengthAndText(src, out.manufacturer, "manufacturer"); !s) return s;
  if (auto s = readLengthAndText(src, out.product, "product"); !s) return s;
  if (auto s = readLengthAndText(src, out.serial, "serial"); !s) return s;

  // Nothing in the record shows whether the number is present. A caller that passes the wrong flag
  // leaves the stream kPortnumSize bytes out of step.
  if (recordsCarryPortnum) {
    uint8_t portnum[kPortnumSize];
    if (auto s = read(src, portnum, sizeof portnum, "portnum"); !s) return s;
    out.hasPortnum = true;
    out.portnum = loadLe32(portnum);
  }
  return {};
}

WireStatus decodeServerMessage(uint8_t op, ByteSource& src, bool recordsCarryPortnum, ServerMessage& out) {
  // The op is stored before anything can fail, so it is available to the caller with an error too.
  out = {};
  out.op = op;
  if (op >= kTransferFlag) return fail(WireError::kValueOutOfRange, "op 0x%02X is a transfer completion", op);
  const std::optional<size_t> fixedSize = serverMessageFixedSize(op);
  // Nothing is read for an undefined op. Its length is not known either, so the caller cannot step
  // over the message to reach the next one.
  if (!fixedSize) return fail(WireError::kUndefinedOp, "op 0x%02X is not defined", op);

  if (op == USB_IN_NEW_DEVICE_ATTACHED) {
    // The record is created inside the message body and decoded in place, so no finished record
    // has to be moved.
    auto& record = out.body.emplace<DeviceRecord>();
    return decodeDeviceRecord(src, recordsCarryPortnum, record);
  }

  uint8_t m[kSpecialEventSize];  // the largest fixed part
  static_assert(kSpecialEventSize >= 2 + kMasterResponseUnusedSize &&
                kSpecialEventSize >= 4 + kStreamOpResponseUnusedSize);
  if (auto s = read(src, m, *fixedSize, "message"); !s) return s;

  switch (op) {
    case USB_IN_KEEP_ALIVE:
      out.body = NoPayload{};
      return {};
    case USB_IN_DEVICE_LIST:
      // Only this one byte is read; no device record is decoded here.
      out.body = DeviceListHeader{m[0]};
      return {};
    case USB_IN_DEVICE_REMOVED:
    case USB_IN_RELEASE_DEVICE_RESPONSE:
    case USB_IN_DEVICE_RELEASED:
    case USB_IN_DEVICE_FORCE_UNLINKED:
      out.body = DeviceNumberMessage{m[0]};
      return {};
    case USB_IN_CONFIG_DESC: {
      // Bytes 2 and 3 hold the length, so 20 00 means 32. The payload itself stays in the stream,
      // and payloadLength tells the caller how much to take before the next message.
      const ConfigDescHeader header{m[0], m[1], loadLe16(m + 2)};
      out.body = header;
      // The reader of the payload skips a length below kConfigDescriptorHeaderSize.
      out.payloadLength = header.length;
      return {};
    }
    case USB_IN_HOST_CMD_SETUP_REQUEST_IN: {
      // The length follows a single byte here, at offset 1, and the payload is again left to the
      // caller.
      const HostCommandDataHeader header{m[0], loadLe16(m + 1)};
      out.body = header;
      out.payloadLength = header.length;
      return {};
    }
    case USB_IN_CLAIM_DEVICE_RESPONSE:
    case USB_IN_CLAIM_DEVICE_RESPONSE2:
    case USB_IN_LOCK_DEVICE_RESPONSE:
    case USB_IN_UNLOCK_DEVICE_RESPONSE:
      out.body = DeviceResultMessage{m[0], m[1]};
      return {};
    case USB_IN_DEVICE_CLAIMED: {
      auto& claimed = out.body.emplace<DeviceClaimed>();
      // The owner's length stands in bytes 1 to 4, ahead of lock type and counter, but its text
      // starts only after them. That is why the fixed part is read whole before the text.
      claimed.devNO = m[0];
      claimed.deviceLockType = m[5];
      claimed.deviceLockCounter = m[6];
      return readText(src, loadLe32(m + 1), claimed.owner, "owner");
    }
    case USB_IN_INTERFACE_CLAIMED: {
      auto& claimed = out.body.emplace<InterfaceClaimed>();
      claimed.devNO = m[0];
      claimed.interfaceIndex = m[1];
      return readText(src, loadLe32(m + 2), claimed.data, "interface data");
    }
    case USB_IN_INTERFACE_RELEASED:
      out.body = InterfaceReleased{m[0], m[1]};
      return {};
    case USB_IN_LOCK_STATUS:
      out.body = LockStatus{m[0], m[1], m[2]};
      return {};
    case USB_IN_REQUEST_TO_USE_DEVICE: {
      auto& request = out.body.emplace<RequestToUseDevice>();
      request.cmd = m[0];
      request.devNO = m[1];
      request.remoteIp = loadLe32(m + 2);
      // The name must be consumed even if it is longer than the space for it, because the device
      // block, when there is one, comes directly after it.
      if (auto s = readText(src, loadLe32(m + 6), request.name, "requesting host name"); !s) return s;
      if (request.cmd == kRequestToUseCmdSeveralDevices) {
        // Set before the block is read, so it says that a block was announced; the bytes count
        // only if the returned status is good.
        request.hasDevices = true;
        return read(src, request.devices.data(), kDeviceBlockSize, "device block");
      }
      return {};
    }
    case USB_IN_SET_DEVICE_MASTER_RESPONSE:
      // The result is signed, so 0xFF is reported as -1. The unused bytes behind it were taken off
      // the stream with the fixed part and are dropped.
      out.body = SetDeviceMasterResponse{m[0], static_cast<int8_t>(m[1])};
      return {};
    case USB_IN_DEVICE_MASTER_OWN_DEVICE_RESPONSE:
      out.body = DeviceMasterOwnDevice{m[0]};
      return {};
    case USB_IN_CURRENT_DEVICE_MASTER_RESPONSE: {
      auto& master = out.body.emplace<CurrentDeviceMaster>();
      master.devNO = m[0];
      // This length is a single byte, so at most 255 bytes of text are announced, unlike the
      // 32-bit lengths of the other texts.
      return readText(src, m[1], master.masterID, "masterID");
    }
    case USB_IN_SPECIAL_EVENT: {
      auto& event = out.body.emplace<SpecialEvent>();
      // Kept as raw bytes, without giving any of them a meaning here.
      std::memcpy(event.bytes.data(), m, kSpecialEventSize);
      return {};
    }
    case USB_IN_STREAM_OP:
      out.body = StreamOpResponse{m[0], m[1], m[2], m[3]};
      return {};
    default:
      // Every op with a size in serverMessageFixedSize is handled above. One added there without a
      // case here would end up at this line with its fixed part already read.
      return fail(WireError::kUndefinedOp, "op 0x%02X is not defined", op);
  }
}

// ---------------------------------------------------------------------------------------------------
// Transfer completions

WireStatus decodeCompletionHeader(uint8_t firstByte, ByteSource& src, bool streams, CompletionHeader& out) {
  out = {};
  // Plain ops lack the flag and belong to decodeServerMessage. The byte is checked before anything
  // more is read.
  if ((firstByte & kTransferFlag) == 0)
    return fail(WireError::kValueOutOfRange, "byte 0x%02X does not start a transfer completion", firstByte);
  out.devNO = firstByte & kDevNOMask;
  if (auto s = read(src, &out.funcEP, 1, "completion funcEP"); !s) return s;
  // The bytes do not reveal whether a stream ID is present, so the caller must know it. When
  // streams is set, all five bytes are read even for a transfer that used no stream, to keep the
  // next field in place.
  if (streams) {
    uint8_t streamBytes[5];  // `streamID` and four reserved bytes
    if (auto s = read(src, streamBytes, sizeof streamBytes, "completion streamID"); !s) return s;
    out.streamID = streamBytes[0];
  }
  return {};
}

CompletionKind completionKind(const CompletionHeader& header) {
  switch (header.function()) {
    case USB_IN_BULK_IN_FUNC:
      // This kind is not limited to bulk endpoints, so decodeCompletionBody has to be told
      // separately whether the endpoint is one.
      return CompletionKind::kData;
    case USB_IN_BULK_OUT_FUNC:
      return CompletionKind::kTransferred;
    case USB_IN_GET_CURRENT_FRAME_NUMBER:
      return CompletionKind::kFrameNumber;
    case USB_IN_ISOC_READ_FUNC:
      // USB has no isochronous transfers on endpoint 0, so that combination is treated as
      // undefined.
      return header.endpointNumber() != 0 ? CompletionKind::kIsocRead : CompletionKind::kUndefined;
    default:
      return CompletionKind::kUndefined;
  }
}

WireStatus decodeCompletionBody(const CompletionHeader& header, ByteSource& src, bool bulkEndpoint,
                                CompletionBody& out) {
  out = {};
  // The kind is set even when decoding then fails. Data and packets behind the fixed part are not
  // read here; the caller takes them by the lengths found in out.
  out.kind = completionKind(header);
  // Sized for the isochronous completion, the longest one: 2 bytes of status and three 4-byte
  // numbers.
  uint8_t m[14];
  switch (out.kind) {
    case CompletionKind::kUndefined:
      return fail(WireError::kUndefinedOp, "completion funcEP 0x%02X is not defined", header.funcEP);
    case CompletionKind::kData: {
      if (auto s = read(src, m, 6, "data completion"); !s) return s;
      // Status is a signed 16-bit number: the bytes FC FF give -4.
      out.status = static_cast<int16_t>(loadLe16(m));
      const uint32_t word = loadLe32(m + 2);
      // Only bulk IN data outside endpoint 0 uses one bit of the length word as a flag. There a
      // word of kMorePartsFollowBit + 4096 means 4096 bytes now and more to come; elsewhere the
      // whole word is the length.
      const bool mayComeInParts = bulkEndpoint && header.isIn() && header.endpointNumber() != 0;
      out.morePartsFollow = mayComeInParts && (word & kMorePartsFollowBit) != 0;
      out.dataLength = mayComeInParts ? (word & ~kMorePartsFollowBit) : word;
      // Tested after the flag bit has been removed, as a partial completion would otherwise look
      // far too long. It also protects callers that size a buffer by this number.
      if (out.dataLength > kMaxTransferLength)
        return fail(WireError::kLengthOutOfRange, "completion data length %u above %u", out.dataLength,
                    kMaxTransferLength);
      return {};
    }
    case CompletionKind::kTransferred:
    case CompletionKind::kFrameNumber: {
      // Both kinds have the same layout, a status and one 32-bit number, and differ only in the
      // field that receives the number.
      if (auto s = read(src, m, 6, "completion"); !s) return s;
      out.status = static_cast<int16_t>(loadLe16(m));
      (out.kind == CompletionKind::kTransferred ? out.transferred : out.frameNumber) = loadLe32(m + 2);
      return {};
    }
    case CompletionKind::kIsocRead: {
      if (auto s = read(src, m, 14, "isochronous completion"); !s) return s;
      out.status = static_cast<int16_t>(loadLe16(m));
      out.packetCount = loadLe32(m + 2);
      out.reserved = loadLe32(m + 6);
      out.errorCount = loadLe32(m + 10);
      // The count decides how many packet headers the caller goes on to read, so it is limited
      // before it is used.
      if (out.packetCount > kMaxIsocPacketCount)
        return fail(WireError::kLengthOutOfRange, "isochronous packet count %u above %u", out.packetCount,
                    kMaxIsocPacketCount);
      return {};
    }
  }
  // Reached only by a kind that has no case above; each case returns by itself.
  return fail(WireError::kUndefinedOp, "completion funcEP 0x%02X is not defined", header.funcEP);
}

WireStatus decodeIsocPacketHeader(ByteSource& src, IsocPacketHeader& out) {
  out = {};
  uint8_t m[6];
  if (auto s = read(src, m, sizeof m, "isochronous packet header"); !s) return s;
  // Length comes first and status second here, the reverse of the completion bodies.
  out.length = loadLe32(m);
  out.status = static_cast<int16_t>(loadLe16(m + 4));
  // The packet's data follows the header and is the caller's to read; an empty packet, with length
  // 0, is accepted.
  if (out.length > kMaxIsocPacketLength)
    return fail(WireError::kLengthOutOfRange, "isochronous packet length %u above %u", out.length,
                kMaxIsocPacketLength);
  return {};
}

}  // namespace wire
