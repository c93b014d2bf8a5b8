#include "platform/win32/status_mapping.h"

#include "platform/win32/win32_error.h"

namespace {

// The reserved bit of the NTSTATUS layout (severity 2, customer 1, reserved 1, facility 12, code 16).
constexpr uint32_t kReservedBit = 0x10000000;

struct StatusMapping {
  uint32_t status;
  DWORD error;
};

// The table of status_mapping.h; the statuses keep their platform values.
constexpr StatusMapping kTable[] = {
    {0x80000005, ERROR_MORE_DATA},            // STATUS_BUFFER_OVERFLOW
    {0xC0000001, ERROR_GEN_FAILURE},          // STATUS_UNSUCCESSFUL
    {0xC0000002, ERROR_INVALID_FUNCTION},     // STATUS_NOT_IMPLEMENTED
    {0xC0000008, ERROR_INVALID_HANDLE},       // STATUS_INVALID_HANDLE
    {0xC000000D, ERROR_INVALID_PARAMETER},    // STATUS_INVALID_PARAMETER
    {0xC0000010, ERROR_INVALID_FUNCTION},     // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},    // STATUS_NO_MEMORY
    {0xC0000022, ERROR_ACCESS_DENIED},        // STATUS_ACCESS_DENIED
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},  // STATUS_BUFFER_TOO_SMALL
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},  // STATUS_INSUFFICIENT_RESOURCES
    {0xC00000BB, ERROR_NOT_SUPPORTED},        // STATUS_NOT_SUPPORTED
    {0xC000010A, ERROR_ACCESS_DENIED},        // STATUS_PROCESS_IS_TERMINATING
    {0xC000011F, ERROR_TOO_MANY_OPEN_FILES},  // STATUS_TOO_MANY_OPENED_FILES
    {0xC0000120, ERROR_OPERATION_ABORTED},    // STATUS_CANCELLED
    {0xC0000206, ERROR_INVALID_USER_BUFFER},  // STATUS_INVALID_BUFFER_SIZE
};

}  // namespace

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  if (win32::statusSucceeds(status)) return ERROR_SUCCESS;
  const auto value = static_cast<uint32_t>(status);
  for (const StatusMapping& entry : kTable) {
    if (entry.status == value) return entry.error;
  }
  if (value & kReservedBit) return value;
  return ERROR_GEN_FAILURE;
}
