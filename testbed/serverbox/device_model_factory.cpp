#include "testbed/serverbox/device_model_factory.h"

#include <algorithm>

#include "testbed/serverbox/hid_model.h"
#include "testbed/serverbox/loopback_model.h"
#include "testbed/serverbox/mass_storage_model.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kHidClass = 3;
constexpr uint8_t kMassStorageClass = 8;
constexpr uint8_t kScsiSubclass = 6;
constexpr uint8_t kBulkOnly = 0x50;
constexpr uint8_t kAttachedScsi = 0x62;

}  // namespace

ModelKind automaticModelKind(const ConfigurationView& configuration, uint8_t deviceClass) {
  const auto& interfaces = configuration.interfaces();
  const bool hid =
      deviceClass == kHidClass || std::any_of(interfaces.begin(), interfaces.end(),
                                              [](const auto& i) { return i.interfaceClass == kHidClass; });
  if (hid) return ModelKind::Hid;
  // A USB Attached SCSI bridge keeps the loopback, so its streams carry data.
  if (configuration.hasInterface(kMassStorageClass, kScsiSubclass, kBulkOnly) &&
      !configuration.hasInterface(kMassStorageClass, kScsiSubclass, kAttachedScsi)) {
    return ModelKind::MassStorage;
  }
  const auto& endpoints = configuration.endpoints();
  if (std::any_of(endpoints.begin(), endpoints.end(),
                  [](const auto& e) { return e.transferType == ConfigurationView::kBulk; })) {
    return ModelKind::Loopback;
  }
  return ModelKind::DescriptorsOnly;
}

std::unique_ptr<DeviceModel> makeDeviceModel(const SimulatedDevice& device, const DescriptorFile* entry) {
  ModelKind kind = device.model.kind;
  if (kind == ModelKind::Automatic) {
    kind = automaticModelKind(ConfigurationView::parse(device.configuration), device.deviceDescriptor[4]);
  }
  switch (kind) {
    case ModelKind::Hid:
      return std::make_unique<HidModel>(device, entry);
    case ModelKind::MassStorage:
      return std::make_unique<MassStorageModel>(device, entry, device.model.diskBlocks);
    case ModelKind::Loopback:
      return std::make_unique<LoopbackModel>(device, entry);
    case ModelKind::Automatic:
    case ModelKind::DescriptorsOnly:
      break;
  }
  return std::make_unique<DeviceModel>(device, entry);
}

}  // namespace tethra::serverbox
