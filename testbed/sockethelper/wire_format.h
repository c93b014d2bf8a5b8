#pragma once
// The byte layouts the socket helper speaks with the kernel extension's host: the user-client frames on
// the Unix socket, the socket events read through selector 21 and the records the helper sends back.
// Written from the layouts themselves, not from the host's code, so a misreading on one side is not
// mirrored on the other. Every integer is little-endian; every length read from the host is checked
// here before anything else uses it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tethra::sockethelper {

// User-client type of the socket helper and the selectors it calls.
inline constexpr uint32_t kSocketHelperType = 1;
inline constexpr uint32_t kSelectorSocketCreate = 17;
inline constexpr uint32_t kSelectorSocketStatus = 18;
inline constexpr uint32_t kSelectorSocketAccept = 19;
inline constexpr uint32_t kSelectorSocketRecv = 20;
inline constexpr uint32_t kSelectorGetSocketEvent = 21;
inline constexpr uint32_t kSelectorReportIp = 22;

// Largest structure through selectors 20, 21 and 22; the receive record's header; the data that fits
// behind it; the largest send and receive-from the kext asks for.
inline constexpr size_t kMaxStructure = 4096;
inline constexpr size_t kRecvHeaderSize = 32;
inline constexpr size_t kMaxRecvData = kMaxStructure - kRecvHeaderSize;  // 4064
inline constexpr size_t kMaxSendData = 3840;
inline constexpr size_t kIpTableEntries = 30;
inline constexpr size_t kIpTableSize = kIpTableEntries * 8;  // 240

// Socket event operations.
enum class SocketOp : uint32_t {
  kSocket = 16,
  kClose = 17,
  kSetsockopt = 18,
  kBind = 19,
  kListen = 20,
  kAccept = 21,
  kShutdown = 22,
  kConnect = 23,
  kSend = 24,
  kReceiveFrom = 26,
};

uint32_t readLe32(std::span<const uint8_t> bytes, size_t offset);
uint64_t readLe64(std::span<const uint8_t> bytes, size_t offset);
void appendLe32(std::vector<uint8_t>& out, uint32_t value);
void appendLe64(std::vector<uint8_t>& out, uint64_t value);

// An IPv4 address and port as the kext hands them: the address bytes in network order as they stand in
// the field, the port in network order in the field's first two bytes.
struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;  // host order, decoded from the field
};

// One socket event, its payload decoded. `fields` are the 32-bit fields after op (descriptor first);
// `data` the bytes of a send.
struct SocketEvent {
  SocketOp op{};
  std::vector<uint32_t> fields;
  std::vector<uint8_t> data;
  // A send whose data did not fit (more than 3840 bytes): carried to its socket so the loss is reported
  // there, in order, instead of passing unseen.
  bool oversized = false;

  uint32_t descriptor() const { return fields.empty() ? 0 : fields[0]; }
};

// Why an event was not taken.
enum class EventError { kTooShort, kUnknownOp, kBadLength };

struct DecodedEvent {
  std::optional<SocketEvent> event;
  EventError error = EventError::kTooShort;
  uint32_t op = 0;  // the raw op, when at least four bytes came
};

// Decodes the output of selector 21: op, then exactly the payload the op has (a send: descriptor and
// 0 to 3840 bytes).
DecodedEvent decodeSocketEvent(std::span<const uint8_t> bytes);
std::string describe(EventError error);

// The endpoint in an event's fields at `index` (address) and `index + 1` (port).
Ipv4Endpoint endpointFields(const SocketEvent& event, size_t index);

// Selector 20's record: descriptor, status, length, kind (0 stream data, 1 a receive-from answer), the
// 16-byte source address (the platform's sockaddr_in: length 16, family 2, port, address, zeros), the
// data. `data` must not exceed kMaxRecvData.
inline constexpr uint32_t kRecvKindStream = 0;
inline constexpr uint32_t kRecvKindReceiveFrom = 1;
std::vector<uint8_t> encodeRecvRecord(uint32_t descriptor, uint32_t status, uint32_t kind,
                                      const Ipv4Endpoint* source, std::span<const uint8_t> data);

// Selector 22's table: up to 30 {address, netmask} pairs in network order, zero-filled to 240 bytes.
struct Ipv4Interface {
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 4> netmask{};
  bool operator==(const Ipv4Interface&) const = default;
};
std::vector<uint8_t> encodeIpTable(const std::vector<Ipv4Interface>& interfaces);

// User-client frames. Call: id, selector, scalar count, structure length, scalar output maximum,
// structure output maximum, the u64 scalars, the structure. Reply: id, IOReturn, scalar count,
// structure length, the u64 scalars, the structure.
struct CallFrame {
  uint32_t id = 0;
  uint32_t selector = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
  uint32_t scalarOutMax = 0;
  uint32_t structOutMax = 0;
};
std::vector<uint8_t> encodeCall(const CallFrame& call);

inline constexpr size_t kReplyHeaderSize = 16;
inline constexpr size_t kCallHeaderSize = 24;
inline constexpr uint32_t kMaxScalars = 16;

struct ReplyHeader {
  uint32_t id = 0;
  uint32_t result = 0;
  uint32_t scalarCount = 0;
  uint32_t structLength = 0;
};
ReplyHeader decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> bytes);

}  // namespace tethra::sockethelper
