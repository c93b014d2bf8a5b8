/*
 * Installs and uninstalls drivers described by INF files, against the registry store and the
 * Windows INF folder. An install parses the INF, finds the device nodes with the hardware id,
 * picks a driver section, copies the INF under a free oem name and writes the driver's details to
 * each matching node. The InfPath value written there is what the uninstall later compares to tell
 * whether an INF is still in use. IsWow64Process answers from the architecture stored in the same
 * registry. The exported functions become available by name through registerSetupLibraries.
 */
#include "platform/win32/setup_libraries.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/file_access.h"
#include "platform/win32/inf_file.h"
#include "platform/win32/library.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/win32_error.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryStore;
using tethra::sysroot::RegistryValue;

constexpr KeyId kMachine = tethra::sysroot::hiveKey(Hive::LocalMachine);
constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum";

// Lets an exported function set the last error and return FALSE in one statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative char values.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What an INF model line leads to: the install section it names, the text on its left side, and
// the service that section adds.
struct DriverChoice {
  std::string section;
  std::string description;
  std::string service;
};

// Walks Manufacturer lines to their models sections, then to the model line listing the hardware
// id. Gives nothing when no model matches, or when the first match has no service to install.
std::optional<DriverChoice> chooseDriver(const win32::InfDocument& inf, std::string_view hardwareId) {
  const auto manufacturer = inf.findSection("Manufacturer");
  if (!manufacturer) return std::nullopt;
  for (const win32::InfLine& line : inf.sections[*manufacturer]) {
    if (line.fields.empty()) continue;
    std::vector<std::string> candidates;
    // Decorated names are tried before the plain one: the fields "Acme", "NTamd64" give
    // "Acme.NTamd64", then "Acme".
    for (size_t i = 1; i < line.fields.size(); ++i) candidates.push_back(line.fields[0] + "." + line.fields[i]);
    candidates.push_back(line.fields[0]);
    for (const std::string& models : candidates) {
      const auto index = inf.findSection(models);
      if (!index) continue;
      for (const win32::InfLine& model : inf.sections[*index]) {
        // Field 0 is the install section and the ids follow it, so a line with fewer than two
        // fields cannot match a device.
        if (model.fields.size() < 2) continue;
        const bool listed = std::any_of(model.fields.begin() + 1, model.fields.end(),
                                        [&](const std::string& id) { return equalNoCase(id, hardwareId); });
        if (!listed) continue;
        DriverChoice choice{model.fields[0], model.key.value_or(""), {}};
        const auto services = inf.findSection(choice.section + ".Services");
        // The first matching model decides: without a services section the search ends here
        // instead of moving on to other models.
        if (!services) return std::nullopt;
        for (const win32::InfLine& service : inf.sections[*services]) {
          // With several AddService lines, the last one that has a field wins.
          if (service.key && equalNoCase(*service.key, "AddService") && !service.fields.empty())
            choice.service = service.fields[0];
        }
        if (choice.service.empty()) return std::nullopt;
        return choice;
      }
      break;  // the first models section found is the one the platform would use
    }
  }
  return std::nullopt;
}

// Every node of the tree (setupapi.h), with one of its values.
std::vector<std::pair<std::string, RegistryValue>> nodesWithValue(RegistryStore& store, const char* valueName) {
  std::vector<std::pair<std::string, RegistryValue>> nodes;
  KeyId enumKey = 0;
  if (store.openKey(kMachine, kEnumKey, enumKey) != RegistryResult::Ok) return nodes;
  std::string a, b, c;
  for (uint32_t i = 0; store.enumerateKey(enumKey, i, a) == RegistryResult::Ok; ++i) {
    KeyId ak = 0;
    if (store.openKey(enumKey, a, ak) != RegistryResult::Ok) continue;
    for (uint32_t j = 0; store.enumerateKey(ak, j, b) == RegistryResult::Ok; ++j) {
      KeyId bk = 0;
      if (store.openKey(ak, b, bk) != RegistryResult::Ok) continue;
      for (uint32_t k = 0; store.enumerateKey(bk, k, c) == RegistryResult::Ok; ++k) {
        KeyId node = 0;
        // Fresh for each node, so a node that lacks the value is still listed, with a default
        // value and not its predecessor's.
        RegistryValue value;
        if (store.openKey(bk, c, node) == RegistryResult::Ok) store.getValue(node, valueName, value);
        nodes.emplace_back(a + "\\" + b + "\\" + c, value);
      }
    }
  }
  return nodes;
}

