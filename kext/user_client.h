#pragma once
// ov_uds_tethra_UserClient: the 23 external methods through which the management application and the
// socket helper (type 1) drive the extension. Record layouts: docs/architecture.md.
#include <atomic>
#include <cstdint>

#include "platform/iokit/io_user_client.h"

constexpr uint32_t USER_CLIENT_TYPE_SOCKET_HELPER = 1;
constexpr uint32_t kUserClientSelectorCount = 23;
constexpr uint32_t kUserClientStructMax = 2048;
constexpr uint32_t kUserClientSocketStructMax = 4096;

// kIOReturnBadArgument as the bus and device methods answer it for an unknown or terminating bus.
constexpr IOReturn kBusNotFound = static_cast<IOReturn>(0xE00002C2);

class ov_uds_tethra_UserClient final : public IOUserClient {
 public:
  ov_uds_tethra_UserClient() : IOUserClient("ov_uds_tethra_UserClient") {}

  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                          IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                          void* reference = nullptr) override;
  IOReturn clientClose() override;
  IOReturn clientDied() override;

  uint32_t type = 0;

  // The one socket helper now open, or null.
  static std::atomic<ov_uds_tethra_UserClient*> helper;
  // Makes this client the socket helper; false when another one is open.
  bool becomeHelper();

 private:
  void leaveHelper();
};
