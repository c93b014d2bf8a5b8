#pragma once
// A mass-storage disk behind the bulk-only transport: a 31-byte command block wrapper on bulk OUT,
// the data phase, a 13-byte status wrapper on bulk IN. SCSI commands: TEST UNIT READY, REQUEST
// SENSE, INQUIRY (standard data), READ CAPACITY(10), READ(10) and WRITE(10) on an in-memory image of
// 512-byte blocks; anything else fails with ILLEGAL REQUEST and its sense. Class requests: GET MAX LUN
// (one unit) and the bulk-only reset.
//
// A failed command that expected IN data halts the IN endpoint, and its status wrapper follows once
// the halt is cleared; one that expected OUT data takes and drops the host's data. A wrapper with a
// bad signature or size halts both endpoints. Disagreements on direction or size end with a phase
// error status.
#include <array>
#include <span>
#include <vector>

#include "testbed/serverbox/device_model.h"

namespace tethra::serverbox {

class MassStorageModel : public DeviceModel {
 public:
  static constexpr uint32_t kBlockBytes = 512;

  MassStorageModel(const SimulatedDevice& device, const DescriptorFile* entry, uint32_t blocks);
  const char* kind() const override { return "mass-storage"; }

  OutAnswer dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data) override;
  std::optional<InAnswer> dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) override;

  std::span<uint8_t> disk() { return disk_; }
  std::span<const uint8_t> disk() const { return disk_; }
  uint8_t inEndpoint() const { return inEndpoint_; }
  uint8_t outEndpoint() const { return outEndpoint_; }

 protected:
  std::optional<ControlAnswer> classOrVendorRequest(const SetupPacket& setup,
                                                    std::span<const uint8_t> outData) override;

 private:
  enum class Phase { Command, DataIn, DataOut, Status };
  enum : uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };

  void commandBlock(std::span<const uint8_t> wrapper);
  void execute(const std::array<uint8_t, 16>& cb);
  void sendData(std::vector<uint8_t> data);
  void receiveData(uint32_t needed);
  void checkCondition(uint8_t key, uint8_t asc);
  void finishDataOut();
  void reset();

  uint8_t inEndpoint_ = 0;
  uint8_t outEndpoint_ = 0;
  std::vector<uint8_t> disk_;

  Phase phase_ = Phase::Command;
  uint32_t tag_ = 0;
  uint32_t hostLength_ = 0;  // dCBWDataTransferLength
  bool hostIn_ = false;
  uint32_t residue_ = 0;
  uint8_t status_ = kPassed;
  std::vector<uint8_t> inData_;
  size_t inOffset_ = 0;
  std::vector<uint8_t> outData_;
  uint32_t outExpected_ = 0;  // bytes the host will send in this data phase
  uint32_t writeLba_ = 0;
  uint32_t writeBytes_ = 0;  // 0: the OUT data is dropped
  uint8_t senseKey_ = 0;
  uint8_t senseCode_ = 0;
};

}  // namespace tethra::serverbox
