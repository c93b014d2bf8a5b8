#include "driver/brand_profile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/debug_log.h"
#include "platform/kernel/kernel_registry.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/pool.h"
#include "platform/sysroot/utf16.h"

BrandProfile gBrandProfile;

namespace {

constexpr ULONG kProfilePathTag = kernel::poolTag("TPrf");
constexpr ULONG kPathBufferBytes = 1024;
constexpr ULONG kValueBlockBytes = 512;

constexpr char16_t kServicesPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
// The system's USB device class; its instances are four-digit subkeys.
constexpr char16_t kUsbClassPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}"
    u"\\";
constexpr ULONG kMaxClassInstances = 10000;

constexpr BrandProfile row(GUID guid, ULONG smartDetect, ULONG productId, ULONG profileIndex, ULONG aes,
                           ULONG nameOffset) {
  return BrandProfile{guid, smartDetect, productId, profileIndex, aes, nameOffset};
}

// The product line's brand data. Every name is lower-case: customize lower-cases the service name
// before comparing.
constexpr BrandProfileRow kProfiles[] = {
    {"tethraudsmbus", row(kDefaultMasterBusGuid, 0, 0, 0, 1, 0)},
    {"pellarinmbus",
     row({0x496BC59E, 0x84FD, 0x44F5, {0xB0, 0x8E, 0x90, 0xEE, 0x64, 0x43, 0x58, 0xD2}}, 0, 0, 16, 1, 0)},
    {"osmerramasterbus",
     row({0x729E82A0, 0x2325, 0x4973, {0xA7, 0xD5, 0x3A, 0xEF, 0x0F, 0xF6, 0xDA, 0x66}}, 0, 0, 29, 1, 0)},
    {"fenwardembus",
     row({0xAA5312D4, 0xC0A6, 0x4CA1, {0x8B, 0x22, 0x27, 0xAE, 0x27, 0x5B, 0xF2, 0xA3}}, 1, 0, 30, 1, 0)},
    {"tamberlymbus",
     row({0x3466FE82, 0x91F7, 0x4C8E, {0x9A, 0x5D, 0x55, 0xD5, 0x78, 0x2D, 0xE6, 0x31}}, 0, 0, 20, 1, 0)},
    {"brennickmbus",
     row({0x996BA92E, 0x2022, 0x46D4, {0x89, 0xC2, 0x71, 0x78, 0x1A, 0xD0, 0x25, 0xE9}}, 0, 0, 37, 1, 0)},
    {"zebrixmbus",
     row({0xC29799BB, 0x7F51, 0x4B50, {0x94, 0x36, 0x8A, 0x03, 0x17, 0x0C, 0xD9, 0xED}}, 0, 0, 0, 1, 1)},
    {"ostvikmbus",
     row({0x7DB75AAE, 0x8702, 0x448E, {0x99, 0x7E, 0x02, 0xBD, 0x93, 0xA6, 0xEA, 0xEA}}, 0, 0, 0, 0, 0)},
    {"vorskmbus",
     row({0xA6B8CDC9, 0xBF92, 0x41C8, {0xBC, 0x8D, 0xC3, 0xB4, 0xA2, 0xD6, 0x4B, 0xFB}}, 1, 2, 0, 1, 0)},
};

constexpr ProviderNameFix kProviderNameFixes[] = {
    {16, "Pellarin", "Pellarin"},
    {29, "Osmerra", "Osmerra"},
    {30, "Fenwarde", "Fenwarde"},
};

bool matchesRow(std::u16string_view name, const char* rowName) {
  const std::string_view expected(rowName);
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<unsigned char>(expected[i])) return false;
  }
  return true;
}

// Builds `prefix` + `name` with a terminator in the caller's 1024-byte block; false when it does not fit.
bool buildPath(std::u16string_view prefix, std::u16string_view name, WCHAR* block, UNICODE_STRING& path) {
  const size_t units = prefix.size() + name.size();
  if ((units + 1) * sizeof(WCHAR) > kPathBufferBytes) return false;
  std::memcpy(block, prefix.data(), prefix.size() * sizeof(WCHAR));
  if (!name.empty()) std::memcpy(block + prefix.size(), name.data(), name.size() * sizeof(WCHAR));
  block[units] = u'\0';
  path.Buffer = block;
  path.Length = static_cast<USHORT>(units * sizeof(WCHAR));
  path.MaximumLength = static_cast<USHORT>(kPathBufferBytes);
  return true;
}

// Reads one value as partial information into `block`; the header and a DataLength that is bounded by
// what was returned. Logs with `who` when the value cannot be read.
bool queryValue(HANDLE key, const char* who, const char16_t* name, UCHAR (&block)[kValueBlockBytes],
                KEY_VALUE_PARTIAL_INFORMATION& info) {
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  ULONG resultLength = 0;
  const NTSTATUS status =
      ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, block, sizeof(block), &resultLength);
  if (!NT_SUCCESS(status)) {
    printd("%s: Query valuekey failed! %08X", who, static_cast<ULONG>(status));
    return false;
  }
  std::memcpy(&info, block, sizeof(info));
  if (info.DataLength > sizeof(block) - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
    printd("%s: Query valuekey failed! %08X", who, static_cast<ULONG>(STATUS_BUFFER_OVERFLOW));
    return false;
  }
  return true;
}

// The GUID from its sixteen bytes in text order (the first three groups most significant byte first).
GUID guidFromTextOrder(const UCHAR* bytes) {
  GUID guid{};
  guid.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, sizeof(guid.Data4));
  return guid;
}

