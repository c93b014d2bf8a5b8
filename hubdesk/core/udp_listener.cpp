/*
 * Runs the thread that listens for server datagrams. While the run event is set it makes pass
 * after pass: take a snapshot of the open discovery sockets, wait for data, classify each
 * datagram, update the server model and pass a normalized payload to the driver. Datagrams of no
 * known kind go back to their socket for a waiting exchange. Silent passes share one counter,
 * which queues a reopen of the sockets when it is full and returns to zero on an accepted
 * datagram.
 */
#include "hubdesk/core/udp_listener.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "platform/win32/winsock.h"

std::atomic<HANDLE> g_hUDPListenerEvent{nullptr};
std::atomic<int> g_nReOpenSocketCount{0};

namespace {

constexpr uint16_t kServerTcpPort = 20005;

// The bytes up to the first zero (all of them when there is none) hold `magic`.
bool holds(std::span<const uint8_t> bytes, std::string_view magic) {
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<size_t>(end - bytes.begin()));
  return text.find(magic) != std::string_view::npos;
}

// Ten silent passes take the counter from 0 to 10; the eleventh queues the reopen command and
// starts the count afresh.
void countSilentPass() {
  if (g_nReOpenSocketCount < kSilentPassesBeforeReopen) {
    ++g_nReOpenSocketCount;
    return;
  }
  DebugLog("[hx] g_nReOpenSocketCount>=10----------");
  PostCommand(new CIntiSocketUDPListener(true));
  g_nReOpenSocketCount = 0;
}

}  // namespace

CUDPListener& CUDPListener::GetInstance() {
  static CUDPListener instance;
  return instance;
}

// The tests run in order, so a text holding both QBOOTUP and QANNOU counts as a boot-up. A
// discovery reply must also be exactly 173 bytes long.
std::optional<AcceptedDatagram> AcceptUdpDatagram(std::span<const uint8_t> datagram) {
  AcceptedDatagram accepted;
  if (holds(datagram, "QBOOTUP")) {
    accepted.kind = UdpDatagramKind::Bootup;
  } else if (holds(datagram, "QANNOU")) {
    accepted.kind = UdpDatagramKind::Announcement;
  } else if (datagram.size() == kAnnounceSize && holds(datagram, "THIS IS QV300")) {
    accepted.kind = UdpDatagramKind::DiscoveryReply;
  } else {
    return std::nullopt;
  }
  // A match on the magic means at least seven bytes were received, so the copy stays inside the
  // datagram.
  if (accepted.kind == UdpDatagramKind::Bootup) {
    // Only the magic goes on; the driver sees zeros after it.
    accepted.payload.assign(datagram.begin(), datagram.begin() + kBootupSize);
    return accepted;
  }
  // The first 173 bytes, zero beyond a shorter datagram.
  std::array<uint8_t, kAnnounceSize> copy{};
  std::copy_n(datagram.begin(), std::min(datagram.size(), kAnnounceSize), copy.begin());
  // An announcement shorter than 173 bytes keeps the header it came with.
  if (accepted.kind == UdpDatagramKind::DiscoveryReply || datagram.size() >= kAnnounceSize) {
    // The announcement header: magic, TCP port 20005 little-endian, five zero bytes.
    std::memcpy(copy.data(), "QANNOU", 6);
    // 20005 is 0x4E25, so byte 6 becomes 0x25 and byte 7 becomes 0x4E.
    copy[6] = kServerTcpPort & 0xFF;
    copy[7] = kServerTcpPort >> 8;
    std::fill(copy.begin() + 8, copy.begin() + 13, 0);
  }
  // The fixed offsets are in range for a datagram of any length because they read the zero-filled
  // copy, not the datagram itself.
  std::copy_n(copy.begin() + 13, 6, accepted.mac.begin());
  accepted.modelName = driverText(copy.data() + 35, 20);
  accepted.description = driverText(copy.data() + 55, 32);
  accepted.fwVersion = driverText(copy.data() + 87, 8);
  accepted.extraInfo = driverText(copy.data() + 95, 10);
  // Whatever the sender put in bytes 125 to 172 is not passed to the driver.
  std::fill(copy.begin() + 125, copy.end(), 0);
  accepted.payload.assign(copy.begin(), copy.end());
  return accepted;
}

bool HandleUdpDatagram(uint32_t sourceIp, std::span<const uint8_t> datagram) {
  std::optional<AcceptedDatagram> accepted = AcceptUdpDatagram(datagram);
  if (!accepted) return false;
  g_nReOpenSocketCount = 0;
  // A boot-up carries no identity, so it leaves the model alone.
  if (accepted->kind != UdpDatagramKind::Bootup) {
    // The lock covers just the model update and is released before the driver call below.
    std::lock_guard lock(g_csServerList);
    UpdateServerFromAnnouncement(ipText(sourceIp), accepted->modelName, accepted->description,
                                 accepted->fwVersion, accepted->extraInfo, accepted->mac.data());
  }
  DriverAPI::ParseUdpPacket(sourceIp, accepted->payload);
  return true;
}

void ParseUdpPacket(HANDLE quit) {
  // The snapshot shares ownership, so the socket objects outlive this pass even when a reopen
  // empties the slots meanwhile.
  const std::vector<OpenInterfaceSocket> sockets = DiscoverySockets();
  if (sockets.empty()) {
    // A wait cut short by the quit is not silence and is not counted.
    if (WaitUnlessQuit(quit, kUdpWaitMs)) countSilentPass();
    return;
  }
  winsock::fd_set readable;
  int highest = -1;
  const int ready = WaitReadable(sockets, kUdpWaitMs, readable, highest);
  if (ready <= 0) {
    DebugLog("[UDPListener] skRetVal(%d) , Socket Num(%d), WSAGetLastError : %d or timeout\n", ready, highest,
             winsock::WSAGetLastError());
    countSilentPass();
    return;
  }
  for (const OpenInterfaceSocket& open : sockets) {
    if (!winsock::fdIsSet(open.socket->get(), &readable)) continue;
    // Nothing comes back while an exchange is receiving on this socket. Such a pass neither raises
    // the silence counter nor clears it.
    std::optional<Datagram> datagram = open.socket->receiveReady(kUdpReceiveSize);
    if (!datagram) continue;
    // What the listener does not take may be the reply a configuration exchange waits for.
    if (!HandleUdpDatagram(datagram->fromIp, datagram->bytes)) open.socket->handOver(std::move(*datagram));
  }
}

DWORD UDPListenerThread(void* parameter) {
  auto* context = static_cast<CUDPListener*>(parameter);
  // The quit comes first: a run event set again by a reopen racing the stop starts no further pass.
  const HANDLE events[2] = {context->quitEvent, context->runEvent};
  for (;;) {
    // With both events signalled the lower index, the quit, is reported. The run event is manual
    // reset, so passes repeat until something resets it.
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) break;
    if (which == WAIT_OBJECT_0 + 1) ParseUdpPacket(context->quitEvent);
  }
  PostMessageW(g_hMainWnd, WM_USER_THREAD_END, 0, 0);
  return 0;
}

void CUDPListener::Stop() {
  StopListenerThread(thread, runEvent, quitEvent, CloseSockets);
}
