/*
 * Keeps one simulated device's state: who owns it, how it is locked, who is its master and how its
 * commands are to be answered. Ownership is tracked twice, by host name for claim checks and by
 * connection number so that a closing connection can free what it took. One mutex guards this
 * changing state, and results are returned as copies taken under that lock.
 */
#include "testbed/serverbox/box_device.h"

#include <algorithm>

#include "testbed/serverbox/device_catalogue.h"
#include "testbed/serverbox/device_model_factory.h"

namespace tethra::serverbox {
namespace {

// Names must be cut both when stored and when compared, or an overlong host name would not match
// its own stored owner.
std::string cutToOwnerLimit(const std::string& host) {
  return host.substr(0, std::min(host.size(), wire::kMaxHostNameBytes));
}

}  // namespace

// Members initialise in declaration order: this relies on devNO_ and deviceClass_ reading the
// parameter before it is moved, and on the later two reading record_ afterwards.
BoxDevice::BoxDevice(SimulatedDevice record)
    : devNO_(record.devNO),
      deviceClass_(record.deviceDescriptor[4]),
      record_(std::move(record)),
      configuration_(ConfigurationView::parse(record_.configuration)),
      model_(makeDeviceModel(record_, DeviceCatalogue::builtIn().find(record_.catalogueName))) {}

SimulatedDevice BoxDevice::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

Holding BoxDevice::holding() const {
  std::lock_guard lock(mutex_);
  return {record_.owner, lockType_, lockCounter_};
}

CommandAnswers BoxDevice::answers() const {
  std::lock_guard lock(mutex_);
  return record_.answers;
}

void BoxDevice::setAnswers(const CommandAnswers& answers) {
  std::lock_guard lock(mutex_);
  record_.answers = answers;
}

BoxDevice::ClaimOutcome BoxDevice::claim(const std::string& host, int connection) {
  std::lock_guard lock(mutex_);
  const std::string owner = cutToOwnerLimit(host);
  const bool mayTake = record_.owner.empty() || record_.owner == owner;
  ClaimOutcome outcome;
  // A configured claimResult overrides the ownership check: forced success takes the device even
  // from another host, while a forced refusal leaves the owner unchanged.
  outcome.result =
      record_.answers.claimResult.value_or(mayTake ? wire::kClaimedByThisHost : wire::kClaimRefusedInUse);
  if (outcome.result == wire::kClaimedByThisHost) {
    record_.owner = owner;
    claimant_ = connection;
  }
  outcome.holding = {record_.owner, lockType_, lockCounter_};
  return outcome;
}

bool BoxDevice::release(const std::string& host) {
  std::lock_guard lock(mutex_);
  if (record_.owner.empty() || record_.owner != cutToOwnerLimit(host)) return false;
  record_.owner.clear();
  lockType_ = 0;
  lockCounter_ = 0;
  claimant_ = 0;
  return true;
}

bool BoxDevice::releaseClaimOf(int connection) {
  std::lock_guard lock(mutex_);
  // Zero means no connection, so it must not match a device whose claimant_ was reset by
  // setHolding.
  if (connection == 0 || claimant_ != connection || record_.owner.empty()) return false;
  record_.owner.clear();
  lockType_ = 0;
  lockCounter_ = 0;
  claimant_ = 0;
  return true;
}

void BoxDevice::setHolding(Holding holding) {
  std::lock_guard lock(mutex_);
  record_.owner = cutToOwnerLimit(holding.owner);
  lockType_ = holding.lockType;
  lockCounter_ = holding.lockCounter;
  claimant_ = 0;  // held, or freed, from outside any connection
}

BoxDevice::MasterOutcome BoxDevice::setMaster(const std::string& host, int connection) {
  std::lock_guard lock(mutex_);
  const std::string name = cutToOwnerLimit(host);
  MasterOutcome outcome;
  if (!record_.owner.empty() && record_.owner != name) {
    outcome.result = wire::kMasterRefusedInUse;
  } else {
    outcome.result = wire::kMasterSet;
    outcome.gaveDevice = record_.owner.empty();
    // When the host already owns the device, the earlier claimant keeps it.
    if (outcome.gaveDevice) claimant_ = connection;
    record_.owner = name;
    master_ = name;
  }
  outcome.holding = {record_.owner, lockType_, lockCounter_};
  return outcome;
}

std::string BoxDevice::master() const {
  std::lock_guard lock(mutex_);
  return master_;
}

Holding BoxDevice::lock(uint8_t type) {
  std::lock_guard lock(mutex_);
  lockType_ = type;
  // Stops at 255, so a further lock cannot wrap the count to zero.
  if (lockCounter_ < 255) ++lockCounter_;
  return {record_.owner, lockType_, lockCounter_};
}

Holding BoxDevice::unlock() {
  std::lock_guard lock(mutex_);
  if (lockCounter_ > 0) --lockCounter_;
  // The type outlasts nested locks: after two locks, the first unlock leaves count 1 and the type,
  // the second clears both.
  if (lockCounter_ == 0) lockType_ = 0;
  return {record_.owner, lockType_, lockCounter_};
}

uint8_t BoxDevice::grantStreams(uint8_t endpointAddress, uint8_t requested) const {
  const uint32_t most = configuration_.maxStreams(endpointAddress);
  return static_cast<uint8_t>(std::min<uint32_t>(requested, most));
}

}  // namespace tethra::serverbox
