#pragma once
// A bulk loopback device: data written to any bulk or interrupt OUT endpoint comes back, in order, on
// any IN endpoint, separately per stream. An IN request takes what is there up to its length and
// waits while nothing is. The buffer is bounded; OUT data beyond it stalls.
//
// OUT buffers are kept as they came (moved in, not copied), and an IN request as long as the oldest
// buffer takes it whole; sent answers come back to a small pool, so steady streaming allocates nothing.
#include <deque>
#include <map>
#include <vector>

#include "testbed/serverbox/device_model.h"

namespace tethra::serverbox {

class LoopbackModel : public DeviceModel {
 public:
  static constexpr size_t kMaxBufferedBytes = 64u * 1024u * 1024u;

  using DeviceModel::DeviceModel;
  const char* kind() const override { return "loopback"; }

  OutAnswer dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data) override;
  std::optional<InAnswer> dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) override;
  OutAnswer takeOut(uint8_t endpointAddress, uint8_t streamID, std::vector<uint8_t>& data) override;
  void recycle(std::vector<uint8_t>&& buffer) override;

  size_t buffered(uint8_t streamID) const;

 private:
  static constexpr size_t kPooledBuffers = 16;

  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t offset = 0;  // bytes before it are taken
  };
  struct Stream {
    std::deque<Chunk> chunks;
    size_t bytes = 0;
  };

  bool accepts(uint8_t endpointAddress, size_t n) const;
  void keep(uint8_t streamID, std::vector<uint8_t>&& bytes);
  std::vector<uint8_t> pooled();

  std::map<uint8_t, Stream> streams_;
  size_t total_ = 0;
  std::vector<std::vector<uint8_t>> pool_;
};

}  // namespace tethra::serverbox
