// Peers that go quiet, against the kext host as a process: a box that accepts the connection and says
// nothing after the hello (the build ends, or is ended, and the next box connects; SIGTERM still ends the
// host at once), and user-client connections that never send their open frame (closed, and capped).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "testbed/serverbox/server_box.h"
#include "tests/kext_e2e/child_process.h"

namespace {

using kext_e2e::Child;
using kext_e2e::freePort;
using kext_e2e::run;
using tethra::serverbox::ConnectionFacts;
using tethra::serverbox::ServerBox;
using tethra::serverbox::ServerBoxConfig;

using namespace std::chrono_literals;

const std::string kHost = TETHRA_KEXT_HOST_PATH;
const std::string kHelper = TETHRA_SOCKETHELPER_PATH;
const std::string kCtl = TETHRA_KEXTCTL_PATH;

// Two boxes on one port: 127.0.0.2 reads the hello of every connection and then says nothing, 127.0.0.3
// behaves; both announced to the host through the helper.
class QuietBox : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_ = std::make_unique<tethra::sysroot::ScopedSysroot>();
    discovery_ = freePort(SOCK_DGRAM);
    ServerBoxConfig quiet = boxConfig("127.0.0.2", 0, "Quiet Box");
    quiet.script = tethra::serverbox::HostileScript::parse("hello stall\n");
    quiet_ = std::make_unique<ServerBox>(quiet);
    quiet_->start();
    good_ = std::make_unique<ServerBox>(boxConfig("127.0.0.3", quiet_->port(), "Good Box"));
    good_->start();
    host_ =
        std::make_unique<Child>(std::vector<std::string>{kHost, "--admin-uid", std::to_string(::getuid())});
    ASSERT_TRUE(host_->waitFor("^ready: ", 120s));
    helper_ = std::make_unique<Child>(
        std::vector<std::string>{kHelper, "--connect-port", "20005=" + std::to_string(quiet_->port()),
                                 "--bind-port", "7428=" + std::to_string(discovery_)});
    ASSERT_TRUE(announced(*quiet_));
    ASSERT_TRUE(announced(*good_));
  }
  void TearDown() override {
    host_.reset();
    helper_.reset();
    quiet_.reset();
    good_.reset();
    sysroot_.reset();
  }

  ServerBoxConfig boxConfig(const std::string& address, uint16_t port, const std::string& name) const {
    ServerBoxConfig config;
    config.address = address;
    config.port = port;
    config.announceAddress = "127.0.0.1";
    config.announcePort = discovery_;
    config.announcement.serverName = name;
    return config;
  }

  // Announces the box until the host lists its bus (bounded).
  static bool announced(ServerBox& box) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      box.sendAnnouncementNow();
      if (run({kCtl, "buses"}).find(box.address() + " location 1") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits until the quiet box has read the hello of `n` connections.
  bool hellos(size_t n) {
    return quiet_->record().waitFor(
        [n](const std::vector<ConnectionFacts>& connections) {
          size_t read = 0;
          for (const ConnectionFacts& c : connections) read += c.version != 0 ? 1 : 0;
          return read >= n;
        },
        60s);
  }

  // The answer line of a tethra_kextctl run (bounded).
  static std::string answer(Child& ctl, std::chrono::seconds limit = 90s) {
    std::string line;
    if (!ctl.waitFor("^[a-z]+: 0x", limit, &line)) return "no answer within the limit";
    return line;
  }

  std::unique_ptr<tethra::sysroot::ScopedSysroot> sysroot_;
  uint16_t discovery_ = 0;
  std::unique_ptr<ServerBox> quiet_;
  std::unique_ptr<ServerBox> good_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<Child> helper_;
};

// The build gives the quiet box its handshake's 20 s (both versions together) and answers "no answer to
// the challenge"; selector 2 is then free for the next box.
TEST_F(QuietBox, ABuildOnABoxQuietAfterItsHelloEndsAndTheNextBoxConnects) {
  Child stalled({kCtl, "connect", "127.0.0.2"});
  ASSERT_TRUE(hellos(1));
  EXPECT_EQ(answer(stalled), "connect: 0xFFFFFFFE");
  EXPECT_EQ(run({kCtl, "connect", "127.0.0.3"}), "connect: 0x00000000\n");
  EXPECT_EQ(quiet_->record().connections().size(), 1u);  // a box gone quiet is not tried again
}

// An abort or selector 15 reaches a bus still being built: the build ends at once as failed (-1, not the
// time-out's -2), and the next box connects.
TEST_F(QuietBox, AnAbortOrSelector15EndsABuildInProgress) {
  const struct {
    std::vector<std::string> command;
    std::string reply;
  } ways[] = {
      {{kCtl, "delwan", "127.0.0.2"}, "delwan: 0x00000000\n"},
      {{kCtl, "abort"}, "abort: 0x00000000\n"},
  };
  size_t attempts = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.reply);
    ASSERT_TRUE(announced(*quiet_));  // the failed build deleted the bus: the next announcement makes it anew
    Child stalled({kCtl, "connect", "127.0.0.2"});
    ASSERT_TRUE(hellos(++attempts));
    EXPECT_EQ(run(way.command), way.reply);
    EXPECT_EQ(answer(stalled), "connect: 0xFFFFFFFF");
  }
  EXPECT_EQ(run({kCtl, "connect", "127.0.0.3"}), "connect: 0x00000000\n");
}

// SIGTERM while a build waits on the quiet box and a claim waits on a box gone silent: the host stops the
// helper's waits before it stops serving, so it ends at once (the bound only catches a 30 s wait).
TEST_F(QuietBox, SigtermEndsTheHostWhileABuildAndAClaimWait) {
  ASSERT_EQ(run({kCtl, "connect", "127.0.0.3"}), "connect: 0x00000000\n");
  good_->setSilent(true);
  Child claim({kCtl, "claim", "127.0.0.3", "2"});
  Child stalled({kCtl, "connect", "127.0.0.2"});
  ASSERT_TRUE(hellos(1));
  ASSERT_TRUE(good_->record().waitFor(
      [](const std::vector<ConnectionFacts>& connections) {
        return !connections.empty() && !connections.back().messages.empty();
      },
      60s));
  EXPECT_EQ(host_->terminate(120s), 0);
}

// Connections that never say what they open: each is closed by the host, and however many come, the host
// holds at most its limit of them (64) at once, each with one thread; a tool opens afterwards as usual.
TEST(KextHostConnections, SilentUserClientConnectionsAreClosedAndTheirNumberIsCapped) {
  tethra::sysroot::ScopedSysroot sysroot;
  Child host({kHost, "--admin-uid", std::to_string(::getuid())});
  ASSERT_TRUE(host.waitFor("^ready: (.*)$", 120s));
  const std::string path = host.lines[0].substr(std::strlen("ready: "));
  auto threads = [&host] {
    std::ifstream status("/proc/" + std::to_string(host.pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int before = threads();
  ASSERT_GT(before, 0);
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  // 64 connections waiting for their open frame and the host's own threads, with room for the threads
  // its hub driver may start meanwhile.
  EXPECT_LE(threads(), before + 64 + 16);
  for (int fd : silent) {
    pollfd ended{fd, POLLIN, 0};
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&ended, 1, 1000) <= 0) continue;
      char buffer[8];
      closed = ::read(fd, buffer, sizeof buffer) <= 0;
    }
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(run({kCtl, "version"}), "version 2.51\nversion: 0x00000000\n");
  EXPECT_EQ(host.terminate(120s), 0);
}

}  // namespace
