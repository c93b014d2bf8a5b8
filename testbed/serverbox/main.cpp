// tethra_serverbox: a simulated USB device server box for tests and demonstrations. Runs until SIGTERM
// or SIGINT; prints "listening on ADDRESS:PORT" on stdout once bound (then "probe on ADDRESS:PORT" when
// it has a probe port, and "lan on ADDRESS:PORT" when it has its LAN side) and one line per event on
// stderr. SIGUSR1 restarts its LAN side.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/serverbox/box_lan_service.h"
#include "testbed/serverbox/device_catalogue.h"
#include "testbed/serverbox/lan_options.h"
#include "testbed/serverbox/server_box.h"

namespace {

using tethra::serverbox::ServerBoxConfig;

constexpr const char* kUsage =
    "usage: tethra_serverbox [options] [ADDRESS]\n"
    "  ADDRESS, --address A   IPv4 address to listen on (default 127.0.0.2)\n"
    "  --port N               TCP port (default 20005; 0 = any free port, reported on stdout)\n"
    "  --no-challenge         expect no AES challenge after the hello\n"
    "  --versions LIST        accepted handshake versions, e.g. 3,4 (default 2,3,4,5)\n"
    "  --mask N               option mask answered to version 5 (default 0x5D7)\n"
    "  --claim-delay-ms N     answer each claim N ms late (at most 4000)\n"
    "  --release-delay-ms N   answer each release N ms late (at most 3000)\n"
    "  --keep-alive-ms N      send a keep-alive every N ms in the message stream (default: never)\n"
    "  --devices LIST         catalogue names, comma-separated, NAME=OWNER for a held device;\n"
    "                         \"default\" is the default set, \"none\" no device\n"
    "  --list-catalogue       print the catalogue names and exit\n"
    "  --script FILE          hostile script (format: testbed/serverbox/hostile_script.h)\n"
    "  --silent               answer no command and no transfer (they are only recorded)\n"
    "  --split-bulk-in N      send bulk IN answers longer than N bytes in parts (default: whole)\n"
    "  --isoc-in-chunk N      send isochronous IN packets N to a completion (default: a read's count)\n"
    "  --quiet                no event lines on stderr\n"
    "  --announce-to A:P      send the boot-up datagram and announcements on UDP to A:P (A may be a\n"
    "                         broadcast address such as 127.255.255.255), from ADDRESS\n"
    "  --announce-every S     announce again every S seconds (default 0: only at start)\n"
    "  --name N               announced server name (at most 15 bytes, default ServerBox)\n"
    "  --model M              announced model name (at most 19 bytes)\n"
    "  --description D        announced description (at most 31 bytes)\n"
    "  --firmware F           announced firmware version (at most 7 bytes)\n"
    "  --mac aa:bb:cc:dd:ee:ff  announced MAC address\n"
    "  --announce-value N     announced value (uint32)\n"
    "  --probe-port N         TCP port standing for the box's port 80 (0 = any free port, reported)\n"
    "  --probe MODE           how that port answers: accept (and close), refuse, stall (default accept\n"
    "                         when --probe-port is given, else no probe port)\n"
    "  --lan-port N           answer discovery and configuration requests on UDP port N (default:\n"
    "                         no LAN side); replies come from ADDRESS with the announced fields\n"
    "  --lan-device DEV       listen for them on host device DEV only (default: all)\n"
    "  --lan-broadcast A      where a restart broadcasts (default 127.255.255.255)\n"
    "  --admin NAME           administrator name (at most 16 bytes, default admin)\n"
    "  --admin-password-file F  administrator password: the first line of F; without it, the\n"
    "                         environment variable TETHRA_SERVERBOX_ADMIN_PASSWORD, else admin\n"
    "  --restart-silence S    on SIGUSR1 the LAN side restarts: silent for S seconds, then it\n"
    "                         broadcasts its boot-up and announcement (default 5)\n";

[[noreturn]] void usageError(const std::string& what) {
  std::cerr << "tethra_serverbox: " << what << "\n" << kUsage;
  std::exit(2);
}

unsigned long parseNumber(const std::string& text, unsigned long max, const char* what) {
  try {
    size_t used = 0;
    unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size() || v > max) throw std::out_of_range(what);
    return v;
  } catch (const std::exception&) {
    usageError(std::string("bad ") + what + ": " + text);
  }
}

