#include "testbed/serverbox/device_model.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;

constexpr uint16_t kEndpointHalt = 0;

constexpr uint8_t kDescDevice = 0x01;
constexpr uint8_t kDescConfiguration = 0x02;
constexpr uint8_t kDescString = 0x03;
constexpr uint8_t kDescQualifier = 0x06;
constexpr uint8_t kDescOtherSpeed = 0x07;
constexpr uint8_t kDescBos = 0x0F;
constexpr uint8_t kDescHid = 0x21;
constexpr uint8_t kDescReport = 0x22;

constexpr uint16_t kLangIdEnglishUs = 0x0409;
constexpr size_t kMaxDescriptorBytes = 255;

// UTF-8 to UTF-16LE code units; a malformed byte becomes U+FFFD.
std::vector<uint16_t> utf16(const std::string& s) {
  std::vector<uint16_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
    }
    if (n > 1) {
      if (i + n > s.size()) {
        n = 1;
      } else {
        cp = c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace

DeviceModel::DeviceModel(const SimulatedDevice& device, const DescriptorFile* entry)
    : device_(device), entry_(entry), configuration_(ConfigurationView::parse(device.configuration)) {}

ControlAnswer DeviceModel::control(const SetupPacket& setup, std::span<const uint8_t> outData) {
  std::optional<ControlAnswer> answer =
      setup.type() == SetupPacket::kStandard ? standardRequest(setup) : classOrVendorRequest(setup, outData);
  if (!answer) return {wire::kStatusStall, {}};
  if (!setup.directionIn()) answer->data.clear();
  if (answer->data.size() > setup.length) answer->data.resize(setup.length);
  return *answer;
}

std::optional<ControlAnswer> DeviceModel::classOrVendorRequest(const SetupPacket&, std::span<const uint8_t>) {
  return std::nullopt;
}

std::optional<ControlAnswer> DeviceModel::standardRequest(const SetupPacket& setup) {
  const auto low = static_cast<uint8_t>(setup.index & 0xFF);
  switch (setup.request) {
    case kGetDescriptor: {
      auto bytes = descriptor(setup);
      if (!bytes) return std::nullopt;
      return ControlAnswer{wire::kStatusOk, std::move(*bytes)};
    }
    case kGetStatus: {
      uint8_t first = 0;
      if (setup.recipient() == SetupPacket::kToDevice) {
        first = (configuration_.attributes() & 0x40) ? 1 : 0;  // self-powered
      } else if (setup.recipient() == SetupPacket::kToEndpoint) {
        first = halted(low) ? 1 : 0;
      }
      return ControlAnswer{wire::kStatusOk, {first, 0}};
    }
    case kClearFeature:
    case kSetFeature:
      if (setup.recipient() == SetupPacket::kToEndpoint && setup.value == kEndpointHalt) {
        if (setup.request == kSetFeature) {
          halt(low);
        } else {
          resetPipe(low);
        }
      }
      return ControlAnswer{};
    case kSetAddress:
      return ControlAnswer{};
    case kGetConfiguration:
      return ControlAnswer{wire::kStatusOk, {configurationValue_}};
    case kSetConfiguration: {
      const int16_t status = setConfiguration(static_cast<uint8_t>(setup.value));
      if (status != wire::kStatusOk) return std::nullopt;
      return ControlAnswer{};
    }
    case kGetInterface: {
      for (const InterfaceInfo& i : configuration_.interfaces()) {
        if (i.number == low) return ControlAnswer{wire::kStatusOk, {alternates_[low]}};
      }
      return std::nullopt;
    }
    case kSetInterface: {
      if (setInterface(low, static_cast<uint8_t>(setup.value)) != wire::kStatusOk) return std::nullopt;
      return ControlAnswer{};
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> DeviceModel::descriptor(const SetupPacket& setup) const {
  const auto type = static_cast<uint8_t>(setup.value >> 8);
  const auto index = static_cast<uint8_t>(setup.value & 0xFF);
  auto present = [](const std::vector<uint8_t>& b) -> std::optional<std::vector<uint8_t>> {
    if (b.empty()) return std::nullopt;
    return b;
  };
  if (setup.recipient() == SetupPacket::kToInterface) {
    // HID class descriptors are fetched with a standard request to the interface.
    const auto interfaceNumber = static_cast<uint8_t>(setup.index & 0xFF);
    if (type == kDescReport && entry_) {
      auto it = entry_->reports.find(interfaceNumber);
      if (it != entry_->reports.end()) return it->second;
    }
    if (type == kDescHid) {
      for (const InterfaceInfo& i : configuration_.interfaces()) {
        if (i.number == interfaceNumber && !i.hidDescriptor.empty()) return i.hidDescriptor;
      }
    }
    return std::nullopt;
  }
  switch (type) {
    case kDescDevice:
      return std::vector<uint8_t>(device_.deviceDescriptor.begin(), device_.deviceDescriptor.end());
    case kDescConfiguration:
      if (entry_ && index < entry_->configurations.size()) return entry_->configurations[index];
      if (index == 0) return device_.configuration;
      return std::nullopt;
    case kDescString:
      return present(stringDescriptor(index));
    case kDescQualifier:
      return entry_ ? present(entry_->qualifier) : std::nullopt;
    case kDescOtherSpeed:
      return entry_ ? present(entry_->otherSpeed) : std::nullopt;
    case kDescBos:
      return entry_ ? present(entry_->bos) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> DeviceModel::stringDescriptor(uint8_t index) const {
  if (index == 0) {
    return {4, kDescString, static_cast<uint8_t>(kLangIdEnglishUs & 0xFF),
            static_cast<uint8_t>(kLangIdEnglishUs >> 8)};
  }
  std::string text;
  bool found = false;
  if (entry_) {
    found = entry_->strings.count(index) != 0;
    text = entry_->stringAt(index);
  } else {
    // Without the catalogue entry only the record's three strings are known.
    const std::pair<uint8_t, const std::string*> known[] = {
        {device_.deviceDescriptor[14], &device_.manufacturer},
        {device_.deviceDescriptor[15], &device_.product},
        {device_.deviceDescriptor[16], &device_.serial}};
    for (const auto& [i, s] : known) {
      if (i == index && !s->empty()) {
        found = true;
        text = *s;
      }
    }
  }
  if (!found) return {};
  std::vector<uint16_t> units = utf16(text);
  units.resize(std::min(units.size(), (kMaxDescriptorBytes - 2) / 2));
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * units.size()), kDescString};
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

int16_t DeviceModel::setConfiguration(uint8_t value) {
  bool known = value == 0 || value == configuration_.configurationValue();
  if (!known && entry_) {
    for (const auto& c : entry_->configurations) {
      if (ConfigurationView::parse(c).configurationValue() == value) known = true;
    }
  }
  if (!known) return wire::kStatusStall;
  configurationValue_ = value;
  alternates_.clear();
  halted_.clear();
  return wire::kStatusOk;
}

int16_t DeviceModel::setInterface(uint8_t interfaceNumber, uint8_t alternate) {
  for (const InterfaceInfo& i : configuration_.interfaces()) {
    if (i.number == interfaceNumber && i.alternate == alternate) {
      alternates_[interfaceNumber] = alternate;
      return wire::kStatusOk;
    }
  }
  return wire::kStatusStall;
}

int16_t DeviceModel::resetPipe(uint8_t endpointAddress) {
  halted_.erase(endpointAddress);
  pipeWasReset(endpointAddress);
  return wire::kStatusOk;
}

OutAnswer DeviceModel::dataOut(uint8_t endpointAddress, uint8_t, std::span<const uint8_t> data) {
  if (halted(endpointAddress)) return {wire::kStatusStall, 0};
  return {wire::kStatusOk, static_cast<uint32_t>(data.size())};
}

std::optional<InAnswer> DeviceModel::dataIn(uint8_t endpointAddress, uint8_t, uint32_t) {
  if (halted(endpointAddress)) return stalled();
  return std::nullopt;
}

}  // namespace tethra::serverbox
