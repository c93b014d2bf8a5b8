#pragma once
// The brand profile: driver-wide switches that differ between branded builds. Set once while the
// driver loads (from the service name) and only read afterwards; the values below are the defaults
// of an unbranded build.
#include "platform/kernel/nt_types.h"

struct BrandProfile {
  // 0 leaves the AES challenge out of the server handshake (which then starts at version 2).
  ULONG aesHandshake = 1;
  // The profile index; 20 starts the server handshake at version 4.
  ULONG Vendor_ID = 0;
};

inline constexpr ULONG kProfileIndexHandshakeV4 = 20;

extern BrandProfile gBrandProfile;
