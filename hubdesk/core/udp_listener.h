#pragma once
/*
 * The UDP listener: hears the server boxes' announcements, boot-ups and discovery replies on the
 * discovery sockets, lets the model take a server's texts from them, brings each into the one
 * announcement form and hands it to the driver. A long silence (eleven empty passes) has the sockets
 * reopened.
 */
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

constexpr size_t kAnnounceSize = 173;
constexpr size_t kBootupSize = 7;
constexpr size_t kUdpReceiveSize = 1024;
constexpr int kSilentPassesBeforeReopen = 10;
constexpr DWORD kUdpWaitMs = 6000;

// The listener's context; the program's one is made on first use by GetInstance. The main dialog
// creates the events (run: manual reset, not signalled; quit: auto reset) and the thread.
class CUDPListener {
 public:
  static CUDPListener& GetInstance();
  // The shut-down's stop: no more passes, the quit asked for, the pass under way woken (the discovery
  // sockets it waits on are closed, the wait without sockets ends), the thread waited for and the
  // thread and both events closed. Nothing for a listener that was never started.
  void Stop();

  HANDLE thread = nullptr;
  HANDLE runEvent = nullptr;
  HANDLE quitEvent = nullptr;
};

// The run event's copy that the socket command resets and sets around a reopen; null before start-up.
extern std::atomic<HANDLE> g_hUDPListenerEvent;
// Consecutive passes without a datagram.
extern std::atomic<int> g_nReOpenSocketCount;

enum class UdpDatagramKind { Bootup, Announcement, DiscoveryReply };

// What an accepted datagram gives: the payload for the driver and, for announcements and discovery
// replies, the server's texts and MAC address for the model (each text cut at its field).
struct AcceptedDatagram {
  UdpDatagramKind kind;
  std::vector<uint8_t> payload;
  std::string modelName, description, fwVersion, extraInfo;
  std::array<BYTE, 6> mac{};
};

// Classifies one received datagram and builds what is forwarded; nothing for a datagram that is none
// of the three kinds (magic texts are looked for up to its first zero byte).
std::optional<AcceptedDatagram> AcceptUdpDatagram(std::span<const uint8_t> datagram);

// Thread procedure; the parameter is the context.
DWORD UDPListenerThread(void* parameter);
// One pass: waits up to 6 s for a datagram on the discovery sockets and handles what came. With no
// socket open it waits the same 6 s on the clock, so the thread never spins; either way a pass without
// a datagram counts towards the reopen. `quit` (the thread's quit event, or null) ends the wait without
// sockets at once and is left signalled for the thread's loop.
void ParseUdpPacket(HANDLE quit = nullptr);
// Handles one datagram received from `sourceIp` (network byte order); true when it was accepted.
bool HandleUdpDatagram(uint32_t sourceIp, std::span<const uint8_t> datagram);