void readDword(HANDLE key, const char16_t* name, const char* label, ULONG& target) {
  UCHAR block[kValueBlockBytes];
  KEY_VALUE_PARTIAL_INFORMATION info;
  if (!queryValue(key, "customize", name, block, info)) return;
  // Only a four-byte REG_DWORD is a number: data of another type or size would be read as bytes it is not.
  if (info.Type != REG_DWORD || info.DataLength != sizeof(ULONG)) {
    printd("customize: %s ignored: type %u, %u bytes", label, info.Type, info.DataLength);
    return;
  }
  std::memcpy(&target, block + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), sizeof(ULONG));
  printd("%s:%d", label, static_cast<int>(target));
}

// The service-key values of a service the table does not know.
void readServiceKey(std::u16string_view serviceName, BrandProfile& profile) {
  profile.masterBusGuid = GUID{};
  auto* pathBlock = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, kPathBufferBytes, kProfilePathTag));
  if (pathBlock == nullptr) {
    printd("%s %d malloc failed", "customize", __LINE__);
    return;
  }
  UNICODE_STRING path;
  HANDLE key = nullptr;
  if (!buildPath(kServicesPath, serviceName, pathBlock, path) ||
      !NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &path))) {
    printd("ERROR! service open error!");
    ExFreePoolWithTag(pathBlock, kProfilePathTag);
    return;
  }

  UCHAR block[kValueBlockBytes];
  KEY_VALUE_PARTIAL_INFORMATION info;
  if (queryValue(key, "customize", u"MBUSGUID", block, info)) {
    // Sixteen bytes of REG_BINARY or nothing: a shorter or other value would make up the interface GUID.
    if (info.Type == REG_BINARY && info.DataLength == sizeof(GUID)) {
      profile.masterBusGuid = guidFromTextOrder(block + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    } else {
      printd("customize: %s ignored: type %u, %u bytes", kMasterBusGuidValue, info.Type, info.DataLength);
    }
  }
  readDword(key, u"Smart_Detect_Location", "Smart_Detect_Location", profile.Smart_Detect_Location);
  readDword(key, u"Product_ID", "Product_ID", profile.Product_ID);
  readDword(key, u"Vendor_ID", "Vendor_ID", profile.Vendor_ID);

  ZwClose(key);
  ExFreePoolWithTag(pathBlock, kProfilePathTag);
}

// The REG_SZ text of a partial-information block, up to its first terminator.
std::string textOf(const UCHAR* data, ULONG length) {
  std::u16string units(length / sizeof(char16_t), u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  const size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  return tethra::sysroot::utf16ToUtf8(units);
}

// One class instance: rewrites its provider name when its description names both brands.
void fixInstance(HANDLE key, const ProviderNameFix& fix) {
  UCHAR block[kValueBlockBytes];
  KEY_VALUE_PARTIAL_INFORMATION info;
  if (!queryValue(key, "FixDriverProviderName", u"DriverDesc", block, info)) return;
  if (info.Type != REG_SZ && info.Type != REG_EXPAND_SZ) return;
  const std::string description =
      textOf(block + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), info.DataLength);
  if (description.find("Tethra") == std::string::npos ||
      description.find(fix.brandWord) == std::string::npos) {
    return;
  }
  const std::u16string provider = tethra::sysroot::utf8ToUtf16(fix.providerString);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"ProviderName");
  const NTSTATUS status = ZwSetValueKey(key, &valueName, 0, REG_SZ, provider.c_str(),
                                        static_cast<ULONG>((provider.size() + 1) * sizeof(char16_t)));
  if (!NT_SUCCESS(status))
    printd("FixDriverProviderName: Fix value failed! %08X", static_cast<ULONG>(status));
}

}  // namespace

std::span<const BrandProfileRow> brandProfileTable() {
  return kProfiles;
}

const ProviderNameFix* providerNameFixFor(ULONG profileIndex) {
  for (const ProviderNameFix& fix : kProviderNameFixes) {
    if (fix.profileIndex == profileIndex) return &fix;
  }
  return nullptr;
}

NTSTATUS customize(PCUNICODE_STRING serviceName) {
  const std::u16string_view name =
      serviceName != nullptr ? unicodeStringView(*serviceName) : std::u16string_view{};
  for (const BrandProfileRow& entry : kProfiles) {
    if (matchesRow(name, entry.serviceName)) {
      gBrandProfile = entry.profile;
      return STATUS_SUCCESS;
    }
  }
  BrandProfile profile;
  readServiceKey(name, profile);
  gBrandProfile = profile;
  return STATUS_SUCCESS;
}

void FixDriverProviderName() {
  const ProviderNameFix* fix = providerNameFixFor(gBrandProfile.Vendor_ID);
  if (fix == nullptr) return;
  auto* pathBlock = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, kPathBufferBytes, kProfilePathTag));
  if (pathBlock == nullptr) {
    printd("%s %d malloc failed", "FixDriverProviderName", __LINE__);
    return;
  }
  for (ULONG instance = 0; instance < kMaxClassInstances; ++instance) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%04u", instance);
    const std::u16string number = tethra::sysroot::utf8ToUtf16(digits);
    UNICODE_STRING path;
    HANDLE key = nullptr;
    if (!buildPath(kUsbClassPath, number, pathBlock, path) ||
        !NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &path))) {
      break;
    }
    fixInstance(key, *fix);
    ZwClose(key);
  }
  printd("FixDriverProviderName: open base registry failed!");
  ExFreePoolWithTag(pathBlock, kProfilePathTag);
}
