/*
 * Turns bytes into socket events and reply headers, and calls, receive records and IP tables into
 * bytes. Integers go through the little-endian helpers, while IPv4 addresses keep their byte order
 * and ports in socket addresses are in network order. Nothing here keeps state; decoding an event
 * reports bad input through an error value, whereas the read helpers trust their caller to have
 * checked the length.
 */
#include "testbed/sockethelper/wire_format.h"

#include <algorithm>

namespace tethra::sockethelper {
namespace {

// The 32-bit fields each op carries after op; a send carries one and then its data.
std::optional<size_t> fieldCount(uint32_t op) {
  // No default case: an op outside the list falls through to nullopt, which the decoder reports as
  // unknown.
  switch (static_cast<SocketOp>(op)) {
    case SocketOp::kSocket:
      return 3;
    case SocketOp::kClose:
      return 1;
    case SocketOp::kSetsockopt:
      return 4;
    case SocketOp::kBind:
      return 3;
    case SocketOp::kListen:
      return 2;
    case SocketOp::kAccept:
      return 1;
    case SocketOp::kShutdown:
      return 2;
    case SocketOp::kConnect:
      return 4;
    case SocketOp::kSend:
      return 1;
    case SocketOp::kReceiveFrom:
      return 2;
  }
  return std::nullopt;
}

}  // namespace

// The caller must ensure that offset + 4 bytes exist. Bytes 78 56 34 12 give 0x12345678; each is
// widened before its shift so the top one does not land in a signed int's sign bit.
uint32_t readLe32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint64_t readLe64(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint64_t>(readLe32(bytes, offset)) | static_cast<uint64_t>(readLe32(bytes, offset + 4))
                                                              << 32;
}

void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Low half first, matching readLe64().
void appendLe64(std::vector<uint8_t>& out, uint64_t value) {
  appendLe32(out, static_cast<uint32_t>(value));
  appendLe32(out, static_cast<uint32_t>(value >> 32));
}

DecodedEvent decodeSocketEvent(std::span<const uint8_t> bytes) {
  DecodedEvent result;
  if (bytes.size() < 4) return result;
  // Stored before the checks, so the caller can still log and answer an event that is rejected
  // below.
  result.op = readLe32(bytes, 0);
  const std::optional<size_t> count = fieldCount(result.op);
  if (!count) {
    result.error = EventError::kUnknownOp;
    return result;
  }
  const size_t fieldsEnd = 4 + *count * 4;
  const bool isSend = static_cast<SocketOp>(result.op) == SocketOp::kSend;
  // A CONNECT has 4 fields and must be exactly 4 + 16 = 20 bytes; a SEND may be from 8 bytes, with
  // no data, up to 8 + kMaxSendData. The first test also keeps the subtraction from wrapping below
  // zero.
  if (bytes.size() < fieldsEnd || (!isSend && bytes.size() != fieldsEnd) ||
      (isSend && bytes.size() - fieldsEnd > kMaxSendData)) {
    result.error = EventError::kBadLength;
    return result;
  }
  SocketEvent event;
  event.op = static_cast<SocketOp>(result.op);
  for (size_t i = 0; i < *count; ++i) event.fields.push_back(readLe32(bytes, 4 + i * 4));
  if (isSend) event.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(fieldsEnd), bytes.end());
  result.event = std::move(event);
  return result;
}

std::string describe(EventError error) {
  switch (error) {
    case EventError::kTooShort:
      return "shorter than its op";
    case EventError::kUnknownOp:
      return "unknown op";
    case EventError::kBadLength:
      return "payload length does not fit its op";
  }
  return "bad event";
}

// Reads two fields, the address at index and the port after it; at() throws std::out_of_range if
// the event has fewer.
Ipv4Endpoint endpointFields(const SocketEvent& event, size_t index) {
  Ipv4Endpoint endpoint;
  const uint32_t address = event.fields.at(index);
  for (size_t i = 0; i < 4; ++i) endpoint.address[i] = static_cast<uint8_t>(address >> (8 * i));
  const uint32_t port = event.fields.at(index + 1);
  // The port was in network order, so its bytes are swapped: 20005 is 4E 25 on the wire, was read
  // as 0x254E and becomes 0x4E25. The upper 16 bits are ignored.
  endpoint.port = static_cast<uint16_t>((port & 0xFF) << 8 | (port >> 8 & 0xFF));
  return endpoint;
}

std::vector<uint8_t> encodeRecvRecord(uint32_t descriptor, uint32_t status, uint32_t kind,
                                      const Ipv4Endpoint* source, std::span<const uint8_t> data) {
  // Data beyond kMaxRecvData is cut off and the length field gives the shortened size, so a caller
  // with more must split it.
  const size_t n = std::min(data.size(), kMaxRecvData);
  std::vector<uint8_t> out;
  out.reserve(kRecvHeaderSize + n);
  appendLe32(out, descriptor);
  appendLe32(out, status);
  appendLe32(out, static_cast<uint32_t>(n));
  appendLe32(out, kind);
  // Stays all zero without a source, which keeps the header the same size for every record.
  std::array<uint8_t, 16> address{};
  if (source != nullptr) {
    address[0] = 16;  // sin_len
    address[1] = 2;   // AF_INET
    // High byte first, as network order wants: port 80 becomes 0, 80.
    address[2] = static_cast<uint8_t>(source->port >> 8);
    address[3] = static_cast<uint8_t>(source->port);
    std::copy(source->address.begin(), source->address.end(), address.begin() + 4);
  }
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Each entry takes 8 bytes, address then netmask, so the second fills bytes 8 to 15. Unused
// entries stay zero and interfaces beyond kIpTableEntries are left out.
std::vector<uint8_t> encodeIpTable(const std::vector<Ipv4Interface>& interfaces) {
  std::vector<uint8_t> out(kIpTableSize, 0);
  size_t at = 0;
  for (const Ipv4Interface& entry : interfaces) {
    if (at == kIpTableEntries) break;
    std::copy(entry.address.begin(), entry.address.end(), out.begin() + static_cast<std::ptrdiff_t>(at * 8));
    std::copy(entry.netmask.begin(), entry.netmask.end(),
              out.begin() + static_cast<std::ptrdiff_t>(at * 8 + 4));
    ++at;
  }
  return out;
}

// Six 32-bit fields come before the payload, with both counts among them so the receiver knows
// where scalars end and structure begins. One scalar and no structure make 24 + 8 = 32 bytes.
std::vector<uint8_t> encodeCall(const CallFrame& call) {
  std::vector<uint8_t> out;
  out.reserve(kCallHeaderSize + call.scalars.size() * 8 + call.structure.size());
  appendLe32(out, call.id);
  appendLe32(out, call.selector);
  appendLe32(out, static_cast<uint32_t>(call.scalars.size()));
  appendLe32(out, static_cast<uint32_t>(call.structure.size()));
  appendLe32(out, call.scalarOutMax);
  appendLe32(out, call.structOutMax);
  for (uint64_t scalar : call.scalars) appendLe64(out, scalar);
  out.insert(out.end(), call.structure.begin(), call.structure.end());
  return out;
}

ReplyHeader decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> bytes) {
  // Filled by position, so the order of ReplyHeader's members must follow the wire order.
  return {readLe32(bytes, 0), readLe32(bytes, 4), readLe32(bytes, 8), readLe32(bytes, 12)};
}

}  // namespace tethra::sockethelper
