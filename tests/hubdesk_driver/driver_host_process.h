#pragma once
// The driver host as a child process of a test: started with its log in a file, ready once it has printed
// its "ready:" line.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Installs the driver into the current sysroot as a user does (tethra_install_tools --install: the
// installation tools into the program folder, then Install), unless the service key is already there; the
// driver host starts only from an installation. `service` installs the driver under another service
// name (empty: the package's own); the tools' output goes to outputPath (empty: discarded). False when the
// driver is not installed afterwards.
bool InstallDriver(const std::string& service = "", const std::string& outputPath = "");

// Installs the driver (InstallDriver), starts `program` (the driver host) with "--log logPath" and waits
// up to `limit` for its "ready:" line. Its pid, or -1 when it could not be installed, started or did not
// get ready (it is then stopped and reaped).
pid_t StartDriverHost(const std::string& program, const std::string& logPath,
                      std::chrono::seconds limit = std::chrono::seconds(120));

// The same (installation included) with more arguments (such as "--show-devices"); everything the host prints on stdout, the
// "ready:" line and what follows it, is kept in the file outputPath.
pid_t StartDriverHost(const std::string& program, const std::string& logPath,
                      const std::vector<std::string>& arguments, const std::string& outputPath,
                      std::chrono::seconds limit = std::chrono::seconds(120));

// A UDP port free on every address for Hub Desk's discovery socket, below the range the system hands out
// to unbound sockets, so a socket of another test cannot take it between this check and Hub Desk's bind.
// 0 when none was found.
uint16_t FreeDiscoveryPort();
