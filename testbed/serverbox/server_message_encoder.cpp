#include "testbed/serverbox/server_message_encoder.h"

#include "testbed/serverbox/byte_writer.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

bool Completion::withData() const {
  return (funcEP & wire::kFuncEpFunctionMask) == wire::kCompleteWithData;
}

namespace encode {
namespace {

std::vector<uint8_t> twoBytes(uint8_t op, uint8_t devNO, uint8_t value) {
  return {op, devNO, value};
}

// Fixed-size field: the bytes given, cut or zero-padded to `size`.
void fixed(ByteWriter& w, std::span<const uint8_t> bytes, size_t size) {
  const size_t n = bytes.size() < size ? bytes.size() : size;
  w.bytes(bytes.first(n)).zeros(size - n);
}

void appendRecord(ByteWriter& w, const SimulatedDevice& d, bool withPortnum, const RecordOverrides& o) {
  w.u8(o.devNO.value_or(d.devNO));
  w.u8(d.createNow);
  w.bytes(d.deviceDescriptor);
  w.u16(o.configurationLength.value_or(static_cast<uint16_t>(d.configuration.size())));
  w.bytes(d.configuration);
  w.u32(o.ownerLength.value_or(static_cast<uint32_t>(d.owner.size()))).text(d.owner);
  w.u32(o.manufacturerLength.value_or(static_cast<uint32_t>(d.manufacturer.size()))).text(d.manufacturer);
  w.u32(o.productLength.value_or(static_cast<uint32_t>(d.product.size()))).text(d.product);
  w.u32(o.serialLength.value_or(static_cast<uint32_t>(d.serial.size()))).text(d.serial);
  if (withPortnum) w.u32(d.portnum);
}

}  // namespace

std::vector<uint8_t> deviceRecord(const SimulatedDevice& device, bool withPortnum,
                                  const RecordOverrides& overrides) {
  ByteWriter w;
  appendRecord(w, device, withPortnum, overrides);
  return w.take();
}

std::vector<uint8_t> deviceList(const std::vector<SimulatedDevice>& devices, bool withPortnum,
                                std::optional<uint8_t> count, size_t overrideIndex,
                                const RecordOverrides& overrides) {
  ByteWriter w;
  w.u8(wire::kInDeviceList);
  w.u8(count.value_or(static_cast<uint8_t>(devices.size())));
  for (size_t i = 0; i < devices.size(); ++i) {
    appendRecord(w, devices[i], withPortnum, i == overrideIndex ? overrides : RecordOverrides{});
  }
  return w.take();
}

std::vector<uint8_t> deviceListAsAttached(const std::vector<SimulatedDevice>& devices, bool withPortnum) {
  ByteWriter w;
  for (const SimulatedDevice& d : devices) {
    w.u8(wire::kInNewDeviceAttached);
    appendRecord(w, d, withPortnum, {});
  }
  return w.take();
}

std::vector<uint8_t> newDeviceAttached(const SimulatedDevice& device, bool withPortnum,
                                       const RecordOverrides& overrides) {
  ByteWriter w;
  w.u8(wire::kInNewDeviceAttached);
  appendRecord(w, device, withPortnum, overrides);
  return w.take();
}

std::vector<uint8_t> keepAlive() {
  return {wire::kInKeepAlive};
}

std::vector<uint8_t> deviceRemoved(uint8_t devNO) {
  return {wire::kInDeviceRemoved, devNO};
}

std::vector<uint8_t> configDescriptor(uint8_t devNO, uint8_t index, std::span<const uint8_t> bytes) {
  ByteWriter w;
  w.u8(wire::kInConfigDescriptor).u8(devNO).u8(index).u16(static_cast<uint16_t>(bytes.size())).bytes(bytes);
  return w.take();
}

std::vector<uint8_t> claimResponse(uint8_t devNO, uint8_t result) {
  return twoBytes(wire::kInClaimDeviceResponse, devNO, result);
}

std::vector<uint8_t> releaseResponse(uint8_t devNO) {
  return {wire::kInReleaseDeviceResponse, devNO};
}

std::vector<uint8_t> deviceClaimed(uint8_t devNO, std::string_view owner, uint8_t lockType,
                                   uint8_t lockCounter) {
  ByteWriter w;
  w.u8(wire::kInDeviceClaimed).u8(devNO).u32(static_cast<uint32_t>(owner.size()));
  w.u8(lockType).u8(lockCounter).text(owner);
  return w.take();
}

std::vector<uint8_t> deviceReleased(uint8_t devNO) {
  return {wire::kInDeviceReleased, devNO};
}

std::vector<uint8_t> forceUnlinked(uint8_t devNO) {
  return {wire::kInDeviceForceUnlinked, devNO};
}

std::vector<uint8_t> interfaceClaimed(uint8_t devNO, uint8_t interfaceIndex, std::span<const uint8_t> data) {
  ByteWriter w;
  w.u8(wire::kInInterfaceClaimed)
      .u8(devNO)
      .u8(interfaceIndex)
      .u32(static_cast<uint32_t>(data.size()))
      .bytes(data);
  return w.take();
}

std::vector<uint8_t> interfaceReleased(uint8_t devNO, uint8_t interfaceIndex) {
  return twoBytes(wire::kInInterfaceReleased, devNO, interfaceIndex);
}

std::vector<uint8_t> lockResponse(uint8_t devNO, uint8_t status) {
  return twoBytes(wire::kInLockDeviceResponse, devNO, status);
}

std::vector<uint8_t> unlockResponse(uint8_t devNO, uint8_t status) {
  return twoBytes(wire::kInUnlockDeviceResponse, devNO, status);
}

std::vector<uint8_t> lockStatus(uint8_t devNO, uint8_t lockType, uint8_t lockCounter) {
  return {wire::kInLockStatus, devNO, lockType, lockCounter};
}

std::vector<uint8_t> requestToUse(uint8_t cmd, uint8_t devNO, uint32_t remoteIp, std::string_view name,
                                  std::span<const uint8_t> deviceBlock) {
  ByteWriter w;
  w.u8(wire::kInRequestToUseDevice).u8(cmd).u8(devNO).u32(remoteIp);
  w.u32(static_cast<uint32_t>(name.size())).text(name);
  if (cmd == wire::kRequestToUseMultiple) fixed(w, deviceBlock, wire::kDeviceBlockBytes);
  return w.take();
}

std::vector<uint8_t> setDeviceMasterResponse(uint8_t devNO, int8_t result) {
  ByteWriter w;
  w.u8(wire::kInSetDeviceMasterResponse).u8(devNO).u8(static_cast<uint8_t>(result));
  w.zeros(wire::kSetDeviceMasterUnusedBytes);
  return w.take();
}

std::vector<uint8_t> deviceMasterOwnDevice(uint8_t devNO) {
  ByteWriter w;
  w.u8(wire::kInDeviceMasterOwnDeviceResponse).u8(devNO).zeros(wire::kOwnDeviceUnusedBytes);
  return w.take();
}

std::vector<uint8_t> currentDeviceMaster(uint8_t devNO, std::string_view masterID, wire::Dialect dialect) {
  ByteWriter w;
  w.u8(wire::kInCurrentDeviceMasterResponse).u8(devNO);
  if (dialect == wire::Dialect::Kext) {
    w.u32(static_cast<uint32_t>(masterID.size())).zeros(wire::kKextCurrentMasterUnusedBytes);
  } else {
    w.u8(static_cast<uint8_t>(masterID.size())).zeros(wire::kCurrentMasterUnusedBytes);
  }
  w.text(masterID);
  return w.take();
}

std::vector<uint8_t> specialEvent(std::span<const uint8_t> body) {
  ByteWriter w;
  w.u8(wire::kInSpecialEvent);
  fixed(w, body, wire::kSpecialEventBytes);
  return w.take();
}

std::vector<uint8_t> streamOp(uint8_t devNO, uint8_t endpointAddress, uint8_t streamCount, uint8_t action) {
  ByteWriter w;
  w.u8(wire::kInStreamOp).u8(devNO).u8(endpointAddress).u8(streamCount).u8(action);
  w.zeros(wire::kStreamOpPaddingBytes);
  return w.take();
}

std::vector<uint8_t> completion(const Completion& c, const CompletionLies& lies) {
  std::vector<uint8_t> data = c.data;
  Completion told = c;
  told.data.clear();
  if (lies.dataBytes) {
    data.resize(*lies.dataBytes, 0xA5);
    told.lengthWord = *lies.dataBytes;
  }
  if (lies.lengthWord) told.lengthWord = *lies.lengthWord;
  if (lies.funcEP) told.funcEP = *lies.funcEP;
  if (lies.status) told.status = *lies.status;
  std::array<uint8_t, kMaxCompletionHeaderBytes> header{};
  ByteWriter w;
  w.bytes(std::span(header.data(), completionHeader(told, header)));
  // The layout stays the true one: data follows only when the true function carries it.
  if (c.withData()) w.bytes(data);
  return w.take();
}

size_t completionHeader(const Completion& c, std::array<uint8_t, kMaxCompletionHeaderBytes>& out) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>(wire::kTransferFlag | (c.devNO & wire::kDevNoMask));
  out[n++] = c.funcEP;
  if (c.streamHeader) {
    out[n++] = c.streamID;
    for (size_t i = 1; i < wire::kCompletionStreamBytes; ++i) out[n++] = 0;
  }
  const auto status = static_cast<uint16_t>(c.status);
  out[n++] = static_cast<uint8_t>(status);
  out[n++] = static_cast<uint8_t>(status >> 8);
  for (int shift = 0; shift < 32; shift += 8) out[n++] = static_cast<uint8_t>(c.lengthWord >> shift);
  return n;
}

}  // namespace encode
}  // namespace tethra::serverbox
