// Feeds arbitrary bytes as the server's stream into a bus's receive loop (dispatchFunc with the default
// message handlers) over a session that serves the bytes and then reports the peer closed. Byte 0
// chooses what the handshake agreed: bit 0 streams, bit 1 device records carry `portnum`, bit 2 the
// receive time-out. The loop must end, having read no byte twice and none beyond the stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/wire_protocol.h"
#include "platform/kernel/debug_print.h"
#include "tests/tcp_bus/scripted_session.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  const uint8_t format = data[0];
  ULONG options = 0;
  if ((format & 1) != 0) options |= wire::TUNNEL_OPTION_STREAMS;
  if ((format & 4) != 0) options |= wire::TUNNEL_OPTION_RECV_TIMEOUT;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  auto* session = new (NonPagedPool, kernel::poolTag("TSes")) ScriptedSession(stream);
  if (session == nullptr) return 0;
  TcpBus* bus = TcpBusTestPeer::makeIdleBus(0x0200007F, session, options, (format & 2) != 0);
  if (bus == nullptr) {
    delete session;
    return 0;
  }
  TcpBusTestPeer::runReceiveLoop(*bus);
  if (session->consumed() > stream.size()) __builtin_trap();
  TcpBusTestPeer::destroy(bus);
  return 0;
}
