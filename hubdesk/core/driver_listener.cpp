/*
 * Reads driver events one after another on a thread and routes each by its first byte.
 * DriverListenerThread calls GetDriverEvent, which blocks until the read completes, and passes the
 * received bytes to DispatchDriverEvent. List and address changes become posted commands; requests
 * from other hosts become window messages or mark a request as stopped under g_csServerList. A
 * failed read is retried after a short sleep until `run` is 0. The context's destructor joins the
 * thread before it closes the shared masterBusHandle.
 */
#include "hubdesk/core/driver_listener.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "platform/win32/device_io.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/window.h"

namespace {

// With 10 ms of sleep after each failure, this comes to about two seconds of failing.
constexpr int kReportAfterFailures = 200;
constexpr size_t kHostNameField = 64;

uint32_t ipAt(std::span<const uint8_t> event, size_t at) {
  uint32_t ip = 0;
  std::memcpy(&ip, event.data() + at, 4);
  return ip;
}

}  // namespace

CDriverListenerThread& CDriverListenerThread::GetInstance() {
  static CDriverListenerThread instance;
  return instance;
}

CDriverListenerThread::~CDriverListenerThread() {
  if (thread != nullptr) {
    // Waits without limit, so `run` must be 0 and the pending read must end, or this blocks.
    // Closing the device first would take the handle away from a thread still reading.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (masterBusHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(masterBusHandle);
    masterBusHandle = INVALID_HANDLE_VALUE;
  }
}

int GetDriverEvent(uint8_t* buffer, OVERLAPPED& overlapped, DWORD& bytes) {
  std::memset(buffer, 0, kDriverEventSize);
  bytes = 0;
  if (masterBusHandle == INVALID_HANDLE_VALUE) {
    DebugLog("[DriverAPI] [GetDriverEvent] Invalid Master Bus\n");
    return 255;
  }
  // A read that completes at once has already set `bytes`; a pending one gets its count from
  // GetOverlappedResult.
  if (ReadFile(masterBusHandle, buffer, kDriverEventSize, &bytes, &overlapped)) return 0;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    return GetOverlappedResult(masterBusHandle, &overlapped, &bytes, TRUE) ? 0 : 254;
  }
  if (error == ERROR_ACCESS_DENIED) {
    DebugLog("[Win7] kill myself.\n");
    return 254;
  }
  DebugLog("[DriverAPI] GetDriverEvent Fail ! Error : %d\n", static_cast<int>(error));
  return 253;
}

DWORD DriverListenerThread(void* parameter) {
  auto* context = static_cast<CDriverListenerThread*>(parameter);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> buffer(kDriverEventSize);
  int failures = 0;
  while (context->run != 0) {
    DWORD bytes = 0;
    const int failure = GetDriverEvent(buffer.data(), overlapped, bytes);
    if (failure == 0) {
      // Limits the handlers to the bytes received, so their length checks see the event's real
      // size.
      DispatchDriverEvent(std::span(buffer).first(std::min<size_t>(bytes, kDriverEventSize)));
      continue;
    }
    // The equality posts this report once, as the counter moves past it afterwards.
    if (failures == kReportAfterFailures) {
      PostMessageW(g_hMainWnd, WM_USER_CMD_RESULT, CMD_ERR_MASTER_BUS, 0);
    } else if (failure == 254) {
      DebugLog("[DriverListenerThread] 997!!!");
      PostMessageW(g_hMainWnd, WM_USER_DRIVER_GONE, 0, 0);
    }
    Sleep(10);
    ++failures;
  }
  if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  // Posted after the loop's last read and the event's closing, as the thread's final act.
  PostMessageW(g_hMainWnd, WM_USER_THREAD_END, 0, 0);
  return 0;
}

void DispatchDriverEvent(std::span<const uint8_t> event) {
  // Keeps the type byte below from being read out of an empty event.
  if (event.empty()) return;
  switch (event[0]) {
    case 1:
      DebugLog("OP_UBUS_UPDATE_DEVICE_LIST\n");
      QueueUpdateDeviceList(event);
      break;
    case 2:
      DebugLog("OP_MBUS_UPDATE_BUS_LIST\n");
      PostCommand(new CGetAllServerDeviceListCmd);
      break;
    case 3:
      PostCommand(new CIntiSocketUDPListener(true));
      DebugLog("OP_MBUS_UPDATE_IP\n");
      break;
    case 4:
      DriverListener(event);
      DebugLog("OP_UBUS_REQUEST_TO_USE_DEVICE\n");
      break;
    case 6:
      DebugLog("OP_UBUS_ERROR_CODE_EVENT\n");
      break;
    default:
      break;
  }
}

// Undoes the packing in DriverListener: the upper 32 bits are the server's address, the lower 32
// the requester's, both still in network order.
CRemoteRequestInfo WithdrawalOf(WPARAM wParam, LPARAM lParam) {
  const auto both = static_cast<uint64_t>(lParam);
  return CRemoteRequestInfo{ipText(static_cast<uint32_t>(both >> 32)), ipText(static_cast<uint32_t>(both)),
                            "", std::to_string(wParam & 0xFF)};
}

void QueueUpdateDeviceList(std::span<const uint8_t> event) {
  if (event.size() < 13) return;  // too short to name its server
  // The address takes bytes 9-12, hence the minimum of 13.
  PostCommand(new CUpdateDeviceListCmd(ipText(ipAt(event, 9))));
}

// Fixed fields: command at 1, device number at 2, server address at 3, remote address at 7, name
// length at 11; the name starts at 15.
void DriverListener(std::span<const uint8_t> event) {
  if (event.size() < 15) return;  // too short for its fixed fields
  const uint8_t cmd = event[1];
  const std::string deviceNo = std::to_string(event[2]);
  const std::string serverIp = ipText(ipAt(event, 3));
  const std::string remoteIp = ipText(ipAt(event, 7));
  // The host name: the low byte of its length, taken as signed, cut to what came and to its field.
  size_t length = static_cast<size_t>(std::max<int>(0, static_cast<int8_t>(event[11])));
  // A length byte of 200 reads as -56 and has become 0 above. The size check at the top keeps
  // `event.size() - 15` from wrapping.
  length = std::min({length, event.size() - 15, kHostNameField - 1});
  // Drops a terminating NUL that the sender counted in the length.
  if (length > 0 && event[15 + length - 1] == 0) --length;
  const std::string remoteName = driverText(event.data() + 15, length);
  switch (cmd) {
    case 2: {
      // Held to the end of this case, so the server list cannot change under the call while others
      // take the same lock.
      std::lock_guard lock(g_csServerList);
      SetDeviceRequestStopped(serverIp, deviceNo, 1);
      break;
    }
    case 3:
      // The withdrawal names its request, so that only that requester's window goes.
      PostMessageW(g_hMainWnd, WM_USER_REQUEST_CANCELLED, event[2],
                   static_cast<LPARAM>((static_cast<uint64_t>(ipAt(event, 3)) << 32) | ipAt(event, 7)));
      break;
    case 1:
    case 4:
      PostRecord(g_hMainWnd, WM_USER_REMOTE_REQUEST, 0,
                 new CRemoteRequestInfo{serverIp, remoteIp, remoteName, deviceNo});
      break;
    default:
      break;
  }
  DebugLog("[DriverListener] Request Device: cmdType: %d, deviceNo: %s, serverIP: %s, remoteIP: %s\n", cmd,
           deviceNo.c_str(), serverIp.c_str(), remoteIp.c_str());
}
