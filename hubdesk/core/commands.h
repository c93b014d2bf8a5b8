#pragma once
/*
 * The commands run on the execute thread: reading the driver's server and device lists into the model,
 * opening the control device, and connecting, disconnecting and requesting a remote device. Commands
 * that act for the user report to the main dialog with a result message carrying a CCmdResult, which
 * the handler frees.
 */
#include <string>
#include <utility>

#include "hubdesk/core/command_queue.h"
#include "platform/win32/win32_types.h"

// Result codes: the wParam of the result message.
constexpr int CMD_OK = 0;
constexpr int CMD_ERR_MASTER_BUS = 1;
constexpr int CMD_ERR_BUS_LIST = 3;
constexpr int CMD_NO_SERVER = 4;
constexpr int CMD_ERR_CONNECT = 7;
constexpr int CMD_ERR_DISCONNECT = 8;
constexpr int CMD_SCAN_DONE = 12;
constexpr int CMD_SCAN_FAILED = 13;

// Result kinds.
constexpr int DEVICE_CONNECT = 3;
constexpr int DEVICE_CONNECTED = 5;
constexpr int SCANNER_TRY_CONNECT = 10;
constexpr int DEVICE_LIST_UPDATED = 12;

constexpr UINT WM_USER_CMD_RESULT = 0x0400 + 1;
constexpr UINT WM_USER_REQUEST_RESULT = 0x0400 + 13;  // to the send-request dialog; wParam below
// The send-request dialog's answers: refused by the owner (or cancelled), handed over, or the device left
// the model for good while the request waited.
constexpr WPARAM REQUEST_REJECTED = 0;
constexpr WPARAM REQUEST_HANDED_OVER = 1;
constexpr WPARAM REQUEST_DEVICE_GONE = 2;
// Retries in a row that find the device missing from the model before a waiting request counts it gone:
// a brief gap in the bus list (an empty list clears every server) is bridged.
constexpr int kRetriesBeforeDeviceGone = 5;
constexpr UINT WM_USER_NETWORK_STATE = 0x0400 + 33;

struct CCmdResult {
  int kind = 0;
  int ok = 1;
  std::string serverIp;
  std::string deviceNo;
};

// The last device connected or disconnected, with its server; deviceNo "-1" when none is pending. The
// next device-list update of that server reports it. Execute thread only.
struct LastDevice {
  std::string serverIp;
  std::string deviceNo = "-1";
};
extern LastDevice g_strLastDeviceNo;

// True when the driver's bus version ("%d.%d.%d") is older than the oldest one supported, 1.0.35, or
// is no version.
bool IsBusVersionTooOld(const std::string& busVersion);

class CGetMasterBusAndVersion final : public CCommand {
 public:
  void Execute() override;
};

// Opens the control device, (re)builds the interface table and opens the discovery sockets (on ports
// the system picks when another program holds the discovery port) and, when enabled, the companion
// sockets; tells the main dialog whether the network is ready, broadcasts the discovery request,
// resumes the listeners and queues a full refresh of the model. With `reopen` the sockets are closed
// and the listeners paused first.
class CIntiSocketUDPListener final : public CCommand {
 public:
  explicit CIntiSocketUDPListener(bool reopen) : reopen(reopen) {}
  void Execute() override;
  bool reopen;
};

// Closes the discovery sockets and the socket library at shut-down.
class CTerminateSocketUDPListener final : public CCommand {
 public:
  void Execute() override;
};

class CGetAllServerDeviceListCmd final : public CCommand {
 public:
  void Execute() override;
};

class CUpdateDeviceListCmd final : public CCommand {
 public:
  explicit CUpdateDeviceListCmd(std::string serverIp) : serverIp(std::move(serverIp)) {}
  void Execute() override;
  std::string serverIp;
};

class CConnectDeviceCmd final : public CCommand {
 public:
  // failMode: 0 report a failure, 1 retry every second, 2 log it only.
  CConnectDeviceCmd(std::string serverIp, std::string deviceNo, int lockType, UINT resultMsg, int failMode)
      : serverIp(std::move(serverIp)),
        deviceNo(std::move(deviceNo)),
        lockType(lockType),
        resultMsg(resultMsg),
        failMode(failMode) {}
  void Execute() override;
  // Queues a copy of this command in retry mode 1000 ms from now; false when no timer could be made.
  bool ScheduleRetry();

  std::string serverIp;
  std::string deviceNo;
  int lockType;
  UINT resultMsg;
  int failMode;
  // Set by Execute when the claim and the lock went through, for a caller that runs it itself.
  bool locked = false;
  int missingRetries = 0;  // retries in a row that found the device missing from the model
};

// The retry timer's callback: posts the copy again unless its request was stopped (REQUEST_REJECTED to
// the send-request dialog) or its device has been missing from the model for kRetriesBeforeDeviceGone
// retries in a row (REQUEST_DEVICE_GONE).
void ConnectRetryTimer(void* parameter, BOOLEAN timerFired);

class CDisconnectDeviceCmd final : public CCommand {
 public:
  CDisconnectDeviceCmd(std::string serverIp, std::string deviceNo, int lockType, UINT resultMsg)
      : serverIp(std::move(serverIp)),
        deviceNo(std::move(deviceNo)),
        lockType(lockType),
        resultMsg(resultMsg) {}
  void Execute() override;

  std::string serverIp;
  std::string deviceNo;
  int lockType;
  UINT resultMsg;
};

class CRequestDeviceCmd final : public CCommand {
 public:
  // kind: 1 request, 2 reject, 3 cancel.
  CRequestDeviceCmd(std::string serverIp, std::string deviceNo, int kind, std::string remoteIp,
                    UINT resultMsg)
      : kind(kind),
        serverIp(std::move(serverIp)),
        deviceNo(std::move(deviceNo)),
        remoteIp(std::move(remoteIp)),
        resultMsg(resultMsg) {}
  void Execute() override;

  int kind;
  std::string serverIp;
  std::string deviceNo;
  std::string remoteIp;
  UINT resultMsg;
};
