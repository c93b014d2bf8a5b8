// tethra_sockethelper: holds the kernel extension's real sockets. Runs until the user client closes or
// SIGTERM/SIGINT; exits 0 then, 1 when the user client cannot be opened, 2 on a bad command line.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "testbed/sockethelper/host_interfaces.h"
#include "testbed/sockethelper/socket_helper.h"

namespace {

constexpr const char* kUsage =
    "usage: tethra_sockethelper [--class NAME] [--socket PATH] [--bind-port FROM=TO]...\n"
    "                           [--connect-port FROM=TO]... [--ip-interval MS]\n"
    "  --class NAME          user client of <sysroot>/run/iokit/NAME (default ov_uds_tethra_controller)\n"
    "  --socket PATH         the user client's socket itself\n"
    "  --bind-port FROM=TO   bind port TO where the kext binds FROM (e.g. its debug listener)\n"
    "  --connect-port FROM=TO connect to port TO where the kext connects to FROM\n"
    "  --ip-interval MS      how often the host's IPv4 table is looked at again (default 5000)\n";

// The whole text must be digits: "80x" stops early and "-1" is not accepted for an unsigned type.
// The value may already be overwritten when this returns false, as with 70000 against a limit of
// 65535, so callers must look at the result first.
bool parseNumber(std::string_view text, unsigned long max, unsigned long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// "548=1548" maps 548 to 1548. The map is touched only after both halves pass, and a repeated FROM
// replaces the earlier entry.
bool parsePortPair(std::string_view text, std::map<uint16_t, uint16_t>& ports) {
  const size_t equals = text.find('=');
  unsigned long from = 0, to = 0;
  if (equals == std::string_view::npos || !parseNumber(text.substr(0, equals), 65535, from) ||
      !parseNumber(text.substr(equals + 1), 65535, to) || from == 0 || to == 0) {
    return false;
  }
  ports[static_cast<uint16_t>(from)] = static_cast<uint16_t>(to);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tethra::sockethelper;
  const std::filesystem::path sysroot = sysrootFolder();
  std::string className = "ov_uds_tethra_controller";
  HelperOptions options;
  // Every option takes one value.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    // An option at the end of the line without its value gives null here, which clears ok and
    // leads to the usage text.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long number = 0;
    bool ok = value != nullptr;
    if (arg == "--class" && ok) {
      className = value;
    } else if (arg == "--socket" && ok) {
      options.socketPath = value;
    } else if (arg == "--bind-port" && ok) {
      ok = parsePortPair(value, options.bindPorts);
    } else if (arg == "--connect-port" && ok) {
      ok = parsePortPair(value, options.connectPorts);
    } else if (arg == "--ip-interval" && ok) {
      ok = parseNumber(value, 3600000, number) && number > 0;
      options.ipInterval = std::chrono::milliseconds(number);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Filled in after the loop, so --socket wins over --class in either order.
  if (options.socketPath.empty()) options.socketPath = userClientSocket(sysroot, className);
  // The lambda holds its own copy of the path and reads the table anew at each call, so edits to
  // the machine description can be picked up while running.
  options.interfaces = [sysroot] { return machineInterfaces(sysroot); };

  // Signals are taken by one thread with sigwait; every other thread has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Must come before the helper and the waiter are created, because new threads inherit the mask.
  // A thread with SIGTERM unblocked could receive it and end the process without a stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SocketHelper helper(std::move(options));
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    helper.stop();
  });
  // Blocks the main thread; the waiter's stop call is what ends it on a signal.
  const bool opened = helper.run();
  // Ends the waiter when the user client closed first.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  // The waiter uses both helper and signals by reference, so it has to finish before main returns
  // and destroys them.
  signalWaiter.join();
  return opened ? 0 : 1;
}
