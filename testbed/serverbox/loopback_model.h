#pragma once
// A bulk loopback device: data written to any bulk or interrupt OUT endpoint comes back, in order, on
// any IN endpoint, separately per stream. An IN request takes what is there up to its length and
// waits while nothing is. The buffer is bounded; OUT data beyond it stalls.
#include <deque>
#include <map>

#include "testbed/serverbox/device_model.h"

namespace tethra::serverbox {

class LoopbackModel : public DeviceModel {
 public:
  static constexpr size_t kMaxBufferedBytes = 64u * 1024u * 1024u;

  using DeviceModel::DeviceModel;
  const char* kind() const override { return "loopback"; }

  OutAnswer dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data) override;
  std::optional<InAnswer> dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) override;

  size_t buffered(uint8_t streamID) const;

 private:
  std::map<uint8_t, std::deque<uint8_t>> streams_;
  size_t total_ = 0;
};

}  // namespace tethra::serverbox
