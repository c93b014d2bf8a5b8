// Feeds arbitrary bytes as the server's stream through the message and completion decoders, walking
// the stream as the receive loop does. Byte 0 chooses the session's format: bit 0 streams agreed,
// bit 1 device records carry `portnum`, bit 2 completions come from bulk endpoints.
#include <cstddef>
#include <cstdint>

#include "driver/wire_protocol.h"

namespace {

template <size_t N>
void checkText(const wire::BoundedText<N>& text) {
  if (text.length > N || text.length > text.wireLength) __builtin_trap();
  if (text.truncated() != (text.wireLength > N)) __builtin_trap();
  if (text.wireLength > wire::kMaxTextWireLength) __builtin_trap();
}

void checkRecord(const wire::DeviceRecord& record, bool portnum) {
  if (record.devNO > wire::kMaxDevNO) __builtin_trap();
  const size_t config = record.configuration.size();
  if (config != 0 && config < wire::kConfigDescriptorHeaderSize) __builtin_trap();
  if (record.hasPortnum != portnum) __builtin_trap();
  checkText(record.owner);
  checkText(record.manufacturer);
  checkText(record.product);
  checkText(record.serial);
}

bool walkCompletion(uint8_t op, wire::ByteSource& src, bool streams, bool bulk) {
  wire::CompletionHeader header;
  if (!wire::decodeCompletionHeader(op, src, streams, header)) return false;
  if (!streams && header.streamID != 0) __builtin_trap();
  wire::CompletionBody body;
  if (!wire::decodeCompletionBody(header, src, bulk, body)) return false;
  if (body.kind == wire::CompletionKind::kData) {
    if (body.dataLength > wire::kMaxTransferLength) __builtin_trap();
    return src.skip(body.dataLength);
  }
  if (body.kind == wire::CompletionKind::kIsocRead) {
    if (body.packetCount > wire::kMaxIsocPacketCount) __builtin_trap();
    for (uint32_t i = 0; i < body.packetCount; ++i) {
      wire::IsocPacketHeader packet;
      if (!wire::decodeIsocPacketHeader(src, packet)) return false;
      if (packet.length > wire::kMaxIsocPacketLength) __builtin_trap();
      if (!src.skip(packet.length)) return false;
    }
  }
  return true;
}

bool walkMessage(uint8_t op, wire::ByteSource& src, bool portnum) {
  wire::ServerMessage message;
  const wire::WireStatus status = wire::decodeServerMessage(op, src, portnum, message);
  // An undefined op is logged and the next byte read as the next op.
  if (status.error == wire::WireError::kUndefinedOp) return true;
  if (!status) return false;
  if (auto* list = std::get_if<wire::DeviceListHeader>(&message.body)) {
    for (unsigned i = 0; i < list->recordCount; ++i) {
      wire::DeviceRecord record;
      if (!wire::decodeDeviceRecord(src, portnum, record)) return false;
      checkRecord(record, portnum);
    }
  } else if (auto* record = std::get_if<wire::DeviceRecord>(&message.body)) {
    checkRecord(*record, portnum);
  } else if (auto* claimed = std::get_if<wire::DeviceClaimed>(&message.body)) {
    checkText(claimed->owner);
  } else if (auto* iface = std::get_if<wire::InterfaceClaimed>(&message.body)) {
    checkText(iface->data);
  } else if (auto* request = std::get_if<wire::RequestToUseDevice>(&message.body)) {
    checkText(request->name);
    if (request->hasDevices != (request->cmd == wire::kRequestToUseCmdSeveralDevices)) __builtin_trap();
  } else if (auto* master = std::get_if<wire::CurrentDeviceMaster>(&message.body)) {
    checkText(master->masterID);
  }
  return src.skip(message.payloadLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t format = data[0];
  const bool streams = (format & 1) != 0;
  const bool portnum = (format & 2) != 0;
  const bool bulk = (format & 4) != 0;
  wire::BufferSource src({data + 1, size - 1});
  uint8_t op = 0;
  while (src.readExact(&op, 1)) {
    const bool ok =
        (op & wire::kTransferFlag) ? walkCompletion(op, src, streams, bulk) : walkMessage(op, src, portnum);
    if (!ok) break;
  }
  return 0;
}
