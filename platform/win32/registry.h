#pragma once
/*
 * The user-mode registry calls: RegOpenKeyExW, RegQueryValueExW, RegEnumKeyExW, RegSetValueExW,
 * RegCloseKey, on the registry store of the current sysroot (the one the driver host reads).
 *
 * Promises:
 * - HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are predefined keys, never closed. RegOpenKeyExW opens an
 *   existing key below an open key and never creates one (ERROR_FILE_NOT_FOUND); the access asked for is
 *   kept and checked by every call (ERROR_ACCESS_DENIED). KEY_WOW64_64KEY and KEY_WOW64_32KEY select
 *   nothing: there is one view.
 * - RegQueryValueExW gives the type and the data exactly as stored. The size is in bytes: in, the
 *   buffer's size; out, the value's size. Without a data buffer only type and size come back; a buffer
 *   too small gives ERROR_MORE_DATA with the size needed and copies nothing. A missing value gives
 *   ERROR_FILE_NOT_FOUND.
 * - RegEnumKeyExW gives the sub-key at an index in the store's order (case-insensitive by name); the
 *   size is in characters without the terminator (in: buffer size with it); too small gives
 *   ERROR_MORE_DATA, past the end ERROR_NO_MORE_ITEMS.
 * - RegSetValueExW stores the bytes given as they are, with the type given.
 * - A failing store (RegistryStore::setFailureHook) gives ERROR_REGISTRY_IO_FAILED; a key deleted
 *   behind an open handle ERROR_KEY_DELETED. Calls return their error code and leave the last error
 *   alone, as on the platform.
 * - Any process and thread may use the store at once (registry_store.h).
 * Does not: create or delete keys (the installation and tests do that in the store), handle classes,
 * security or last-write times. Its access constants are the kernel stand-in's too; the two headers are
 * not meant to meet in one file.
 */
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/registry_value.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/win32_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, WCHAR* className,
                   DWORD* classLength, void* lastWriteTime);
LONG RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegCloseKey(HKEY key);

// The error code a registry call answers for a store result (the shell's registry helpers answer the same).
LONG registryErrorOf(tethra::sysroot::RegistryResult result);
