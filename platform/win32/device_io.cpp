#include "platform/win32/device_io.h"

#include <atomic>
#include <string_view>

#include "platform/sysroot/control_frame.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/device_connection.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/status_mapping.h"
#include "platform/win32/win32_error.h"

namespace {

using win32::DeviceConnection;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

ULONG_PTR internalOf(OVERLAPPED* overlapped) {
  return std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire);
}

// The caller's view of a completed request.
BOOL result(OVERLAPPED* overlapped, DWORD* bytes) {
  const auto status = static_cast<NTSTATUS>(static_cast<uint32_t>(internalOf(overlapped)));
  if (bytes) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  if (win32::statusSucceeds(status)) return TRUE;
  return fail(RtlNtStatusToDosError(status));
}

// DeviceIoControl and ReadFile after their own argument checks.
BOOL issue(HANDLE handle, const DeviceConnection::Request& request, DWORD* bytes, OVERLAPPED* overlapped) {
  std::shared_ptr<DeviceConnection> connection = win32::referenceObject<DeviceConnection>(handle);
  if (!connection) return fail(ERROR_INVALID_HANDLE);
  const bool asynchronous = connection->overlapped() && overlapped != nullptr;
  if (!asynchronous && bytes == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (request.input.size() > tethra::sysroot::kMaxControlBuffer ||
      request.outputLength > tethra::sysroot::kMaxControlBuffer) {
    return fail(ERROR_NO_SYSTEM_RESOURCES);
  }
  std::shared_ptr<win32::EventObject> event;
  if (overlapped && overlapped->hEvent) {
    event = win32::referenceObject<win32::EventObject>(overlapped->hEvent);
    if (!event) return fail(ERROR_INVALID_HANDLE);
  }
  if (bytes) *bytes = 0;
  OVERLAPPED local{};
  OVERLAPPED* target = overlapped ? overlapped : &local;
  switch (connection->start(request, target, std::move(event))) {
    case DeviceConnection::Started::kRefused:
      return fail(ERROR_INVALID_HANDLE);
    case DeviceConnection::Started::kPending:
      if (asynchronous) return fail(ERROR_IO_PENDING);
      connection->waitForCompletion(target);
      break;
    case DeviceConnection::Started::kCompleted:
      break;
  }
  return result(target, bytes);
}

}  // namespace

HANDLE CreateFileW(const WCHAR* fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  if (fileName == nullptr || securityAttributes != nullptr || creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  bool valid = true;
  const std::string path = tethra::sysroot::utf16ToUtf8(std::u16string_view(fileName), &valid);
  if (!valid) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // no socket path has such a name
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<DeviceConnection> connection =
      DeviceConnection::connect(path, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, error);
  if (!connection) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return win32::insertObject(std::move(connection));
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped) {
  if ((inBufferSize > 0 && inBuffer == nullptr) || (outBufferSize > 0 && outBuffer == nullptr))
    return fail(ERROR_INVALID_PARAMETER);
  const DeviceConnection::Request request{
      tethra::sysroot::ControlKind::kIoctl, ioControlCode,
      std::span<const uint8_t>(static_cast<const uint8_t*>(inBuffer), inBufferSize),
      static_cast<uint8_t*>(outBuffer), outBufferSize};
  return issue(device, request, bytesReturned, overlapped);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
  if (bytesToRead > 0 && buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const DeviceConnection::Request request{
      tethra::sysroot::ControlKind::kRead, 0, {}, static_cast<uint8_t*>(buffer), bytesToRead};
  return issue(file, request, bytesRead, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) {
  if (overlapped == nullptr || bytesTransferred == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (internalOf(overlapped) == static_cast<uint32_t>(win32::kStatusPending)) {
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    std::shared_ptr<DeviceConnection> connection = win32::referenceObject<DeviceConnection>(file);
    if (!connection) return fail(ERROR_INVALID_HANDLE);
    connection->waitForCompletion(overlapped);
  }
  return result(overlapped, bytesTransferred);
}

BOOL CancelIo(HANDLE file) {
  std::shared_ptr<DeviceConnection> connection = win32::referenceObject<DeviceConnection>(file);
  if (!connection) return fail(ERROR_INVALID_HANDLE);
  connection->cancel(std::this_thread::get_id());
  return TRUE;
}
