#pragma once
/*
 * Authorization Services: asking for administrator rights and running a program with them.
 *
 * Promises:
 * - Whether a request for "system.privilege.admin" is granted is the machine's answer, the first word
 *   of <sysroot>/etc/authorization: "grant", "cancel" (the person dismissed the dialog) or anything else
 *   or nothing at all: refused (nobody is there to type a password). Granting needs the flags that
 *   allow interaction and extending rights; without them a right not yet held is
 *   errAuthorizationInteractionNotAllowed. Any other right name is errAuthorizationDenied.
 * - AuthorizationExecuteWithPrivileges starts the tool (an absolute path to an executable regular
 *   file) as a real child process with the arguments given, without a shell; it returns once the
 *   program has been executed, with errAuthorizationToolExecuteFailure when it could not be. The child
 *   is not waited for: reapChildren() collects the ones that have ended (the run loop's owner calls it)
 *   and childExitStatus() tells how one ended.
 * - Every call checks its reference: a null, freed or unknown one is errAuthorizationInvalidRef.
 * Does not: change the user id of the child (there is no root here: the right is the sysroot's word),
 * or keep rights beyond AuthorizationFree.
 */
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

using OSStatus = int32_t;
using AuthorizationFlags = uint32_t;

constexpr OSStatus errAuthorizationSuccess = 0;
constexpr OSStatus errAuthorizationInvalidSet = -60001;
constexpr OSStatus errAuthorizationInvalidRef = -60002;
constexpr OSStatus errAuthorizationDenied = -60005;
constexpr OSStatus errAuthorizationCanceled = -60006;
constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1;
constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 2;
constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 4;
constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 8;
constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 16;

constexpr const char* kAuthorizationRightExecute = "system.privilege.admin";

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

struct AuthorizationRights {
  std::vector<std::string> items;
};

OSStatus AuthorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags, AuthorizationRef* authorization);
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights& rights, AuthorizationFlags flags);
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const std::string& pathToTool,
                                            AuthorizationFlags options, const std::vector<std::string>& arguments,
                                            pid_t* childPid = nullptr);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Whether a live reference holds the right (the stand-in's own seam for the privileged commands).
bool authorizationHoldsRight(AuthorizationRef authorization, const std::string& right);

void reapChildren();
// The wait status of a child reaped by reapChildren(); nullopt while it runs or when unknown.
std::optional<int> childExitStatus(pid_t pid);

}  // namespace appkit
