#pragma once
/*
 * IOUserClient: the kernel side of one user-space connection to a service.
 *
 * Promises:
 * - initWithTask records the owning task and the open type; the transport (user_client_server.h) calls
 *   the provider's newUserClient for every open, then externalMethod for every call, and clientDied
 *   when the connection ends, from either side, before it releases the client.
 * - externalMethod with a dispatch entry checks the call against it before the method runs: the number
 *   of scalars in and out exactly, and the structure sizes in and out exactly unless the entry says
 *   kIOUCVariableStructureSize; a mismatch answers kIOReturnBadArgument and runs nothing. Without an
 *   entry it answers kIOReturnUnsupported. The method may set structureOutputSize to what it wrote
 *   (at most what the caller asked for) and scalarOutputCount likewise.
 * - clientHasPrivilege(securityID, kIOClientPrivilegeAdministrator) answers kIOReturnSuccess for a task
 *   whose user is an administrator (root, unless a test or the host names other users) and
 *   kIOReturnNotPrivileged otherwise.
 * - clientDied calls clientClose unless overridden.
 * Does not: map memory, send asynchronous notifications or check entitlements.
 */
#include <vector>

#include "platform/iokit/io_service.h"

constexpr uint32_t kIOUCVariableStructureSize = 0xFFFFFFFF;
constexpr const char* kIOClientPrivilegeAdministrator = "root";

struct IOExternalMethodArguments {
  uint32_t version = 2;
  uint32_t selector = 0;
  const uint64_t* scalarInput = nullptr;
  uint32_t scalarInputCount = 0;
  const void* structureInput = nullptr;
  uint32_t structureInputSize = 0;
  uint64_t* scalarOutput = nullptr;
  uint32_t scalarOutputCount = 0;
  void* structureOutput = nullptr;
  uint32_t structureOutputSize = 0;
};

using IOExternalMethodAction = IOReturn (*)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
  IOExternalMethodAction function;
  uint32_t checkScalarInputCount;
  uint32_t checkStructureInputSize;
  uint32_t checkScalarOutputCount;
  uint32_t checkStructureOutputSize;
};

class IOUserClient : public IOService {
 public:
  explicit IOUserClient(const char* className = "IOUserClient") : IOService(className) {}

  virtual bool initWithTask(task_t owningTask, void* securityID, UInt32 type);
  virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                  IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                  void* reference = nullptr);
  virtual IOReturn clientClose();
  virtual IOReturn clientDied();

  static IOReturn clientHasPrivilege(void* securityToken, const char* privilegeName);

  task_t owningTask() const { return owningTask_; }

 private:
  task_t owningTask_ = nullptr;
};

namespace iokit {

// The users that count as administrators (default: root alone).
void setAdministratorUids(std::vector<uid_t> uids);

}  // namespace iokit
