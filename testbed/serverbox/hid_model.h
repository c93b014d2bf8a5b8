#pragma once
// A HID device: input reports come from a queue per interrupt IN endpoint, one report per IN
// request; an empty queue leaves the request waiting, as a real device NAKs. A boot keyboard starts
// with one key press and release ("a" down, all keys up). Output reports (interrupt OUT or
// SET_REPORT) are kept. Class requests: GET_REPORT, GET_IDLE, GET_PROTOCOL, SET_REPORT, SET_IDLE,
// SET_PROTOCOL.
#include <deque>
#include <map>
#include <vector>

#include "testbed/serverbox/device_model.h"

namespace tethra::serverbox {

class HidModel : public DeviceModel {
 public:
  HidModel(const SimulatedDevice& device, const DescriptorFile* entry);
  const char* kind() const override { return "hid"; }

  OutAnswer dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data) override;
  std::optional<InAnswer> dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) override;

  // Queues one input report on an interrupt IN endpoint (0: the first one). False when the device has
  // no such endpoint.
  bool queueReport(uint8_t endpointAddress, std::vector<uint8_t> report);
  size_t queuedReports(uint8_t endpointAddress) const;
  const std::vector<uint8_t>& lastOutputReport() const { return lastOutput_; }
  uint8_t idleRate() const { return idle_; }
  uint8_t protocol() const { return protocol_; }

 protected:
  std::optional<ControlAnswer> classOrVendorRequest(const SetupPacket& setup,
                                                    std::span<const uint8_t> outData) override;

 private:
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> reports_;
  std::vector<uint8_t> lastInput_;
  std::vector<uint8_t> lastOutput_;
  uint8_t idle_ = 0;
  uint8_t protocol_ = 1;  // report protocol
};

}  // namespace tethra::serverbox