// Every node that lists the hardware id (without case).
std::vector<std::string> nodesWith(RegistryStore& store, std::string_view hardwareId) {
  std::vector<std::string> found;
  for (const auto& [node, value] : nodesWithValue(store, "HardwareID")) {
    const auto ids = value.asMultiString();
    if (ids && std::any_of(ids->begin(), ids->end(), [&](const std::string& id) { return equalNoCase(id, hardwareId); }))
      found.push_back(node);
  }
  return found;
}

// Whether a node's driver came from the INF of that name.
bool infInUse(RegistryStore& store, std::string_view infName) {
  const auto nodes = nodesWithValue(store, "InfPath");
  // A value that is not a string counts as empty, which cannot match because the caller has
  // already refused an empty INF name.
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const auto& node) { return equalNoCase(node.second.asString().value_or(""), infName); });
}

}  // namespace

// Checks everything before changing anything: arguments, INF file, signature, matching nodes, then
// driver. The file copy and the registry write come last, so a refusal up to that point leaves no
// trace.
BOOL UpdateDriverForPlugAndPlayDevicesA(HWND /*parent*/, const char* hardwareId, const char* fullInfPath,
                                        DWORD /*installFlags*/, BOOL* rebootRequired) {
  // Set before the first check and not changed afterwards, so the caller reads FALSE even when the
  // call fails.
  if (rebootRequired != nullptr) *rebootRequired = FALSE;
  if (hardwareId == nullptr || fullInfPath == nullptr || *hardwareId == '\0') return fail(ERROR_INVALID_PARAMETER);
  const auto source = win32::resolvePath(fullInfPath);
  std::error_code error;
  // The error_code overload reports a file system problem as false and does not throw.
  if (!source || !std::filesystem::is_regular_file(*source, error)) return fail(ERROR_FILE_NOT_FOUND);
  std::ifstream in(*source, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The limit is 4,194,304 bytes; a file of exactly that size still passes.
  if (text.str().size() > 4 * 1024 * 1024) return fail(ERROR_NOT_ENOUGH_MEMORY);
  const win32::InfDocument inf = win32::parseInf(text.str());
  const auto signature = inf.value("Version", "Signature");
  if (!signature || !(equalNoCase(*signature, "$Windows NT$") || equalNoCase(*signature, "$Chicago$")))
    return fail(ERROR_WRONG_INF_STYLE);
  const auto store = tethra::sysroot::registry();
  if (!store) return fail(ERROR_GEN_FAILURE);
  const std::vector<std::string> nodes = nodesWith(*store, hardwareId);
  if (nodes.empty()) return fail(ERROR_NO_SUCH_DEVINST);
  const std::optional<DriverChoice> driver = chooseDriver(inf, hardwareId);
  if (!driver) return fail(ERROR_NO_DRIVER_SELECTED);

  std::string oemName;
  // Takes the first free number: with oem0.inf and oem1.inf present, the copy becomes oem2.inf.
  // The TRUE argument makes CopyFileA refuse an existing target, so the copy itself is the test
  // and no separate existence check can go stale. Any other error ends the call with CopyFileA's
  // last error in place.
  for (unsigned n = 0; n < 100000 && oemName.empty(); ++n) {
    const std::string name = "oem" + std::to_string(n) + ".inf";
    const std::string target = "C:\\Windows\\INF\\" + name;
    if (CopyFileA(fullInfPath, target.c_str(), TRUE)) oemName = name;
    else if (GetLastError() != ERROR_FILE_EXISTS) return FALSE;
  }
  if (oemName.empty()) return fail(ERROR_GEN_FAILURE);
  // Four values per node, gathered first and handed over in one setValues call; two matching nodes
  // make eight entries.
  std::vector<tethra::sysroot::RegistryEntry> entries;
  for (const std::string& node : nodes) {
    const std::string key = std::string(kEnumKey) + "\\" + node;
    entries.push_back({Hive::LocalMachine, key, "Service", RegistryValue::string(driver->service)});
    entries.push_back({Hive::LocalMachine, key, "DeviceDesc", RegistryValue::string(driver->description)});
    // The bare file name, without its folder, since infInUse compares it with the name given to
    // SetupUninstallOEMInfA.
    entries.push_back({Hive::LocalMachine, key, "InfPath", RegistryValue::string(oemName)});
    entries.push_back({Hive::LocalMachine, key, "InfSection", RegistryValue::string(driver->section)});
  }
  if (store->setValues(entries) != RegistryResult::Ok) {
    // Removes the copy that no node will refer to. This comes before fail, so that DeleteFileA
    // cannot replace the error reported.
    DeleteFileA(("C:\\Windows\\INF\\" + oemName).c_str());
    return fail(ERROR_GEN_FAILURE);
  }
  return TRUE;
}

BOOL SetupUninstallOEMInfA(const char* infFileName, DWORD flags, void* /*reserved*/) {
  // A bare file name is required: a separator or colon would let the path built below point
  // outside the INF folder.
  if (infFileName == nullptr || *infFileName == '\0' || std::string_view(infFileName).find_first_of("\\/:") != std::string_view::npos)
    return fail(ERROR_INVALID_PARAMETER);
  const std::string path = std::string("C:\\Windows\\INF\\") + infFileName;
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(ERROR_FILE_NOT_FOUND);
  const auto store = tethra::sysroot::registry();
  if (!store) return fail(ERROR_GEN_FAILURE);
  // SUOI_FORCEDELETE skips the search for nodes; the values of nodes that name this INF are not
  // changed here.
  if ((flags & SUOI_FORCEDELETE) == 0 && infInUse(*store, infFileName)) return fail(ERROR_INF_IN_USE_BY_DEVICES);
  return DeleteFileA(path.c_str());
}

// The process handle is ignored: the answer is TRUE for any process when the stored architecture
// is AMD64 or ARM64. A missing key or value is no failure; the call succeeds with FALSE as the
// answer.
BOOL IsWow64Process(HANDLE /*process*/, BOOL* wow64Process) {
  if (wow64Process == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *wow64Process = FALSE;
  const auto store = tethra::sysroot::registry();
  if (!store) return fail(ERROR_GEN_FAILURE);
  KeyId key = 0;
  RegistryValue value;
  if (store->openKey(kMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", key) ==
          RegistryResult::Ok &&
      store->getValue(key, "PROCESSOR_ARCHITECTURE", value) == RegistryResult::Ok) {
    const std::string architecture = value.asString().value_or("");
    *wow64Process = equalNoCase(architecture, "AMD64") || equalNoCase(architecture, "ARM64") ? TRUE : FALSE;
  }
  return TRUE;
}

namespace win32 {

// The casts to FARPROC drop the signatures, so a caller must cast back to the exact function type
// before calling.
void registerSetupLibraries() {
  registerLibrary("newdev.dll", {{0, "UpdateDriverForPlugAndPlayDevicesA",
                                  reinterpret_cast<FARPROC>(&UpdateDriverForPlugAndPlayDevicesA)}});
  registerLibrary("setupapi.dll",
                  {{0, "SetupUninstallOEMInfA", reinterpret_cast<FARPROC>(&SetupUninstallOEMInfA)}});
  registerLibrary("kernel32", {{0, "IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process)}});
}

}  // namespace win32
