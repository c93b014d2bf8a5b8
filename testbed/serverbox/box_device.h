#pragma once
// One device of a running box: its record, who holds it (owner, lock type and counter, and the
// connection whose claim made the owner), how it answers commands, and the model behind its transfers.
// Thread-safe: the holding and the answers under one lock, the model under its own (withModel).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/serverbox/device_model.h"
#include "testbed/serverbox/simulated_device.h"

namespace tethra::serverbox {

struct Holding {
  std::string owner;  // host identifier of the holder, at most 64 bytes; empty when free
  uint8_t lockType = 0;
  uint8_t lockCounter = 0;
};

class BoxDevice {
 public:
  // Builds the device's model; throws std::invalid_argument when it cannot.
  explicit BoxDevice(SimulatedDevice record);

  uint8_t devNO() const { return devNO_; }
  const ConfigurationView& configuration() const { return configuration_; }
  uint8_t deviceClass() const { return deviceClass_; }
  // The record with the current owner.
  SimulatedDevice record() const;
  Holding holding() const;
  CommandAnswers answers() const;
  void setAnswers(const CommandAnswers& answers);

  struct ClaimOutcome {
    uint8_t result = 0;
    Holding holding;  // after the claim
  };
  // A claim by `host` (cut to 64 bytes) on connection `connection`: the configured result, or 1 when
  // the device is free or held by `host` and 2 otherwise; result 1 makes `host` the owner and
  // `connection` the claimant.
  ClaimOutcome claim(const std::string& host, int connection = 0);
  // False when the device is free or held by another host; else it becomes free and unlocked.
  bool release(const std::string& host);
  // A connection ended: when its claim holds the device, the device becomes free and unlocked (true).
  bool releaseClaimOf(int connection);
  // Sets the holding unconditionally (another host's claim or release).
  void setHolding(Holding holding);
  struct MasterOutcome {
    int8_t result = 0;        // wire::kMasterSet or wire::kMasterRefusedInUse
    bool gaveDevice = false;  // the device was free and now belongs to `host`
    Holding holding;          // after the request
  };
  // `host` asks to become the device's master: granted when the device is free (it is then given to
  // `host`) or already held by `host`; refused while another host holds it.
  MasterOutcome setMaster(const std::string& host, int connection = 0);
  std::string master() const;

  // One more lock of `type`; unlock takes one away and clears the type at zero.
  Holding lock(uint8_t type);
  Holding unlock();
  // The number of streams the endpoint can open, at most `requested`.
  uint8_t grantStreams(uint8_t endpointAddress, uint8_t requested) const;

  template <class F>
  auto withModel(F&& f) {
    std::lock_guard lock(modelMutex_);
    return f(*model_);
  }

 private:
  const uint8_t devNO_;
  const uint8_t deviceClass_;
  mutable std::mutex mutex_;
  SimulatedDevice record_;
  uint8_t lockType_ = 0;
  uint8_t lockCounter_ = 0;
  std::string master_;
  int claimant_ = 0;                       // the connection whose claim holds the device; 0 when none does
  const ConfigurationView configuration_;  // never changes, read without the lock

  std::mutex modelMutex_;
  std::unique_ptr<DeviceModel> model_;
};

}  // namespace tethra::serverbox
