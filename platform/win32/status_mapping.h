#pragma once
/*
 * How a completion status from a driver becomes what a Win32 program sees: the one mapping table.
 *
 * The rule, in this order (a status is the 32-bit value the driver completed the request with):
 *  1. Success severity (top bit clear, 0x00000000-0x7FFFFFFF): the call succeeds; the error is
 *     ERROR_SUCCESS.
 *  2. A status listed in the table below: its Win32 error.
 *       STATUS_BUFFER_OVERFLOW         0x80000005 -> ERROR_MORE_DATA
 *       STATUS_UNSUCCESSFUL            0xC0000001 -> ERROR_GEN_FAILURE
 *       STATUS_NOT_IMPLEMENTED         0xC0000002 -> ERROR_INVALID_FUNCTION
 *       STATUS_INVALID_HANDLE          0xC0000008 -> ERROR_INVALID_HANDLE
 *       STATUS_INVALID_PARAMETER       0xC000000D -> ERROR_INVALID_PARAMETER
 *       STATUS_INVALID_DEVICE_REQUEST  0xC0000010 -> ERROR_INVALID_FUNCTION
 *       STATUS_NO_MEMORY               0xC0000017 -> ERROR_NOT_ENOUGH_MEMORY
 *       STATUS_ACCESS_DENIED           0xC0000022 -> ERROR_ACCESS_DENIED
 *       STATUS_BUFFER_TOO_SMALL        0xC0000023 -> ERROR_INSUFFICIENT_BUFFER
 *       STATUS_INSUFFICIENT_RESOURCES  0xC000009A -> ERROR_NO_SYSTEM_RESOURCES
 *       STATUS_NOT_SUPPORTED           0xC00000BB -> ERROR_NOT_SUPPORTED
 *       STATUS_PROCESS_IS_TERMINATING  0xC000010A -> ERROR_ACCESS_DENIED
 *       STATUS_TOO_MANY_OPENED_FILES   0xC000011F -> ERROR_TOO_MANY_OPEN_FILES
 *       STATUS_CANCELLED               0xC0000120 -> ERROR_OPERATION_ABORTED
 *       STATUS_INVALID_BUFFER_SIZE     0xC0000206 -> ERROR_INVALID_USER_BUFFER
 *  3. Not an NTSTATUS at all: bit 28, which no NTSTATUS sets, is set. Such a value is a driver's own
 *     negative result used as the completion status (a release answered -32 completes with 0xFFFFFFE0);
 *     it passes unchanged as the error value, so the program sees -32 again.
 *  4. Any other warning or error status: ERROR_GEN_FAILURE.
 * Data: a request's output bytes reach the caller for success and warning severities (top two bits
 * not both set: a buffer overflow still hands out what fitted); error severity hands out none, which
 * covers a driver's negative results (-1 to -0x10000000 all have both top bits set).
 * Unlike the platform, a status without a Win32 equivalent gives ERROR_GEN_FAILURE rather than
 * ERROR_MR_MID_NOT_FOUND, and every success status gives ERROR_SUCCESS.
 */
#include "platform/win32/win32_types.h"

ULONG RtlNtStatusToDosError(NTSTATUS status);

namespace win32 {

// The statuses this stand-in completes requests with itself (named apart from the kernel's constants,
// which live with the driver).
constexpr NTSTATUS kStatusPending = 0x00000103;
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kStatusCancelled = static_cast<NTSTATUS>(0xC0000120);

// Rule 1: the call reports success.
constexpr bool statusSucceeds(NTSTATUS status) {
  return status >= 0;
}

// Whether the request's output bytes reach the caller.
constexpr bool statusDeliversData(NTSTATUS status) {
  return (static_cast<uint32_t>(status) >> 30) != 3;
}

}  // namespace win32
