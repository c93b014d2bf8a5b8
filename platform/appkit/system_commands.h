#pragma once
/*
 * The machine's commands that the installer application runs: kextload, kextstat, open and osascript.
 *
 * Promises:
 * - runCommand takes an argument vector, never a shell line, and knows only those commands (any other
 *   is status 127, "command not found"); nothing of the host machine is run except a kernel-extension
 *   host as said below. The output comes back to the caller as a pipe would give it.
 * - kextload PATH: PATH is "/Library/Extensions/<name>.kext" (sysroot-relative; any other form is
 *   status 71). It needs an authorization that holds "system.privilege.admin" (else status 77). When
 *   <sysroot>/etc/kext-policy says "block", the person has not allowed the extension yet: status 27,
 *   nothing loads. Else the extension is loaded: its bundle identifier is CFBundleIdentifier of the
 *   kext's Info.plist in the sysroot, or "com.ruz.kext.<name>" without one; its host is started, detached
 *   and with its output in <sysroot>/run/kext/<name>.log, when one is known ($TETHRA_KEXT_HOST, else the
 *   host built with the project); without a host the load is only recorded. Loading an extension that
 *   is loaded already changes nothing (status 0).
 * - kextstat lists one line per loaded extension with its bundle identifier; an extension whose host
 *   has ended is no longer listed.
 * - open and /usr/bin/osascript are recorded, never run: one line each in recordedCommands().
 * - Every command is logged to <sysroot>/run/appkit/commands.log (appended, never through a link).
 * - appendLine adds one line to a file, refusing a file that is a symbolic link.
 * Does not: unload on its own (kextUnload is for tests and the demo), or check code signatures.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "platform/appkit/authorization.h"

namespace appkit {

struct CommandResult {
  int status = 0;
  std::string output;
};

CommandResult runCommand(const std::vector<std::string>& argv, AuthorizationRef rights = nullptr);
std::vector<std::string> recordedCommands();

// Stops the extension's host, when it has one, and forgets the load.
void kextUnload(const std::string& bundleIdentifier);
void kextUnloadAll();

bool appendLine(const std::filesystem::path& file, const std::string& line);

}  // namespace appkit
