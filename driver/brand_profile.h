#pragma once
// The brand profile: driver-wide switches that differ between branded builds. Chosen once while the
// driver loads, from the service name the installer registered it under (customize), and only read
// afterwards; the values below are the defaults of an unbranded build.
#include <span>

#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/unicode_string.h"

// The control interface of the unbranded product, {C18CFD1D-1B44-4368-87A6-4861363DD98C}.
inline constexpr GUID kDefaultMasterBusGuid = {
    0xC18CFD1D, 0x1B44, 0x4368, {0x87, 0xA6, 0x48, 0x61, 0x36, 0x3D, 0xD9, 0x8C}};

struct BrandProfile {
  // The device interface under which user-mode programs open the control side.
  GUID masterBusGuid = kDefaultMasterBusGuid;
  // 0: servers outside the local subnets count as remote at once; other values: they are probed.
  ULONG Smart_Detect_Location = 0;
  // 2 gives audio devices a product id of their own per server.
  ULONG Product_ID = 0;
  // The profile index; selects handshake, device-list and provider-name variants.
  ULONG Vendor_ID = 0;
  // 0 leaves the AES challenge out of the server handshake (which then starts at version 2).
  ULONG aesHandshake = 1;
  // 1 takes a server's name from the description field of its announcement.
  ULONG nameOffset = 0;
};

inline constexpr ULONG kProfileIndexHandshakeV4 = 20;

extern BrandProfile gBrandProfile;

// One row of the built-in table: a lower-case service name and every column of the profile.
struct BrandProfileRow {
  const char* serviceName;
  BrandProfile profile;
};

// Rewrites the provider name of the driver's USB-class device for the profile indexes that have one:
// a class instance whose "DriverDesc" contains both "Tethra" and `brandWord` gets `providerString`.
struct ProviderNameFix {
  ULONG profileIndex;
  const char* brandWord;
  const char* providerString;
};

// The built-in rows, searched in order; the first is the product's own service name.
std::span<const BrandProfileRow> brandProfileTable();
// The fix of a profile index, or null when it has none.
const ProviderNameFix* providerNameFixFor(ULONG profileIndex);

// The registry value names read from the service key of a service that is not in the table.
inline constexpr char kMasterBusGuidValue[] = "MBUSGUID";

// Chooses the profile for `serviceName` (the last element of the service's registry path): the table
// row whose name equals it once A-Z are lower-cased, else the values under the service key (a value of
// the wrong type or size is logged and ignored). Sets gBrandProfile. PASSIVE_LEVEL. Always succeeds.
NTSTATUS customize(PCUNICODE_STRING serviceName);

// For a profile index with a fix, walks the USB class instances 0000, 0001, ... until one cannot be
// opened, rewriting "ProviderName" where "DriverDesc" matches. Does nothing for other profiles.
// PASSIVE_LEVEL.
void FixDriverProviderName();
