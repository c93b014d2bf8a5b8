#include "hubdesk/core/app_listener.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "platform/win32/winsock.h"

std::atomic<bool> g_bAppListenerEnabled{false};
std::atomic<HANDLE> g_hAppListenerEvent{nullptr};

namespace {

// Reply layouts (docs/companion_port.md).
constexpr size_t kListNameSize = 40, kListCountAt = 40, kListAddressesAt = 44, kAddressSize = 16;
constexpr size_t kInfoNameAt = 0, kInfoNameSize = 32, kInfoMacAt = 32, kInfoMacSize = 18, kInfoModelAt = 50,
                 kInfoModelSize = 20, kInfoDescriptionAt = 70, kInfoDescriptionSize = 32,
                 kInfoFirmwareAt = 102, kInfoFirmwareSize = 8, kInfoAddressAt = 110, kInfoFoundAt = 126;
constexpr size_t kDevicesAddressAt = 0, kDevicesCountAt = 16, kDevicesNumbersAt = 20;

// The text into its field, cut so that its terminator fits.
void putText(std::span<uint8_t> reply, size_t at, size_t width, const std::string& text) {
  std::memcpy(reply.data() + at, text.data(), std::min(text.size(), width - 1));
}

void put32(std::span<uint8_t> reply, size_t at, uint32_t value) {
  std::memcpy(reply.data() + at, &value, 4);
}

int32_t le32(std::span<const uint8_t> bytes, size_t at) {
  int32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

}  // namespace

std::optional<AppCommand> ParseAppCommand(std::span<const uint8_t> datagram) {
  if (datagram.size() > kAppRequestSize) return std::nullopt;
  uint8_t request[kAppRequestSize] = {};
  std::copy(datagram.begin(), datagram.end(), request);
  AppCommand command;
  command.type = le32(request, 0);
  const auto* text = reinterpret_cast<const char*>(request + 4);
  command.ip.assign(text, strnlen(text, 20));
  command.fileSize = le32(request, 24);
  return command;
}

bool AppSenderAllowed(uint32_t sender, const LocalInterface& receivedOn) {
  if ((ntohl(sender) >> 24) == 127) return true;
  const uint32_t own = winsock::inet_addr(receivedOn.ip);
  const uint32_t mask = winsock::inet_addr(receivedOn.mask);
  // A table without a usable mask answers no one from the network.
  if (own == INADDR_NONE || own == 0 || mask == 0 || mask == INADDR_NONE) return false;
  return (sender & mask) == (own & mask);
}

CAppListener& CAppListener::GetInstance() {
  static CAppListener instance;
  return instance;
}

int CAppListener::HandleAppCommand(int type, const std::string& ip, int, std::span<uint8_t> reply) {
  switch (type) {
    case APP_CMD_SERVER_LIST: {
      putText(reply, 0, kListNameSize, computerName);
      size_t listed = 0;
      for (const auto& server : GetServerList()) {
        if (listed == kServerListMax) break;  // no room for more in the reply
        putText(reply, kListAddressesAt + listed * kAddressSize, kAddressSize, server->ip);
        ++listed;
      }
      put32(reply, kListCountAt, static_cast<uint32_t>(listed));
      return kServerListReplySize;
    }
    case APP_CMD_SERVER_INFO: {
      putText(reply, kInfoAddressAt, kAddressSize, ip);
      const CServer* server = FindServerByIp(ip);
      if (server != nullptr) {
        putText(reply, kInfoNameAt, kInfoNameSize, server->name);
        putText(reply, kInfoMacAt, kInfoMacSize, server->mac);
        putText(reply, kInfoModelAt, kInfoModelSize, server->modelName);
        putText(reply, kInfoDescriptionAt, kInfoDescriptionSize, server->description);
        putText(reply, kInfoFirmwareAt, kInfoFirmwareSize, server->fwVersion);
        put32(reply, kInfoFoundAt, 1);
      }
      return kServerInfoReplySize;
    }
    case APP_CMD_DEVICE_LIST: {
      putText(reply, kDevicesAddressAt, kAddressSize, ip);
      const auto& servers = GetServerList();
      const auto found = std::find_if(servers.begin(), servers.end(),
                                      [&](const auto& s) { return s->ip == ip && s->location != "2"; });
      if (found != servers.end()) {
        size_t listed = 0;
        for (const auto& device : (*found)->devices) {
          if (kDevicesNumbersAt + listed == kDeviceListReplySize) break;
          reply[kDevicesNumbersAt + listed++] = static_cast<uint8_t>(std::atoi(device->deviceNo.c_str()));
        }
        put32(reply, kDevicesCountAt, static_cast<uint32_t>(listed));
      }
      return kDeviceListReplySize;
    }
    case APP_CMD_4:
    case APP_CMD_IMAGE_FILE:
      return type;
    default:
      DebugLog("[AppListener] get unkown command.");
      return -1;
  }
}

void CAppListener::ListenForAppPacket(HANDLE quit) {
  DebugLog("------------------ListenForAppPacket start");
  const std::vector<OpenInterfaceSocket> sockets = AppSockets();
  if (sockets.empty()) {
    WaitUnlessQuit(quit, kAppWaitMs);  // nothing to wait on: the pass still takes its time, never spins
    return;
  }
  winsock::fd_set readable;
  int highest = -1;
  const int ready = WaitReadable(sockets, kAppWaitMs, readable, highest);
  if (ready <= 0) {
    DebugLog("[AppListener] skRetVal(%d) , Socket Num(%d), WSAGetLastError : %d or timeout\n", ready, highest,
             winsock::WSAGetLastError());
    return;
  }
  std::vector<uint8_t> buffer(kAppReceiveSize);
  const LocalInterfaceTable interfaces = LocalInterfaces();
  for (const OpenInterfaceSocket& open : sockets) {
    const winsock::SOCKET socket = open.socket->get();
    if (!winsock::fdIsSet(socket, &readable)) continue;
    std::fill(buffer.begin(), buffer.end(), 0);
    sockaddr_in from{};
    int fromLength = sizeof(from);
    const int received =
        winsock::recvfrom(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
      DebugLog("[AppListener] sb[%d]: %d, recvfrom : call failed! WSAGetLastError: %d\n", open.slot,
               static_cast<int>(socket), winsock::WSAGetLastError());
      continue;
    }
    const std::optional<AppCommand> command =
        ParseAppCommand(std::span(buffer).first(static_cast<size_t>(received)));
    if (!command) {
      DebugLog("[AppListener] size too big!!! rvSkNum:%d\n", received);
      continue;
    }
    char sender[16] = "";
    winsock::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
    if (open.slot >= interfaces.count ||
        !AppSenderAllowed(from.sin_addr.s_addr, interfaces.entries[open.slot])) {
      DebugLog("[AppListener] request from %s outside this subnet ignored\n", sender);
      continue;
    }
    DebugLog("------------------ListenForAppPacket recvfrom OK");
    DebugLog("[AppListener] Read UDP From: %s\n", sender);
    if (command->type == APP_CMD_IMAGE_FILE && command->fileSize > 0) {
      const int file = winsock::recvfrom(socket, reinterpret_cast<char*>(buffer.data()),
                                         static_cast<int>(buffer.size()), 0, nullptr, nullptr);
      DebugLog("[AppListener] recvfrom image file rvSkNum:%d command.fileSize:%d\n", file, command->fileSize);
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    int length;
    {
      std::lock_guard lock(g_csServerList);
      length = HandleAppCommand(command->type, command->ip, command->fileSize, buffer);
    }
    if (length > 0) {
      winsock::sendto(socket, reinterpret_cast<const char*>(buffer.data()), length, 0,
                      reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    }
  }
}

DWORD AppListenerThread(void* parameter) {
  auto* context = static_cast<CAppListener*>(parameter);
  // The quit first, as in the UDP listener.
  const HANDLE events[2] = {context->quitEvent, context->startEvent};
  for (;;) {
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) break;
    if (which == WAIT_OBJECT_0 + 1) context->ListenForAppPacket(context->quitEvent);
  }
  PostMessageW(g_hMainWnd, WM_USER_THREAD_END, 0, 0);
  return 0;
}

void CAppListener::Stop() {
  StopListenerThread(thread, startEvent, quitEvent, CloseAppSockets);
}