std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ServerBoxConfig config;
  bool quiet = false;
  bool probePortGiven = false;
  bool probeModeGiven = false;
  tethra::serverbox::LanOptions lanOptions;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto value = [&](size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) usageError(args[i] + " needs a value");
    return args[++i];
  };
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (a == "--address") {
        config.address = value(i);
      } else if (a == "--port") {
        config.port = static_cast<uint16_t>(parseNumber(value(i), 65535, "port"));
      } else if (a == "--no-challenge") {
        config.challenge = false;
      } else if (a == "--versions") {
        config.acceptedVersions.clear();
        for (const std::string& v : splitComma(value(i))) {
          config.acceptedVersions.insert(static_cast<int>(parseNumber(v, 255, "version")));
        }
      } else if (a == "--mask") {
        config.optionMask = static_cast<uint32_t>(parseNumber(value(i), 0xFFFFFFFFul, "mask"));
      } else if (a == "--claim-delay-ms") {
        config.claimAnswerDelay = std::chrono::milliseconds(parseNumber(value(i), 4000, "claim delay"));
      } else if (a == "--release-delay-ms") {
        config.releaseAnswerDelay = std::chrono::milliseconds(parseNumber(value(i), 3000, "release delay"));
      } else if (a == "--keep-alive-ms") {
        config.keepAliveInterval = std::chrono::milliseconds(parseNumber(value(i), 3600000, "interval"));
      } else if (a == "--devices") {
        const std::string& list = value(i);
        if (list == "none") {
          config.devices.clear();
        } else if (list != "default") {
          config.devices = tethra::serverbox::buildDeviceSet(splitComma(list));
        }
      } else if (a == "--list-catalogue") {
        for (const auto& e : tethra::serverbox::DeviceCatalogue::builtIn().entries())
          std::cout << e.name << "\n";
        return 0;
      } else if (a == "--script") {
        config.script = tethra::serverbox::HostileScript::load(value(i));
      } else if (a == "--silent") {
        config.silent = true;
      } else if (a == "--split-bulk-in") {
        config.bulkInPartBytes = static_cast<uint32_t>(parseNumber(value(i), 0x7FFFFFFFul, "part size"));
      } else if (a == "--isoc-in-chunk") {
        config.isocInChunkPackets = static_cast<uint32_t>(parseNumber(value(i), 1024, "packets"));
      } else if (a == "--quiet") {
        quiet = true;
      } else if (a == "--announce-to") {
        const std::string& target = value(i);
        const size_t colon = target.rfind(':');
        if (colon == std::string::npos) usageError("--announce-to needs ADDRESS:PORT");
        config.announceAddress = target.substr(0, colon);
        config.announcePort = static_cast<uint16_t>(parseNumber(target.substr(colon + 1), 65535, "port"));
      } else if (a == "--announce-every") {
        config.announceInterval = std::chrono::seconds(parseNumber(value(i), 86400, "interval"));
      } else if (a == "--name") {
        config.announcement.serverName = value(i);
      } else if (a == "--model") {
        config.announcement.modelName = value(i);
      } else if (a == "--description") {
        config.announcement.description = value(i);
      } else if (a == "--firmware") {
        config.announcement.fwVersion = value(i);
      } else if (a == "--mac") {
        if (!tethra::announce::parseMac(value(i), &config.announcement.mac)) usageError("bad MAC address");
      } else if (a == "--announce-value") {
        config.announcement.announceValue =
            static_cast<uint32_t>(parseNumber(value(i), 0xFFFFFFFFul, "value"));
      } else if (a == "--lan-port") {
        lanOptions.port = static_cast<uint16_t>(parseNumber(value(i), 65535, "LAN port"));
        if (lanOptions.port == 0) usageError("the LAN port cannot be 0");
      } else if (a == "--lan-device") {
        lanOptions.device = value(i);
      } else if (a == "--lan-broadcast") {
        lanOptions.broadcastAddress = value(i);
      } else if (a == "--admin") {
        lanOptions.adminName = value(i);
      } else if (a == "--admin-password-file") {
        lanOptions.passwordFile = value(i);
      } else if (a == "--restart-silence") {
        lanOptions.restartSilence = std::chrono::seconds(parseNumber(value(i), 3600, "silence"));
      } else if (a == "--probe-port") {
        config.probePort = static_cast<uint16_t>(parseNumber(value(i), 65535, "probe port"));
        probePortGiven = true;
      } else if (a == "--probe") {
        if (!tethra::serverbox::parseProbeMode(value(i), &config.probe))
          usageError("bad probe mode " + args[i]);
        probeModeGiven = true;
      } else if (!a.empty() && a[0] != '-') {
        config.address = a;
      } else {
        usageError("unknown option " + a);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tethra_serverbox: " << e.what() << "\n";
    return 2;
  }

  if (probePortGiven && !probeModeGiven) config.probe = tethra::serverbox::ProbeMode::accept;
  std::optional<tethra::serverbox::BoxLanConfig> lanConfig;
  if (lanOptions.port != 0) {
    try {
      lanConfig = tethra::serverbox::lanConfigFor(config, lanOptions,
                                                  std::getenv(tethra::serverbox::kAdminPasswordVariable));
    } catch (const std::exception& e) {
      usageError(e.what());
    }
  }

  if (!quiet) {
    config.eventSink = [](std::string_view line) {
      static std::mutex mutex;
      std::lock_guard lock(mutex);
      std::cerr << line << std::endl;
    };
    if (lanConfig) lanConfig->log = config.eventSink;
  }

  // The box's threads inherit this mask, so only sigwait below sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    tethra::serverbox::ServerBox box(std::move(config));
    box.start();
    std::cout << "listening on " << box.address() << ":" << box.port() << std::endl;
    if (box.probePort() != 0)
      std::cout << "probe on " << box.address() << ":" << box.probePort() << std::endl;
    std::unique_ptr<tethra::serverbox::BoxLanService> lan;
    if (lanConfig) {
      lan = std::make_unique<tethra::serverbox::BoxLanService>(std::move(*lanConfig));
      std::cout << "lan on " << box.address() << ":" << lanOptions.port << std::endl;
    }
    int received = 0;
    while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
      if (lan) lan->restart(lanOptions.restartSilence);
    }
    lan.reset();
    box.stop();
  } catch (const std::exception& e) {
    std::cerr << "tethra_serverbox: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
