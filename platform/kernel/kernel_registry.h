#pragma once
/*
 * The kernel-side registry calls, on the registry store of the current sysroot.
 *
 * Promises:
 * - Keys are opened by their full object path: "\Registry\Machine" (any case) is HKEY_LOCAL_MACHINE,
 *   and the rest of the path is resolved below it, names compared without regard to case. A missing
 *   key gives STATUS_OBJECT_NAME_NOT_FOUND. A handle stays bound to the store it was opened on.
 * - Keys are kernel objects of the object manager: ZwClose (object_manager.h) closes them; a closed
 *   or unknown handle gives STATUS_INVALID_HANDLE, a handle of another kind
 *   STATUS_OBJECT_TYPE_MISMATCH. Each call is checked against the access the key was opened with
 *   (STATUS_ACCESS_DENIED); generic rights and MAXIMUM_ALLOWED map to the key rights.
 * - Information calls follow the platform's length rules: with a buffer smaller than the fixed
 *   part of the structure, STATUS_BUFFER_TOO_SMALL; when the fixed part fits but the rest does not,
 *   STATUS_BUFFER_OVERFLOW with the fixed part filled; otherwise STATUS_SUCCESS with everything.
 *   ResultLength always receives the full size needed. Missing value: STATUS_OBJECT_NAME_NOT_FOUND;
 *   enumeration past the end: STATUS_NO_MORE_ENTRIES (entries in case-insensitive name order).
 * - Every call requires PASSIVE_LEVEL; a call above it is a bug check, as on the platform.
 * - Value data is stored and returned byte for byte as the caller wrote it.
 * - A failing store (see RegistryStore::setFailureHook on sysroot::registry()) gives
 *   STATUS_INSUFFICIENT_RESOURCES; a key deleted behind an open handle gives STATUS_KEY_DELETED.
 * Does not: support "\Registry\User", object attributes with a root directory, security
 * descriptors, volatile keys (REG_OPTION_VOLATILE is treated as non-volatile), last-write times
 * (always zero), or information classes other than those declared here
 * (STATUS_INVALID_PARAMETER).
 */
#include <cstddef>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/unicode_string.h"
#include "platform/sysroot/registry_value.h"

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ = 0x00020019;
constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

constexpr ULONG REG_OPTION_NON_VOLATILE = 0x0;
constexpr ULONG REG_OPTION_VOLATILE = 0x1;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
};

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes, no terminator
  WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, LastWriteTime) == 0);
static_assert(offsetof(KEY_BASIC_INFORMATION, TitleIndex) == 8);
static_assert(offsetof(KEY_BASIC_INFORMATION, NameLength) == 12);
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(sizeof(KEY_BASIC_INFORMATION) == 24);

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes, no terminator
  WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex) == 0);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength) == 8);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);

// The data follows the name at DataOffset from the start of the structure, 8-byte aligned.
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;  // bytes, no terminator
  WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex) == 0);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength) == 16);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24);

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex) == 0);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

NTSTATUS ZwOpenKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName);

// Opens the key, or creates it when its parent exists (a missing parent gives
// STATUS_OBJECT_NAME_NOT_FOUND). Disposition, when given, tells which happened.
NTSTATUS ZwCreateKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                     ULONG CreateOptions, ULONG* Disposition);

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PCUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, ULONG* ResultLength);

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PCUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       const void* Data, ULONG DataSize);

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, ULONG* ResultLength);

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, ULONG* ResultLength);

// Key objects alive in this process (a handle, or a reference taken through one), so tests can check
// that every opened key was closed with ZwClose.
size_t kernelRegistryOpenKeys();
