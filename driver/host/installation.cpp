#include "driver/host/installation.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/kernel/wdf_device_interface.h"
#include "platform/sysroot/sysroot.h"

namespace driver_host {
namespace {

namespace fs = std::filesystem;
using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryStore;
using tethra::sysroot::RegistryValue;

constexpr KeyId kMachine = tethra::sysroot::hiveKey(Hive::LocalMachine);
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kRootDevicesKey[] = "SYSTEM\\CurrentControlSet\\Enum\\ROOT";
constexpr char kDeviceClassesKey[] = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
// The first line of the package's driver file.
constexpr char kDriverImageMarker[] = "TethraUDSMBus driver image";

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The file an ImagePath names below the Windows folder ("system32\drivers\x.sys", also after
// "\SystemRoot\"), each part matched without case as Windows does; nothing for ".." or other roots.
std::optional<fs::path> imageFile(std::string imagePath) {
  for (const char* prefix : {"\\SystemRoot\\", "%SystemRoot%\\"}) {
    const size_t length = std::char_traits<char>::length(prefix);
    if (imagePath.size() > length && sameText(std::string_view(imagePath).substr(0, length), prefix))
      imagePath.erase(0, length);
  }
  fs::path path = tethra::sysroot::windowsFolder();
  size_t at = 0;
  while (at <= imagePath.size()) {
    size_t end = imagePath.find('\\', at);
    if (end == std::string::npos) end = imagePath.size();
    const std::string part = imagePath.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == "..") return std::nullopt;
    fs::path next = path / part;
    std::error_code error;
    for (fs::directory_iterator it(path, error), last; !error && it != last; it.increment(error)) {
      if (sameText(it->path().filename().string(), part)) next = it->path();
    }
    path = next;
  }
  return path;
}

std::vector<std::string> subkeys(RegistryStore& store, KeyId key) {
  std::vector<std::string> names;
  std::string name;
  for (uint32_t i = 0; store.enumerateKey(key, i, name) == RegistryResult::Ok; ++i) names.push_back(name);
  return names;
}

}  // namespace

std::optional<Installation> findInstallation(const std::string& serviceName, std::string& why) {
  const std::shared_ptr<RegistryStore> store = tethra::sysroot::registry();
  if (!store) {
    why = "the registry cannot be opened";
    return std::nullopt;
  }
  KeyId service = 0;
  RegistryValue imagePath;
  if (store->openKey(kMachine, kServicesKey + serviceName, service) != RegistryResult::Ok ||
      store->getValue(service, "ImagePath", imagePath) != RegistryResult::Ok || !imagePath.asString()) {
    why = "no service key " + serviceName + " with an ImagePath";
    return std::nullopt;
  }
  const auto image = imageFile(*imagePath.asString());
  std::ifstream in(image.value_or(fs::path()));
  std::string firstLine;
  if (!image || !std::getline(in, firstLine) || firstLine != kDriverImageMarker) {
    why = "the driver file " + *imagePath.asString() + " is missing or is not the driver";
    return std::nullopt;
  }
  KeyId root = 0;
  if (store->openKey(kMachine, kRootDevicesKey, root) == RegistryResult::Ok) {
    for (const std::string& device : subkeys(*store, root)) {
      KeyId deviceKey = 0;
      if (store->openKey(root, device, deviceKey) != RegistryResult::Ok) continue;
      for (const std::string& instance : subkeys(*store, deviceKey)) {
        KeyId node = 0;
        RegistryValue bound;
        if (store->openKey(deviceKey, instance, node) == RegistryResult::Ok &&
            store->getValue(node, "Service", bound) == RegistryResult::Ok &&
            sameText(bound.asString().value_or(""), serviceName)) {
          return Installation{"ROOT\\" + device + "\\" + instance};
        }
      }
    }
  }
  why = "no root-enumerated device node is bound to " + serviceName;
  return std::nullopt;
}

void recordDeviceInterfaces(const Installation& installation) {
  const std::shared_ptr<RegistryStore> store = tethra::sysroot::registry();
  if (!store) return;
  std::vector<tethra::sysroot::RegistryEntry> entries;
  for (const auto& deviceInterface : kernel::wdf::registeredDeviceInterfaces()) {
    entries.push_back({Hive::LocalMachine,
                       kDeviceClassesKey + deviceInterface.guid + "\\" + std::to_string(deviceInterface.instance),
                       "DeviceInstance", RegistryValue::string(installation.deviceInstance)});
  }
  store->setValues(entries);
}

}  // namespace driver_host
