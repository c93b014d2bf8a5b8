#include "driver/bus_seams.h"

#include <atomic>

#include "driver/debug_log.h"
#include "driver/driver_events.h"
#include "driver/server_records.h"
#include "driver/tcp_bus.h"
#include "driver/tdi_tcp_session.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kSessionTag = kernel::poolTag("TSes");

BusSeams defaultSeams;
std::atomic<BusSeams*> installedSeams{&defaultSeams};

wire::CallbackSource sourceOf(TcpBus& bus) {
  return wire::CallbackSource(
      [&bus](uint8_t* dst, size_t n) { return n <= MAXLONG && bus.fillBuf(dst, static_cast<ULONG>(n)); });
}

bool refused(const char* what, UCHAR code, const wire::WireStatus& status) {
  // The stream cannot be resynchronised after a message that could not be read whole.
  printd("TcpBus: %s 0x%02X not read: %s %s", what, code, wire::wireErrorName(status.error),
         status.detail.c_str());
  return false;
}

}  // namespace

BusSeams& busSeams() {
  return *installedSeams.load();
}

void setBusSeams(BusSeams* seams) {
  installedSeams.store(seams != nullptr ? seams : &defaultSeams);
}

TdiTCPSession* BusSeams::createSession() {
  return new (NonPagedPool, kSessionTag) TdiTCPSession;
}

void BusSeams::postBusListChanged() {
  ::postBusListChanged();
}

bool BusSeams::deleteServerRecord(const IpPort& key) {
  return ::deleteServerRecord(key);
}

bool BusSeams::handleServerMessage(TcpBus& bus, UCHAR op) {
  return bus.handleDeviceMessage(op);
}

void BusSeams::postDeviceListChanged(ULONG serverIp) {
  ::postDeviceListChanged(serverIp);
}

void BusSeams::postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp, const UCHAR* name,
                                      ULONG nameLength, const UCHAR* devices) {
  ::postRequestToUseDevice(cmd, devNO, serverIp, remoteIp, name, nameLength, devices);
}

bool BusSeams::handleTransferCompletion(TcpBus& bus, const wire::CompletionHeader& header) {
  wire::CallbackSource source = sourceOf(bus);
  wire::CompletionBody body;
  // Without the device table the endpoint's transfer type is unknown, so bit 31 of a data length is
  // not taken as "more parts follow"; such a length is refused as too large.
  if (auto status = wire::decodeCompletionBody(header, source, false, body); !status)
    return refused("completion funcEP", header.funcEP, status);
  if (body.kind == wire::CompletionKind::kData) return bus.skipBytes(body.dataLength);
  if (body.kind == wire::CompletionKind::kIsocRead) {
    for (uint32_t i = 0; i < body.packetCount; ++i) {
      wire::IsocPacketHeader packet;
      if (auto status = wire::decodeIsocPacketHeader(source, packet); !status)
        return refused("completion funcEP", header.funcEP, status);
      if (!bus.skipBytes(packet.length)) return false;
    }
  }
  return true;
}
