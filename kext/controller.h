#pragma once
// ov_uds_tethra_controller: the extension's one service. This part holds its initialisation (version
// check, driver-wide locks and semaphores, the brand row, the debug listener), free, and the user
// client's creation; the register block, the PCI side and the worker threads of the server connection
// come with their own parts.
#include <cstdint>

#include "platform/iokit/io_service.h"

constexpr const char* kControllerClassName = "ov_uds_tethra_controller";
// Boot argument that turns the debug log listener on (off by default: it hands out every log line).
constexpr const char* kDebugLogBootArg = "tethradebuglog";

struct BrandRow {
  const char* className;
  uint32_t discoveryPort;
  uint32_t vendorId;
  bool aesVerifyOff;
  bool nameFromDescription;
};

class ov_uds_tethra_controller : public IOService {
 public:
  explicit ov_uds_tethra_controller(const char* className = kControllerClassName) : IOService(className) {}

  bool init(OSDictionary* dictionary = nullptr) override;
  IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler) override;
  void customize();

 protected:
  void free() override;
};
