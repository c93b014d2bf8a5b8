#include "testbed/serverbox/server_message_encoder.h"

#include "testbed/serverbox/byte_writer.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox::encode {
namespace {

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

}  // namespace tethra::serverbox::encode
