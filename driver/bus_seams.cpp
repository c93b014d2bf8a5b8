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

void BusSeams::postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp,
                                      const UCHAR* name, ULONG nameLength, const UCHAR* devices) {
  ::postRequestToUseDevice(cmd, devNO, serverIp, remoteIp, name, nameLength, devices);
}

bool BusSeams::handleTransferCompletion(TcpBus& bus, const wire::CompletionHeader& header) {
  return bus.processTransferCompletion(header);
}

void BusSeams::beforeShow(TcpBus&, UCHAR) {}

void BusSeams::onBuildMessage(TcpBus&, UCHAR, UCHAR) {}

void BusSeams::beforeWrite(TcpBus&, UCHAR, UCHAR) {}
