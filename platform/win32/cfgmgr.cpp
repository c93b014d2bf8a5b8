#include "platform/win32/cfgmgr.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;

struct DeviceNodes {
  std::mutex mutex;
  std::map<std::string, DEVINST> located;               // by upper-cased id
  std::map<DEVINST, std::string> ids;                   // as first located
  std::map<std::string, win32::EjectOutcome> outcomes;  // by upper-cased id
  std::vector<std::string> ejected;
  DEVINST next = 1;
};

DeviceNodes& nodes() {
  static DeviceNodes instance;
  return instance;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// enumerator\device\instance, each part non-empty, no control characters, within the platform's length.
bool wellFormed(const std::u16string& id) {
  if (id.empty() || id.size() >= MAX_DEVICE_ID_LEN) return false;
  if (std::any_of(id.begin(), id.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; })) return false;
  if (std::count(id.begin(), id.end(), u'\\') != 2) return false;
  return id.front() != u'\\' && id.back() != u'\\' && id.find(u"\\\\") == std::u16string::npos;
}

CONFIGRET present(const std::string& id) {
  auto store = tethra::sysroot::registry();
  if (!store) return CR_REGISTRY_ERROR;
  KeyId key = 0;
  switch (store->openKey(tethra::sysroot::hiveKey(Hive::LocalMachine),
                         "SYSTEM\\CurrentControlSet\\Enum\\" + id, key)) {
    case RegistryResult::Ok:
      return CR_SUCCESS;
    case RegistryResult::StoreFailure:
      return CR_REGISTRY_ERROR;
    default:
      return CR_NO_SUCH_DEVNODE;
  }
}

}  // namespace

CONFIGRET CM_Locate_DevNodeW(DEVINST* devInst, const WCHAR* deviceId, ULONG flags) {
  if (devInst == nullptr) return CR_INVALID_POINTER;
  *devInst = 0;
  if (flags != CM_LOCATE_DEVNODE_NORMAL) return CR_INVALID_FLAG;
  if (deviceId == nullptr) return CR_INVALID_POINTER;
  const std::u16string wide(deviceId);
  if (!wellFormed(wide)) return CR_INVALID_DEVICE_ID;
  const std::string id = tethra::sysroot::utf16ToUtf8(wide);
  if (const CONFIGRET found = present(id); found != CR_SUCCESS) return found;
  DeviceNodes& all = nodes();
  const std::lock_guard lock(all.mutex);
  auto [at, added] = all.located.try_emplace(upper(id), all.next);
  if (added) all.ids.emplace(all.next++, id);
  *devInst = at->second;
  return CR_SUCCESS;
}

CONFIGRET CM_Request_Device_EjectW(DEVINST devInst, PNP_VETO_TYPE* vetoType, WCHAR* vetoName,
                                   ULONG nameLength, ULONG flags) {
  if (vetoType != nullptr) *vetoType = PNP_VetoTypeUnknown;
  if (vetoName != nullptr && nameLength == 0) return CR_INVALID_POINTER;
  if (vetoName != nullptr) vetoName[0] = u'\0';
  if (flags != 0) return CR_INVALID_FLAG;
  DeviceNodes& all = nodes();
  std::string id;
  win32::EjectOutcome outcome;
  {
    const std::lock_guard lock(all.mutex);
    const auto at = all.ids.find(devInst);
    if (at == all.ids.end()) return CR_INVALID_DEVNODE;
    id = at->second;
    if (const auto set = all.outcomes.find(upper(id)); set != all.outcomes.end()) outcome = set->second;
  }
  if (const CONFIGRET found = present(id); found != CR_SUCCESS) return found;
  if (outcome.vetoType != PNP_VetoTypeUnknown) outcome.result = CR_REMOVE_VETOED;
  if (outcome.result != CR_SUCCESS) {
    if (vetoType != nullptr) *vetoType = outcome.vetoType;
    if (vetoName != nullptr) {
      const size_t length = std::min<size_t>(outcome.vetoName.size(), nameLength - 1);
      std::copy_n(outcome.vetoName.begin(), length, vetoName);
      vetoName[length] = u'\0';
    }
    return outcome.result;
  }
  const std::lock_guard lock(all.mutex);
  all.ejected.push_back(id);
  return CR_SUCCESS;
}

namespace win32 {

void setEjectOutcome(const std::string& instanceId, EjectOutcome outcome) {
  DeviceNodes& all = nodes();
  const std::lock_guard lock(all.mutex);
  all.outcomes[upper(instanceId)] = std::move(outcome);
}

std::vector<std::string> ejectedDevices() {
  DeviceNodes& all = nodes();
  const std::lock_guard lock(all.mutex);
  return all.ejected;
}

void resetDeviceNodes() {
  DeviceNodes& all = nodes();
  const std::lock_guard lock(all.mutex);
  all.located.clear();
  all.ids.clear();
  all.outcomes.clear();
  all.ejected.clear();
}

}  // namespace win32
