#pragma once
// Builds the model a device's ModelChoice names; Automatic picks one from the descriptors.
#include <memory>

#include "testbed/serverbox/device_model.h"

namespace tethra::serverbox {

ModelKind automaticModelKind(const ConfigurationView& configuration, uint8_t deviceClass);

// `entry` may be null (a device built outside the catalogue). Throws std::invalid_argument for a
// choice the device cannot carry (a disk of 0 blocks).
std::unique_ptr<DeviceModel> makeDeviceModel(const SimulatedDevice& device, const DescriptorFile* entry);

}  // namespace tethra::serverbox
