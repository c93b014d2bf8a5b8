#include "hubdesk/core/commands.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/discovery.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/event.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/window.h"

LastDevice g_strLastDeviceNo;

namespace {

constexpr uint32_t kLockTime = 3600;
constexpr DWORD kRetryDelay = 1000;

void postResult(UINT message, int code, CCmdResult* result) {
  PostRecord(g_hMainWnd, message, static_cast<WPARAM>(code), result);
}

void postCode(int code) {
  PostMessageW(g_hMainWnd, WM_USER_CMD_RESULT, static_cast<WPARAM>(code), 0);
}

// Reads a server's device list and merges it into the model; false when the list could not be read.
bool refreshDevices(const std::string& ip, int line) {
  auto devices = DriverAPI::GetDeviceList(ipValue(ip));
  if (devices == nullptr) {
    DebugLog("[%d] Get Device List return no devices : IP( %s )\n", line, ip.c_str());
    return false;
  }
  std::lock_guard lock(g_csServerList);
  DataUtility(ip, std::move(devices));
  return true;
}

}  // namespace

bool IsBusVersionTooOld(const std::string& busVersion) {
  // By number: as texts "1.0.4" would pass and "1.0.100" would not. A text that is no version (none
  // could be read) counts as too old, as it sorts before any version.
  unsigned major = 0, minor = 0, build = 0;
  char rest = 0;
  if (std::sscanf(busVersion.c_str(), "%u.%u.%u%c", &major, &minor, &build, &rest) != 3) return true;
  return std::tie(major, minor, build) < std::make_tuple(1u, 0u, 35u);
}

void CGetMasterBusAndVersion::Execute() {
  if (!DriverAPI::GetMasterBus()) {
    DebugLog("[Command] DriverAPI::GetMasterBus() Fail !!!");
    return;
  }
  std::string busVersion, driverVersion;
  DriverAPI::GetMasterBusVersion(busVersion, driverVersion);
  DebugLog("MasterBus Handle: %p, MasterBusVer: %s, DriverVer: %s\n", masterBusHandle.load(),
           busVersion.c_str(), driverVersion.c_str());
  if (IsBusVersionTooOld(busVersion)) DebugLog("Master Bus Version is too old !\n");
}

