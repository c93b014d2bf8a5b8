/*
 * Keeps the list of servers and their devices in step with what the driver and the announcements
 * report, and posts the differences the tree has to show. AddServer creates or refreshes a server;
 * DataUtility merges a device list into a server already known; the setters and lookups find
 * entries by address and device number. The window gets a CTreeNodeInfo filled with copies, so it
 * can be read without the lock and after the entry is gone.
 */
#include "hubdesk/core/server_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/installed_driver_probe.h"
#include "hubdesk/core/program_state.h"
#include "platform/win32/window.h"

CCriticalSection g_csServerList;

namespace {

CTreeNodeInfo* serverNode(const CServer& server) {
  auto* info = new CTreeNodeInfo;
  info->serverText = server.name + " - " + server.ip;
  info->serverIp = server.ip;
  info->location = server.location;
  return info;
}

// The record of a device message; each message leaves some fields empty (the caller clears them).
CTreeNodeInfo* deviceNode(const CServer& server, const CDevice& device) {
  auto* info = new CTreeNodeInfo;
  info->serverText = server.name + " - " + server.ip;
  info->deviceText = device.className + " - " + device.manufacturer + " - " + device.product;
  info->serverIp = server.ip;
  info->location = server.location;
  info->connectedHere = device.connectedHere;
  info->owner = device.owner;
  info->deviceNo = device.deviceNo;
  info->deviceLockType = device.deviceLockType;
  return info;
}

}  // namespace

// A posted record belongs to the window and may already be freed when this returns, so the caller
// must not touch it again. `destroy` carries the record's real type, which a void pointer has lost
// and delete needs.
bool PostRecordMessage(HWND window, UINT message, WPARAM wParam, void* record, void (*destroy)(void*)) {
  if (PostMessageW(window, message, wParam, reinterpret_cast<LPARAM>(record))) return true;
  destroy(record);
  return false;
}

// The entries are held by unique_ptr, so a CServer pointer stays valid while the list grows, until
// that server is erased.
CServerList& GetServerList() {
  static CServerList* servers = new CServerList;  // lives to process exit, as its users may
  return *servers;
}

CServer* FindServerByIp(const std::string& ip) {
  for (auto& server : GetServerList()) {
    if (server->ip == ip) return server.get();
  }
  return nullptr;
}

CDevice* FindDevice(const std::string& ip, const std::string& deviceNo) {
  CServer* server = FindServerByIp(ip);
  if (server == nullptr) return nullptr;
  for (auto& device : server->devices) {
    if (device->deviceNo == deviceNo) return device.get();
  }
  return nullptr;
}

void SetDeviceRequestStopped(const std::string& ip, const std::string& deviceNo, BYTE value) {
  if (CDevice* device = FindDevice(ip, deviceNo)) device->requestStopped = value;
}

void SetDeviceConnected(const std::string& ip, const std::string& deviceNo, int value) {
  if (CDevice* device = FindDevice(ip, deviceNo)) device->connectedHere = value;
}

void AddServer(const std::string& ip, const std::string& name, const std::string& location,
               const std::string& mac, const std::string& announceValue) {
  if (CServer* server = FindServerByIp(ip)) {
    const bool shownDifferently = server->name != name || server->location != location;
    server->name = name;
    server->location = location;
    server->mac = mac;
    server->announceValue = StringToInt(announceValue);
    server->present = 1;
    // The node's text is the name and the address (and the other-subnet mark): it follows the change.
    if (shownDifferently) PostRecord(g_hMainWnd, WM_USER_SERVER_ADDED, 0, serverNode(*server));
    return;
  }
  DebugLog("[hx] New Server is coming : %s \n", ip.c_str());
  auto server = std::make_unique<CServer>();
  server->ip = ip;
  server->name = name;
  server->location = location;
  server->mac = mac;
  server->announceValue = StringToInt(announceValue);
  server->present = 1;
  // The record is built before the move below, which leaves `server` null.
  PostRecord(g_hMainWnd, WM_USER_SERVER_ADDED, 0, serverNode(*server));
  GetServerList().push_back(std::move(server));
}

// Destroys the servers together with their devices, so pointers to them from FindServerByIp or
// FindDevice end here; no tree message is posted.
void RemoveAbsentServers(CServerList& servers) {
  std::erase_if(servers, [](const std::unique_ptr<CServer>& server) { return server->present == 0; });
}

