// Feeds arbitrary bytes as one companion request, in a buffer exactly as long as the bytes, and builds
// its reply from a model of 70 servers (more than the list reply holds), one with devices.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/server_model.h"
#include "platform/win32/debug_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    win32::setDebugOutputToStderr(false);
    std::lock_guard lock(g_csServerList);
    for (int i = 0; i < 70; ++i)
      AddServer("10.0.0." + std::to_string(i + 1), std::string(80, 'N'), "1", "", "1");
    auto devices = std::make_unique<CDeviceList>();
    for (int i = 0; i < 300; ++i) {
      devices->push_back(std::make_unique<CDevice>());
      devices->back()->deviceNo = std::to_string(i);
    }
    DataUtility("10.0.0.2", std::move(devices));
    return true;
  }();
  (void)ready;
  const std::vector<uint8_t> datagram(data, data + size);
  const auto command = ParseAppCommand(datagram);
  if (!command) return 0;
  std::vector<uint8_t> reply(kAppReceiveSize, 0);
  std::lock_guard lock(g_csServerList);
  CAppListener::GetInstance().HandleAppCommand(command->type, command->ip, command->fileSize, reply);
  return 0;
}
