#pragma once
/*
 * Windows kernel integer types and status codes, with the platform's values, defined once for every
 * stand-in and for the driver.
 *
 * Promises: NTSTATUS is a signed 32-bit value; NT_SUCCESS is true for success, information and
 * warning codes below 0x80000000 only. Only the codes the system uses are listed.
 * Does not: provide every Windows type or the full status catalogue.
 */
#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using KIRQL = uint8_t;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using NTSTATUS = int32_t;

constexpr LONG MAXLONG = 0x7FFFFFFF;

// Where a wait or a handle reference comes from; the stand-ins accept either and treat both alike.
enum KPROCESSOR_MODE : UCHAR { KernelMode = 0, UserMode = 1 };

constexpr BOOLEAN TRUE_B = 1;
constexpr BOOLEAN FALSE_B = 0;

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

constexpr bool NT_SUCCESS(NTSTATUS s) {
  return s >= 0;
}

// Builds a status from its documented hexadecimal value without sign-conversion warnings.
constexpr NTSTATUS ntStatus(uint32_t v) {
  return static_cast<NTSTATUS>(v);
}

constexpr NTSTATUS STATUS_SUCCESS = ntStatus(0x00000000);
constexpr NTSTATUS STATUS_WAIT_0 = ntStatus(0x00000000);
constexpr NTSTATUS STATUS_WAIT_1 = ntStatus(0x00000001);
constexpr NTSTATUS STATUS_ABANDONED = ntStatus(0x00000080);
constexpr NTSTATUS STATUS_ALERTED = ntStatus(0x00000101);
constexpr NTSTATUS STATUS_TIMEOUT = ntStatus(0x00000102);
constexpr NTSTATUS STATUS_PENDING = ntStatus(0x00000103);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntStatus(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = ntStatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = ntStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntStatus(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntStatus(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntStatus(0xC0000016);
constexpr NTSTATUS STATUS_NO_MEMORY = ntStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = ntStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = ntStatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntStatus(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = ntStatus(0xC000003A);
constexpr NTSTATUS STATUS_DELETE_PENDING = ntStatus(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = ntStatus(0xC000009D);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = ntStatus(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = ntStatus(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntStatus(0xC00000BB);
constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = ntStatus(0xC000010A);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = ntStatus(0xC000011F);
constexpr NTSTATUS STATUS_CANCELLED = ntStatus(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = ntStatus(0xC0000184);
constexpr NTSTATUS STATUS_KEY_DELETED = ntStatus(0xC000017C);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = ntStatus(0xC0000206);
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_EXISTS = ntStatus(0xC000020A);
constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED = ntStatus(0xC000020C);
constexpr NTSTATUS STATUS_CONNECTION_RESET = ntStatus(0xC000020D);
constexpr NTSTATUS STATUS_NOT_FOUND = ntStatus(0xC0000225);
constexpr NTSTATUS STATUS_CONNECTION_REFUSED = ntStatus(0xC0000236);
constexpr NTSTATUS STATUS_NETWORK_UNREACHABLE = ntStatus(0xC000023C);
constexpr NTSTATUS STATUS_HOST_UNREACHABLE = ntStatus(0xC000023D);
constexpr NTSTATUS STATUS_CONNECTION_ABORTED = ntStatus(0xC0000241);
constexpr NTSTATUS STATUS_NOINTERFACE = ntStatus(0xC00002B9);

// Interrupt request levels used by the system.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
