#pragma once
/*
 * The companion-application port: a companion application on this computer or the local network asks
 * for the known server boxes, one box's details or one box's devices, and may send a picture file. The
 * listener answers from the model on the socket the request came in on. The reply layouts are in
 * docs/companion_port.md.
 *
 * Only senders on this computer (loopback) or in the subnet of the interface that received the request
 * are answered: a 28-byte request draws a reply of up to 1068 bytes, which must not be reflected to a
 * forged sender elsewhere.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/win32/win32_types.h"

struct LocalInterface;

constexpr size_t kAppRequestSize = 28;
constexpr size_t kAppReceiveSize = 2048;
constexpr DWORD kAppWaitMs = 5000;

constexpr int APP_CMD_SERVER_LIST = 1;
constexpr int APP_CMD_SERVER_INFO = 2;
constexpr int APP_CMD_DEVICE_LIST = 3;
constexpr int APP_CMD_4 = 4;
constexpr int APP_CMD_IMAGE_FILE = 5;

constexpr size_t kServerListReplySize = 1068;
constexpr size_t kServerInfoReplySize = 136;
constexpr size_t kDeviceListReplySize = 300;
constexpr size_t kServerListMax = 64;

extern std::atomic<bool> g_bAppListenerEnabled;
// The start event's copy that the socket command resets and sets around a reopen; null before start-up.
extern std::atomic<HANDLE> g_hAppListenerEvent;

struct AppCommand {
  int32_t type = 0;
  std::string ip;  // the address text, cut at its first zero within its 20 bytes
  int32_t fileSize = 0;
};

// A request from a datagram: nothing for 29 bytes or more; a shorter one reads as zero-filled.
std::optional<AppCommand> ParseAppCommand(std::span<const uint8_t> datagram);
// True for a sender on loopback or in the interface's subnet (address in network byte order).
bool AppSenderAllowed(uint32_t sender, const LocalInterface& receivedOn);

// The listener's context; the program's one is made on first use by GetInstance. The main dialog
// creates the events (start: manual reset, not signalled; quit: auto reset) and the thread, and fills
// the computer's name.
class CAppListener {
 public:
  static CAppListener& GetInstance();

  // One pass: waits up to 5 s for requests on the companion sockets and answers them (with no socket
  // open it waits the same on the clock, ended early by `quit` as the UDP listener's is).
  void ListenForAppPacket(HANDLE quit = nullptr);
  // The shut-down's stop, as the UDP listener's: its pass is woken (the companion sockets closed).
  void Stop();
  // Fills `reply` (zeroed by the caller) for a request; its length, or -1 for a type it does not
  // serve. The caller holds the model lock.
  int HandleAppCommand(int type, const std::string& ip, int fileSize, std::span<uint8_t> reply);

  std::string computerName;
  HANDLE thread = nullptr;
  HANDLE startEvent = nullptr;
  HANDLE quitEvent = nullptr;
};

// Thread procedure; the parameter is the context.
DWORD AppListenerThread(void* parameter);