namespace {

void setListenerEvent(HANDLE event, bool run) {
  if (event == nullptr) return;
  if (run) {
    SetEvent(event);
  } else {
    ResetEvent(event);
  }
}

// The address and port of each discovery socket this program holds (network byte order).
std::vector<std::pair<DWORD, DWORD>> ownDiscoveryEndpoints() {
  std::vector<std::pair<DWORD, DWORD>> own;
  for (const OpenInterfaceSocket& open : DiscoverySockets()) {
    sockaddr_in address{};
    int length = sizeof(address);
    if (winsock::getsockname(open.socket->get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      own.emplace_back(address.sin_addr.s_addr, address.sin_port);
  }
  return own;
}

// After the discovery sockets failed to open: when another program holds the discovery port, reopen
// them on ports the system picks. The sockets opened before the failure are this program's own and
// stay out of the comparison: taking them for another program's moved every interface off the port.
void CheckUDPPort() {
  ULONG size = 0;
  if (GetUdpTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER) {
    DebugLog("[CheckUDPPort] GetUdpTable can't get the size of buffer !\n");
    DebugLog("[hx] Port maybe be network is not ready!\n");
    return;
  }
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  auto* table = reinterpret_cast<MIB_UDPTABLE*>(buffer.data());
  if (const DWORD error = GetUdpTable(table, &size, TRUE); error != ERROR_SUCCESS) {
    DebugLog("[CheckUDPPort] GetUdpTable Fail ! Error: %d\n", static_cast<int>(error));
    DebugLog("[hx] Port maybe be network is not ready!\n");
    return;
  }
  const DWORD rows = std::min<DWORD>(table->dwNumEntries, (size - sizeof(DWORD)) / sizeof(MIB_UDPROW));
  const auto port = static_cast<DWORD>(htons(g_discoveryPort));
  const auto own = ownDiscoveryEndpoints();
  const bool taken = std::any_of(table->table, table->table + rows, [&](const MIB_UDPROW& row) {
    const DWORD rowPort = row.dwLocalPort & 0xFFFF;
    return rowPort == port &&
           std::find(own.begin(), own.end(), std::make_pair(row.dwLocalAddr, rowPort)) == own.end();
  });
  if (!taken) {
    DebugLog("[hx] Port maybe be network is not ready!\n");
    return;
  }
  DebugLog("[hx] Port be used by others. sk_max (%d)\n", HighestDiscoverySocket());
  GetWindowsVersion();
  OpenSocket(true);
}

}  // namespace

void CIntiSocketUDPListener::Execute() {
  DebugLog("[hx] void CIntiSocketUDPListener::Execute()----------------------");
  const bool app = g_bAppListenerEnabled;
  if (reopen) {
    CloseSockets();
    setListenerEvent(g_hUDPListenerEvent, false);
    if (app) {
      CloseAppSockets();
      setListenerEvent(g_hAppListenerEvent, false);
    }
  }
  CGetMasterBusAndVersion().Execute();
  if (masterBusHandle == INVALID_HANDLE_VALUE) return;
  GetWindowsVersion();
  int networkState = 0;
  if (OpenSocket(false)) {
    networkState = 1;
  } else {
    CheckUDPPort();
  }
  PostMessageW(g_hMainWnd, WM_USER_NETWORK_STATE, 0, networkState);
  if (app) DebugLog(OpenAppSocket() ? "app port open OK !" : "app port open NG !");
  SendSocket();
  DebugLog("[IntiSocketUDPListener] Start UDP Listener Thread\n");
  setListenerEvent(g_hUDPListenerEvent, true);
  if (app) setListenerEvent(g_hAppListenerEvent, true);
  PostCommand(new CGetAllServerDeviceListCmd);
}

void CTerminateSocketUDPListener::Execute() {
  CloseSockets();
  // The library's cleanup closes every socket; the companion slots let theirs go first, so that no slot
  // keeps a number the system may hand to a new socket.
  CloseAppSockets();
  if (g_socketStarted) {
    winsock::WSACleanup();
    g_socketStarted = false;
  }
}

void CGetAllServerDeviceListCmd::Execute() {
  if (masterBusHandle == INVALID_HANDLE_VALUE) {
    postCode(CMD_ERR_MASTER_BUS);
    return;
  }
  BusListTexts listed;
  const int count = DriverAPI::GetBusList(listed);
  DebugLog("[hx] nBus : %d\n", count);
  if (count < 0) {
    postCode(CMD_ERR_BUS_LIST);
    return;
  }
  if (count == 0) {
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
      PostMessageW(g_hMainWnd, WM_USER_TREE_CLEARED, 0, 0);
    }
    postCode(CMD_NO_SERVER);
    return;
  }
  {
    std::lock_guard lock(g_csServerList);
    for (auto& server : GetServerList()) {
      server->present = 0;
      if (std::find(listed.ips.begin(), listed.ips.end(), server->ip) != listed.ips.end()) continue;
      auto* info = new CTreeNodeInfo;
      info->serverText = server->name + " - " + server->ip;
      info->serverIp = server->ip;
      info->location = server->location;
      PostRecord(g_hMainWnd, WM_USER_SERVER_REMOVED, 0, info);
    }
  }
  for (size_t i = 0; i < listed.ips.size(); ++i) {
    const std::string& ip = listed.ips[i];
    {
      std::lock_guard lock(g_csServerList);
      if (FindServerByIp(ip) != nullptr) {
        DebugLog("[%d] IP( %s )\n", __LINE__, ip.c_str());
      } else {
        DebugLog("[%d] pServer==NULL\n", __LINE__);
      }
      // A known server takes the listed fields too, so a changed location (say, a server that became
      // local) is seen and its devices are taken in.
      AddServer(ip, listed.names[i], listed.locations[i], listed.macs[i], listed.announces[i]);
    }
    refreshDevices(ip, __LINE__);
  }
  std::lock_guard lock(g_csServerList);
  RemoveAbsentServers(GetServerList());
}

void CUpdateDeviceListCmd::Execute() {
  if (!refreshDevices(serverIp, __LINE__)) return;
  if (g_strLastDeviceNo.deviceNo == "-1" || g_strLastDeviceNo.serverIp != serverIp) return;
  postResult(WM_USER_CMD_RESULT, CMD_OK,
             new CCmdResult{DEVICE_LIST_UPDATED, 1, serverIp, g_strLastDeviceNo.deviceNo});
  g_strLastDeviceNo = LastDevice{};
}

void CConnectDeviceCmd::Execute() {
  auto* result = new CCmdResult{DEVICE_CONNECT, 1, serverIp, deviceNo};
  if (deviceNo.empty()) {
    DebugLog("[ConnectDevice] Invalid Input. deviceNo: %s\n", deviceNo.c_str());
    postResult(resultMsg, CMD_ERR_CONNECT, result);
    return;
  }
  const bool claimed = DriverAPI::ClaimDevice(serverIp, deviceNo);
  const bool locked =
      claimed && DriverAPI::LockDevice(serverIp, deviceNo, kLockTime, static_cast<uint8_t>(lockType));
  this->locked = locked;
  if (locked) {
    {
      std::lock_guard lock(g_csServerList);
      SetDeviceConnected(serverIp, deviceNo, 1);
    }
    result->kind = DEVICE_CONNECTED;
    postResult(resultMsg, CMD_OK, result);
    g_strLastDeviceNo = LastDevice{serverIp, deviceNo};
    return;
  }
  const DWORD error = GetLastError();
  // A device claimed but not locked is let go again, so it is not held while the user sees a failure.
  if (claimed) DriverAPI::ReleaseDevice(serverIp, deviceNo);
  const char* line = claimed ? "[ConnectDevice] Lock Device Fail. ip: %s, deviceNo: %s, error: %d\n"
                             : "[ConnectDevice] Claim Device Fail. ip: %s, deviceNo: %s, error: %d\n";
  switch (failMode) {
    case 1:
      if (ScheduleRetry()) {
        delete result;
        return;
      }
      DebugLog(line, serverIp.c_str(), deviceNo.c_str(), static_cast<int>(error));
      postResult(resultMsg, CMD_ERR_CONNECT, result);
      return;
    case 2:
      DebugLog(line, serverIp.c_str(), deviceNo.c_str(), static_cast<int>(error));
      delete result;
      return;
    default:
      postResult(resultMsg, CMD_ERR_CONNECT, result);
      return;
  }
}

bool CConnectDeviceCmd::ScheduleRetry() {
  auto* copy = new CConnectDeviceCmd(serverIp, deviceNo, lockType, resultMsg, 1);
  copy->missingRetries = missingRetries;
  return StartRetryTimer(copy, ConnectRetryTimer, kRetryDelay);
}

void ConnectRetryTimer(void* parameter, BOOLEAN) {
  if (parameter == nullptr) return;
  auto* copy = static_cast<CConnectDeviceCmd*>(retryTimerFired(parameter));
  if (copy == nullptr) return;
  bool known = false;
  bool stopped = false;
  {
    std::lock_guard lock(g_csServerList);
    if (const CDevice* device = FindDevice(copy->serverIp, copy->deviceNo)) {
      known = true;
      stopped = device->requestStopped != 0;
    }
  }
  if (stopped) {
    PostMessageW(g_hSendRequestWnd, WM_USER_REQUEST_RESULT, REQUEST_REJECTED, 0);
    delete copy;
    return;
  }
  // A device gone from the model will not come free, but a brief gap in the bus list (a refresh that
  // found no server) is no reason to give up: only a device missing retry after retry is gone.
  copy->missingRetries = known ? 0 : copy->missingRetries + 1;
  if (copy->missingRetries >= kRetriesBeforeDeviceGone) {
    PostMessageW(g_hSendRequestWnd, WM_USER_REQUEST_RESULT, REQUEST_DEVICE_GONE, 0);
    delete copy;
    return;
  }
  PostCommand(copy);
}

void CDisconnectDeviceCmd::Execute() {
  auto* result = new CCmdResult{DEVICE_CONNECTED, 1, serverIp, deviceNo};
  if (deviceNo.empty()) {
    DebugLog("[DisconnectDevice] Invalid Input. ip: %s, deviceNo: %s\n", serverIp.c_str(), deviceNo.c_str());
    postResult(resultMsg, CMD_ERR_DISCONNECT, result);
    return;
  }
  if (!DriverAPI::UnlockDevice(serverIp, deviceNo, static_cast<uint8_t>(lockType))) {
    DebugLog("[DisconnectDevice] Unlock Device Fail. ip: %s, deviceNo: %s, error: %d\n", serverIp.c_str(),
             deviceNo.c_str(), static_cast<int>(GetLastError()));
    postResult(resultMsg, CMD_ERR_DISCONNECT, result);
    return;
  }
  if (lockType == 2 && !DriverAPI::ReleaseDevice(serverIp, deviceNo)) {
    DebugLog("[DisconnectDevice] Release Device Fail. ip: %s, deviceNo: %s, error: %d\n", serverIp.c_str(),
             deviceNo.c_str(), static_cast<int>(GetLastError()));
    postResult(resultMsg, CMD_ERR_DISCONNECT, result);
    return;
  }
  g_strLastDeviceNo = LastDevice{serverIp, deviceNo};
  delete result;
}

void CRequestDeviceCmd::Execute() {
  if (!DriverAPI::RequestDevice(serverIp, deviceNo, remoteIp, static_cast<uint8_t>(kind))) {
    DebugLog("[RequestDevice] Request Device Fail. ip: %s, deviceNo: %s, error: %d\n", serverIp.c_str(),
             deviceNo.c_str(), static_cast<int>(GetLastError()));
    postCode(CMD_ERR_DISCONNECT);
    return;
  }
  if (kind != 1 && kind != 4) return;
  DebugLog("[hx] REQUEST_REQUEST. ip: %s\n", serverIp.c_str());
  {
    std::lock_guard lock(g_csServerList);
    SetDeviceRequestStopped(serverIp, deviceNo, 0);
  }
  PostCommand(new CConnectDeviceCmd(serverIp, deviceNo, 2, resultMsg, 1));
}