// Marks and sweeps by deviceNo. With 1 and 2 held and 2 and 3 in the list, 1 is posted as removed,
// 2 is updated in place, 3 is added, and the last line erases 1. An empty list removes every
// device; a null one changes nothing.
void DataUtility(const std::string& ip, std::unique_ptr<CDeviceList> devices) {
  if (devices == nullptr) {
    DebugLog("[DataUtility] Update device list fail : Device array is null or empty\n");
    return;
  }
  CServer* server = FindServerByIp(ip);
  if (server == nullptr || StringToInt(server->location) == 2) return;
  for (auto& held : server->devices) held->present = 0;
  // Must run before the loop that moves entries out of `devices`: the comparison dereferences the
  // pointers in it.
  for (auto& held : server->devices) {
    const bool listed = std::any_of(devices->begin(), devices->end(), [&](const std::unique_ptr<CDevice>& d) {
      return d->deviceNo == held->deviceNo;
    });
    if (listed) continue;
    DebugLog("[hx] Device node should be deleted: %s \n", held->product.c_str());
    auto* info = deviceNode(*server, *held);
    info->connectedHere = 0;
    info->deviceLockType = 0;
    PostRecord(g_hMainWnd, WM_USER_DEVICE_REMOVED, 0, info);
  }
  for (auto& fresh : *devices) {
    fresh->present = 1;
    auto found =
        std::find_if(server->devices.begin(), server->devices.end(),
                     [&](const std::unique_ptr<CDevice>& d) { return d->deviceNo == fresh->deviceNo; });
    if (found != server->devices.end()) {
      CDevice& held = **found;
      // Compared before the fields are overwritten; a difference in the other fields is stored
      // without a message.
      const bool changed = held.deviceLockType != fresh->deviceLockType || held.owner != fresh->owner;
      // connectedHere, requestStopped, autoConnectPrinter and the local printer and scanner texts
      // are not copied, so an update keeps what was recorded for the device earlier.
      held.manufacturer = fresh->manufacturer;
      held.className = fresh->className;
      held.product = fresh->product;
      held.owner = fresh->owner;
      held.vid = fresh->vid;
      held.pid = fresh->pid;
      held.serial = fresh->serial;
      held.deviceLockType = fresh->deviceLockType;
      held.deviceLockCounter = fresh->deviceLockCounter;
      held.key2 = fresh->key2;
      held.key1 = fresh->key1;
      held.present = fresh->present;
      if (changed) {
        // The address stays in the record: an auto-connect on the update must reach this server.
        auto* info = deviceNode(*server, held);
        PostRecord(g_hMainWnd, WM_USER_DEVICE_CHANGED, 0, info);
      }
    } else {
      auto* info = deviceNode(*server, *fresh);
      info->connectedHere = 0;
      PostRecord(g_hMainWnd, WM_USER_DEVICE_ADDED, 0, info);
      // From here the model owns the entry; a second one with the same deviceNo later in the list
      // finds it and updates it.
      server->devices.push_back(std::move(fresh));
    }
  }
  std::erase_if(server->devices, [](const std::unique_ptr<CDevice>& device) { return device->present == 0; });
}

bool UpdateServerFromAnnouncement(const std::string& ip, const std::string& modelName,
                                  const std::string& description, const std::string& fwVersion,
                                  const std::string& extraInfo, const BYTE mac[6]) {
  for (auto& server : GetServerList()) {
    // A filled `identify` marks a server already identified, so later announcements leave it as it
    // is.
    if (server->ip != ip || !server->identify.empty()) continue;
    server->modelName = modelName;
    server->description = description;
    server->fwVersion = fwVersion;
    server->extraInfo = extraInfo;
    char identify[7];
    // The last three bytes as six hex digits: a MAC ending in 0A 0B 0C gives "0A0B0C", which with
    // its terminator fills the seven bytes.
    std::snprintf(identify, sizeof identify, "%02X%02X%02X", mac[3], mac[4], mac[5]);
    server->identify = identify;
    return true;
  }
  return false;
}

std::string GetDeviceScannerDriver(const std::string& ip, const std::string& deviceNo) {
  CDevice* device = FindDevice(ip, deviceNo);
  if (device == nullptr) return {};
  device->localScanDriver = GetLocalScannerId(device->vid, device->pid, device->serial);
  return device->localScanDriver;
}

// Reads the number at the start of the text: "12ab" gives 12, and empty or other text gives 0.
int StringToInt(const std::string& text) {
  return static_cast<int>(std::atol(text.c_str()));
}

std::string IntToString(int value) {
  return std::to_string(value);
}
