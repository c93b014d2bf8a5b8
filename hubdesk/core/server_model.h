#pragma once
/*
 * The server and device model: the server boxes the driver reports and the USB devices on each. One
 * global lock, g_csServerList, guards all of it; the functions below expect the caller to hold it. When
 * the picture changes, the model posts a tree message with a CTreeNodeInfo to the main dialog, which
 * frees the record.
 *
 * Texts are UTF-8 (the program's ANSI code page), as everywhere in Hub Desk's core.
 */
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/critical_section.h"
#include "platform/win32/win32_types.h"

struct CDevice {
  std::string deviceNo;  // "%d"
  std::string key1;      // class-manufacturer-product
  std::string key2;      // VID-PID-serial
  std::string className;
  std::string manufacturer;
  std::string product;
  std::string owner;  // host name of the computer that holds the device, empty when free
  std::string vid;
  std::string pid;
  std::string serial;
  std::string localPrinter;
  std::string localScanDriver;
  int connectedHere = 0;
  BYTE present = 0;
  BYTE requestStopped = 0;
  int deviceLockType = 0;
  int deviceLockCounter = 0;
  bool autoConnectPrinter = false;  // bound to a local printer queue that the print-job watcher serves
};

using CDeviceList = std::vector<std::unique_ptr<CDevice>>;

struct CServer {
  std::string name;
  std::string ip;        // dotted; the server's key
  std::string location;  // "1" local subnet, "2" another subnet
  std::string mac;
  std::string identify;
  std::string modelName;
  std::string description;
  std::string fwVersion;
  std::string extraInfo;
  int announceValue = 0;
  BYTE present = 0;
  CDeviceList devices;
};

using CServerList = std::vector<std::unique_ptr<CServer>>;

// The record posted with every tree message; the receiver frees it.
struct CTreeNodeInfo {
  std::string serverText;  // "name - address"
  std::string deviceText;  // "class - manufacturer - product"
  std::string serverIp;    // in every record: the tree finds a server's node by its address
  std::string location;
  int connectedHere = 0;
  std::string owner;
  std::string deviceNo;
  int deviceLockType = 0;
};

// Tree messages to the main dialog.
constexpr UINT WM_USER_SERVER_ADDED = 0x0400 + 19;
constexpr UINT WM_USER_SERVER_REMOVED = 0x0400 + 20;
constexpr UINT WM_USER_DEVICE_ADDED = 0x0400 + 21;
constexpr UINT WM_USER_DEVICE_REMOVED = 0x0400 + 22;
constexpr UINT WM_USER_DEVICE_CHANGED = 0x0400 + 23;
constexpr UINT WM_USER_TREE_CLEARED = 0x0400 + 24;

extern CCriticalSection g_csServerList;

CServerList& GetServerList();
CServer* FindServerByIp(const std::string& ip);
CDevice* FindDevice(const std::string& ip, const std::string& deviceNo);
void SetDeviceRequestStopped(const std::string& ip, const std::string& deviceNo, BYTE value);
void SetDeviceConnected(const std::string& ip, const std::string& deviceNo, int value);
// Adds a server, or refreshes a known one's fields; a new server, and a known one whose name or location
// changed, is posted to the main dialog (WM_USER+19) so that its node shows it.
void AddServer(const std::string& ip, const std::string& name, const std::string& location,
               const std::string& mac, const std::string& announceValue);
void RemoveAbsentServers(CServerList& servers);
// Merges a device list read from the driver into the server with that address; takes the list.
void DataUtility(const std::string& ip, std::unique_ptr<CDeviceList> devices);
// Takes the texts of the first announcement seen for an unidentified server; false when none.
bool UpdateServerFromAnnouncement(const std::string& ip, const std::string& modelName,
                                  const std::string& description, const std::string& fwVersion,
                                  const std::string& extraInfo, const BYTE mac[6]);

// The device's locally installed scanner driver (its WIA device id), probed afresh on every call so that
// a driver removed or installed meanwhile is seen; kept in `localScanDriver`. Empty when there is none or
// the device is not in the model. The caller holds g_csServerList.
std::string GetDeviceScannerDriver(const std::string& ip, const std::string& deviceNo);
int StringToInt(const std::string& text);
std::string IntToString(int value);

// Posts a heap record to a window; the record is freed when the post fails, so it is never lost.
template <typename Record>
bool PostRecord(HWND window, UINT message, WPARAM wParam, Record* record);
bool PostRecordMessage(HWND window, UINT message, WPARAM wParam, void* record, void (*destroy)(void*));
template <typename Record>
bool PostRecord(HWND window, UINT message, WPARAM wParam, Record* record) {
  return PostRecordMessage(window, message, wParam, record, [](void* r) { delete static_cast<Record*>(r); });
}
