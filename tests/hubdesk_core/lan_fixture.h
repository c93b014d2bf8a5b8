#pragma once
// Hub Desk on a loopback LAN: the interface table is installed with Ethernet adapters on the `lo`
// device, so the per-interface sockets hear loopback broadcasts as they would hear a LAN's; the
// discovery port is one no socket holds.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/core/udp_sockets.h"
#include "hubdesk_fixture.h"
#include "lan_support.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/ip_helper.h"

inline win32::NetworkAdapter loopbackAdapter(const std::string& ip, BYTE lastMacByte) {
  win32::NetworkAdapter a;
  a.name = a.description = "eth-lo" + std::to_string(lastMacByte);
  a.device = "lo";
  a.type = MIB_IF_TYPE_ETHERNET;
  a.mac = {0x02, 0x54, 0x48, 0x00, 0x00, lastMacByte};
  a.addresses = {{ip, "255.0.0.0"}};
  return a;
}

class LanTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    masterBusHandle = INVALID_HANDLE_VALUE;
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    g_discoveryPort = freePort();
    g_nReOpenSocketCount = 0;
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
  }
  void TearDown() override {
    CloseSockets();
    CloseAppSockets();
    g_discoveryReady = false;
    for (CCommand* c : queued()) delete c;
    CloseHandle(g_hCommandPort);
    g_hCommandPort = nullptr;
    win32::useHostAdapters();
    win32::clearFailures();
    if (g_socketStarted) winsock::WSACleanup();
    g_socketStarted = false;
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
    HubDeskTest::TearDown();
  }

  static void useInterfaces(const std::vector<win32::NetworkAdapter>& adapters) {
    win32::setNetworkAdapters(adapters);
    GetWindowsVersion();
  }

  static std::vector<CCommand*> queued() { return queuedCommands(); }
};
