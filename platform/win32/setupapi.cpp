#include "platform/win32/setupapi.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace {

namespace fs = std::filesystem;

class DeviceInfoSet final : public win32::Object {
 public:
  DeviceInfoSet(const GUID& interfaceClass, std::vector<std::u16string> paths)
      : interfaceClass_(interfaceClass), paths_(std::move(paths)) {}

  bool closableByCloseHandle() const override { return false; }

  const GUID& interfaceClass() const { return interfaceClass_; }
  const std::vector<std::u16string>& paths() const { return paths_; }

 private:
  const GUID interfaceClass_;
  const std::vector<std::u16string> paths_;  // snapshot at creation, in instance order
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The whole name as a decimal instance number, or nothing ("01" and "+1" are not instances).
std::optional<unsigned> instanceNumber(const std::string& name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

std::vector<std::u16string> presentInterfaces(const GUID& interfaceClass) {
  const fs::path folder =
      tethra::sysroot::deviceInterfaceSocket(win32::guidToString(interfaceClass), 0).parent_path();
  std::vector<std::pair<unsigned, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::optional<unsigned> instance = instanceNumber(it->path().filename().string());
    std::error_code statusError;
    if (instance && it->is_socket(statusError)) found.emplace_back(*instance, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::u16string> paths;
  for (const auto& [instance, path] : found) paths.push_back(tethra::sysroot::utf8ToUtf16(path.string()));
  return paths;
}

std::shared_ptr<DeviceInfoSet> referenceSet(HDEVINFO handle) {
  return win32::referenceObject<DeviceInfoSet>(handle);
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND /*parent*/, DWORD flags) {
  if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (classGuid == nullptr || enumerator != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::u16string> paths;
  try {
    paths = presentInterfaces(*classGuid);
  } catch (const std::exception&) {
    // No sysroot can be found or made.
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  return win32::insertObject(std::make_shared<DeviceInfoSet>(*classGuid, std::move(paths)));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (deviceInfoData != nullptr || interfaceClassGuid == nullptr || deviceInterfaceData == nullptr)
    return fail(ERROR_INVALID_PARAMETER);
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (!(*interfaceClassGuid == set->interfaceClass()) || memberIndex >= set->paths().size())
    return fail(ERROR_NO_MORE_ITEMS);
  deviceInterfaceData->InterfaceClassGuid = set->interfaceClass();
  deviceInterfaceData->Flags = SPINT_ACTIVE;
  deviceInterfaceData->Reserved = ULONG_PTR{memberIndex} + 1;  // names the member for the detail call
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData) {
  if (win32::detail::shouldFail(win32::FailurePoint::SetupDiGetDeviceInterfaceDetail))
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (deviceInterfaceData == nullptr || deviceInfoData != nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  const ULONG_PTR member = deviceInterfaceData->Reserved;
  if (member == 0 || member > set->paths().size() ||
      !(deviceInterfaceData->InterfaceClassGuid == set->interfaceClass())) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const std::u16string& path = set->paths()[member - 1];
  constexpr size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  const size_t needed = kPathOffset + (path.size() + 1) * sizeof(WCHAR);
  if (deviceInterfaceDetailData == nullptr) {
    if (deviceInterfaceDetailDataSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
  } else if (deviceInterfaceDetailDataSize < kPathOffset + sizeof(WCHAR) ||
             deviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  if (requiredSize) *requiredSize = static_cast<DWORD>(needed);
  if (deviceInterfaceDetailData == nullptr || deviceInterfaceDetailDataSize < needed)
    return fail(ERROR_INSUFFICIENT_BUFFER);
  // The path runs past the declared one-element array, into the rest of the caller's allocation.
  auto* target = reinterpret_cast<uint8_t*>(deviceInterfaceDetailData) + kPathOffset;
  std::memcpy(target, path.data(), path.size() * sizeof(WCHAR));
  std::memset(target + path.size() * sizeof(WCHAR), 0, sizeof(WCHAR));
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
  if (!win32::removeObject(deviceInfoSet, [](const win32::Object& o) {
        return dynamic_cast<const DeviceInfoSet*>(&o) != nullptr;
      })) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}
