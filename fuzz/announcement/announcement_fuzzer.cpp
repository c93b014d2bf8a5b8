// Feeds arbitrary bytes as one datagram heard by the UDP listener from a server the model knows but
// has not identified yet, in a buffer exactly as long as the bytes. The control device is not open, so
// nothing is forwarded; the model takes the texts of what is accepted.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/udp_listener.h"
#include "platform/win32/debug_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    win32::setDebugOutputToStderr(false);
    return true;
  }();
  (void)quiet;
  {
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
    AddServer("10.0.0.5", "Box", "1", "", "1");
  }
  const std::vector<uint8_t> datagram(data, data + size);
  HandleUdpDatagram(ipValue("10.0.0.5"), datagram);
  std::lock_guard lock(g_csServerList);
  GetServerList().clear();
  return 0;
}
