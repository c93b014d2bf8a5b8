#include "testbed/serverbox/hid_model.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kHidClass = 3;
constexpr uint8_t kBootSubclass = 1;
constexpr uint8_t kKeyboardProtocol = 1;

constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kGetIdle = 0x02;
constexpr uint8_t kGetProtocol = 0x03;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kSetIdle = 0x0A;
constexpr uint8_t kSetProtocol = 0x0B;

constexpr uint8_t kUsageKeyA = 0x04;

}  // namespace

HidModel::HidModel(const SimulatedDevice& device, const DescriptorFile* entry) : DeviceModel(device, entry) {
  for (const EndpointInfo& e : configuration().endpoints()) {
    const InterfaceInfo& i = configuration().interfaceOf(e);
    if (e.transferType != ConfigurationView::kInterrupt || !(e.address & 0x80) ||
        i.interfaceClass != kHidClass)
      continue;
    auto& queue = reports_[e.address];
    if (i.subclass == kBootSubclass && i.protocol == kKeyboardProtocol && i.alternate == 0) {
      queue.push_back({0, 0, kUsageKeyA, 0, 0, 0, 0, 0});
      queue.push_back({0, 0, 0, 0, 0, 0, 0, 0});
    }
  }
}

bool HidModel::queueReport(uint8_t endpointAddress, std::vector<uint8_t> report) {
  if (endpointAddress == 0 && !reports_.empty()) endpointAddress = reports_.begin()->first;
  auto it = reports_.find(endpointAddress);
  if (it == reports_.end()) return false;
  it->second.push_back(std::move(report));
  return true;
}

size_t HidModel::queuedReports(uint8_t endpointAddress) const {
  auto it = reports_.find(endpointAddress);
  return it == reports_.end() ? 0 : it->second.size();
}

OutAnswer HidModel::dataOut(uint8_t endpointAddress, uint8_t, std::span<const uint8_t> data) {
  if (halted(endpointAddress)) return {wire::kStatusStall, 0};
  lastOutput_.assign(data.begin(), data.end());
  return {wire::kStatusOk, static_cast<uint32_t>(data.size())};
}

std::optional<InAnswer> HidModel::dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) {
  auto it = reports_.find(endpointAddress);
  if (it == reports_.end()) return DeviceModel::dataIn(endpointAddress, streamID, maxLength);
  if (halted(endpointAddress)) return stalled();
  if (it->second.empty()) return std::nullopt;
  std::vector<uint8_t> report = std::move(it->second.front());
  it->second.pop_front();
  lastInput_ = report;
  if (report.size() > maxLength) report.resize(maxLength);
  return InAnswer{wire::kStatusOk, std::move(report)};
}

std::optional<ControlAnswer> HidModel::classOrVendorRequest(const SetupPacket& setup,
                                                            std::span<const uint8_t> outData) {
  if (setup.type() != SetupPacket::kClass || setup.recipient() != SetupPacket::kToInterface)
    return std::nullopt;
  switch (setup.request) {
    case kGetReport: {
      std::vector<uint8_t> report = lastInput_;
      if (report.empty()) report.assign(setup.length, 0);
      return ControlAnswer{wire::kStatusOk, std::move(report)};
    }
    case kGetIdle:
      return ControlAnswer{wire::kStatusOk, {idle_}};
    case kGetProtocol:
      return ControlAnswer{wire::kStatusOk, {protocol_}};
    case kSetReport:
      lastOutput_.assign(outData.begin(), outData.end());
      return ControlAnswer{};
    case kSetIdle:
      idle_ = static_cast<uint8_t>(setup.value >> 8);
      return ControlAnswer{};
    case kSetProtocol:
      protocol_ = static_cast<uint8_t>(setup.value & 0xFF);
      return ControlAnswer{};
    default:
      return std::nullopt;
  }
}

}  // namespace tethra::serverbox
