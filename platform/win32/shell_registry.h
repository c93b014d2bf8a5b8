#pragma once
/*
 * The registry calls of the installation tools, 8-bit (UTF-8 here): RegOpenKeyExA, RegQueryValueExA,
 * and the shell's "user-specific" registry helpers SHRegCreateUSKeyA, SHRegSetUSValueA,
 * SHRegCloseUSKey and SHDeleteKeyA, on the same store as registry.h.
 *
 * Promises:
 * - RegOpenKeyExA and RegQueryValueExA behave as their wide forms (registry.h), with strings given and
 *   taken as 8-bit text: a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value's size is its 8-bit size with
 *   its terminators.
 * - SHRegCreateUSKeyA with SHREGSET_FORCE_HKLM (or SHREGSET_HKLM) creates or opens the key below
 *   HKEY_LOCAL_MACHINE (no relative key); the user part is not modelled, so a call without one of those
 *   flags gives ERROR_NOT_SUPPORTED. The handle is closed by SHRegCloseUSKey only.
 * - SHRegSetUSValueA writes one value of a key below HKEY_LOCAL_MACHINE (created when missing) with
 *   SHREGSET_FORCE_HKLM (or SHREGSET_HKLM): REG_SZ and REG_EXPAND_SZ data is 8-bit text (up to its first
 *   NUL or the size given), REG_DWORD four bytes, anything else stored as given.
 * - SHDeleteKeyA deletes a key with every sub-key and value; ERROR_FILE_NOT_FOUND when it is missing.
 *   An empty sub-key name is refused (ERROR_INVALID_PARAMETER): it would name the key itself.
 * - Store failures give ERROR_REGISTRY_IO_FAILED.
 * Does not: model the per-user half of the shell's helpers or their search order.
 */
#include "platform/win32/registry.h"

struct HUSKEY__;
using HUSKEY = HUSKEY__*;

constexpr DWORD SHREGSET_HKCU = 0x00000001;
constexpr DWORD SHREGSET_FORCE_HKCU = 0x00000002;
constexpr DWORD SHREGSET_HKLM = 0x00000004;
constexpr DWORD SHREGSET_FORCE_HKLM = 0x00000008;

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);

LONG SHRegCreateUSKeyA(const char* path, REGSAM access, HUSKEY relativeKey, HUSKEY* newKey, DWORD flags);
LONG SHRegSetUSValueA(const char* subKey, const char* value, DWORD type, const void* data, DWORD dataSize,
                      DWORD flags);
LONG SHRegCloseUSKey(HUSKEY key);
LONG SHDeleteKeyA(HKEY key, const char* subKey);
