#pragma once
// What a device of the box does with the transfers addressed to it. The base class is a device that
// knows only its descriptors: it answers the standard control requests from them (device,
// configuration, string with the LANGID table at index 0, BOS, qualifier, other-speed, HID and report
// descriptors; status, configuration and interface requests; endpoint halt), takes OUT data and drops
// it, and never has IN data. Device models derive from it and add class requests and data.
//
// A model is not thread-safe: the box calls it under its device's lock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "testbed/serverbox/configuration_view.h"
#include "testbed/serverbox/descriptor_file.h"
#include "testbed/serverbox/setup_packet.h"
#include "testbed/serverbox/simulated_device.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

struct ControlAnswer {
  int16_t status = wire::kStatusOk;
  std::vector<uint8_t> data;  // IN requests only
};

struct OutAnswer {
  int16_t status = wire::kStatusOk;
  uint32_t accepted = 0;
};

struct InAnswer {
  int16_t status = wire::kStatusOk;
  std::vector<uint8_t> data;
};

class DeviceModel {
 public:
  // `entry` (may be null) supplies the descriptors the record does not carry.
  DeviceModel(const SimulatedDevice& device, const DescriptorFile* entry);
  virtual ~DeviceModel() = default;
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  virtual const char* kind() const { return "descriptors"; }

  // A control transfer; IN data is cut to the setup packet's length. Requests nobody knows stall.
  ControlAnswer control(const SetupPacket& setup, std::span<const uint8_t> outData);
  int16_t setConfiguration(uint8_t value);
  int16_t setInterface(uint8_t interfaceNumber, uint8_t alternate);
  // Clears the endpoint's halt.
  int16_t resetPipe(uint8_t endpointAddress);

  // Bulk or interrupt OUT data.
  virtual OutAnswer dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data);
  // Bulk or interrupt IN: the answer now, or nothing while the device has no data (the request waits).
  virtual std::optional<InAnswer> dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength);

  // OUT data the model may keep by moving the buffer; `data` is left holding a buffer to reuse (or
  // empty). A model that keeps no data copies what it needs, as dataOut does.
  virtual OutAnswer takeOut(uint8_t endpointAddress, uint8_t streamID, std::vector<uint8_t>& data) {
    return dataOut(endpointAddress, streamID, data);
  }
  // An answer's buffer once it has been sent, for a model that pools them.
  virtual void recycle(std::vector<uint8_t>&& /*buffer*/) {}

  const ConfigurationView& configuration() const { return configuration_; }
  const SimulatedDevice& device() const { return device_; }
  uint8_t currentConfiguration() const { return configurationValue_; }
  bool halted(uint8_t endpointAddress) const { return halted_.count(endpointAddress) != 0; }

 protected:
  // Class and vendor requests of the model; nothing means the request stalls.
  virtual std::optional<ControlAnswer> classOrVendorRequest(const SetupPacket& setup,
                                                            std::span<const uint8_t> outData);
  virtual void pipeWasReset(uint8_t /*endpointAddress*/) {}
  void halt(uint8_t endpointAddress) { halted_.insert(endpointAddress); }
  InAnswer stalled() const { return {wire::kStatusStall, {}}; }

 private:
  std::optional<ControlAnswer> standardRequest(const SetupPacket& setup);
  std::optional<std::vector<uint8_t>> descriptor(const SetupPacket& setup) const;
  std::vector<uint8_t> stringDescriptor(uint8_t index) const;

  const SimulatedDevice device_;
  const DescriptorFile* entry_;
  const ConfigurationView configuration_;
  uint8_t configurationValue_ = 0;
  std::map<uint8_t, uint8_t> alternates_;
  std::set<uint8_t> halted_;
};

}  // namespace tethra::serverbox
