/*
 * Checks the shape of a user-space call against its dispatch entry before running the entry's
 * function, and answers privilege questions from a shared list of user ids. The list starts with
 * uid 0, is replaced as a whole, and is read and written under one lock. Closing has no work of
 * its own here, and a client's death is routed through the virtual clientClose, so an override of
 * that serves both.
 */
#include "platform/iokit/io_user_client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

std::mutex& administratorLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

std::vector<uid_t>& administrators() {
  static std::vector<uid_t>& uids = *new std::vector<uid_t>{0};
  return uids;
}

// A check of 16 accepts only 16 bytes; the variable-size marker accepts every length, which the
// dispatched function then receives unchecked.
bool sizeMatches(uint32_t check, uint32_t actual) { return check == kIOUCVariableStructureSize || check == actual; }

}  // namespace

bool IOUserClient::initWithTask(task_t owningTask, void*, UInt32) {
  owningTask_ = owningTask;
  return IOService::init();
}

IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
  if (dispatch == nullptr || dispatch->function == nullptr) return kIOReturnUnsupported;
  if (arguments->scalarInputCount != dispatch->checkScalarInputCount ||
      arguments->scalarOutputCount != dispatch->checkScalarOutputCount ||
      !sizeMatches(dispatch->checkStructureInputSize, arguments->structureInputSize) ||
      !sizeMatches(dispatch->checkStructureOutputSize, arguments->structureOutputSize)) {
    return kIOReturnBadArgument;
  }
  // Without an explicit target the function gets this client itself, so it must cast the object to
  // the type the caller chose.
  return dispatch->function(target != nullptr ? target : this, reference, arguments);
}

IOReturn IOUserClient::clientClose() { return kIOReturnSuccess; }

IOReturn IOUserClient::clientDied() { return clientClose(); }

IOReturn IOUserClient::clientHasPrivilege(void* securityToken, const char* privilegeName) {
  if (securityToken == nullptr || privilegeName == nullptr ||
      std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) != 0) {
    return kIOReturnNotPrivileged;
  }
  // The token must be a task_t passed as void*; its user id alone decides the answer.
  const uid_t uid = static_cast<task_t>(securityToken)->uid;
  std::lock_guard lock(administratorLock());
  const auto& uids = administrators();
  return std::find(uids.begin(), uids.end(), uid) != uids.end() ? kIOReturnSuccess : kIOReturnNotPrivileged;
}

namespace iokit {

void setAdministratorUids(std::vector<uid_t> uids) {
  std::lock_guard lock(administratorLock());
  administrators() = std::move(uids);
}

}  // namespace iokit
