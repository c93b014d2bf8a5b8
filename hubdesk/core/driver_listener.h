#pragma once
/*
 * The driver listener: keeps one read pending on the control device for the program's whole life and
 * turns each driver event into a command for the execute thread or a message to the main dialog. A read
 * that the driver fails tells the program that the driver no longer serves it (WM_USER+15).
 */
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/win32/overlapped.h"
#include "platform/win32/win32_types.h"

constexpr UINT WM_USER_REMOTE_REQUEST = 0x0400 + 6;  // lParam: CRemoteRequestInfo, freed by the handler
// A requester withdrew its request. wParam: the device number; lParam: the server's address (as the
// event carries it) in bits 32-63 and the requester's in bits 0-31. WithdrawalOf reads them back.
constexpr UINT WM_USER_REQUEST_CANCELLED = 0x0400 + 14;
constexpr UINT WM_USER_DRIVER_GONE = 0x0400 + 15;
constexpr UINT WM_USER_THREAD_END = 0x0400 + 16;

constexpr size_t kDriverEventSize = 4096;

// Another host's request for a device this computer holds.
struct CRemoteRequestInfo {
  std::string serverIp;
  std::string remoteIp;
  std::string remoteName;
  std::string deviceNo;
};

// The listener's context. The program's one is made on first use by GetInstance; at its end it waits
// for the thread and closes the control device.
class CDriverListenerThread {
 public:
  static CDriverListenerThread& GetInstance();
  CDriverListenerThread() = default;
  ~CDriverListenerThread();
  CDriverListenerThread(const CDriverListenerThread&) = delete;
  CDriverListenerThread& operator=(const CDriverListenerThread&) = delete;

  // Set to 0 by the shut-down path on another thread; the driver's failing the read makes it seen.
  std::atomic<int> run{1};
  HANDLE thread = nullptr;
};

// Thread procedure; the parameter is the context. Returns 0.
DWORD DriverListenerThread(void* parameter);

// One read of an event into `buffer` (kDriverEventSize bytes, zeroed first) with `overlapped`;
// 0 with the byte count on success, else the failure code: 255 control device not open, 254 the
// driver failed the read or refused it, 253 any other error.
int GetDriverEvent(uint8_t* buffer, OVERLAPPED& overlapped, DWORD& bytes);

// Handles one event of `bytes` bytes: posts its command or message.
void DispatchDriverEvent(std::span<const uint8_t> event);
// Type 1: a server's device list changed.
void QueueUpdateDeviceList(std::span<const uint8_t> event);
// Type 4: a request to use a device, from or about another host.
void DriverListener(std::span<const uint8_t> event);

// The request a WM_USER_REQUEST_CANCELLED names; remoteName stays empty.
CRemoteRequestInfo WithdrawalOf(WPARAM wParam, LPARAM lParam);
