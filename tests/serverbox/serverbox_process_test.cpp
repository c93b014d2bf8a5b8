// tethra_serverbox run as a process: its announce, probe and LAN options, and the options it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/serverbox/udp_receiver.h"

extern char** environ;

namespace tethra::serverbox::testing {
namespace {

using namespace std::chrono_literals;

// The box with its stdout on a pipe; killed and reaped when the test ends.
class BoxProcess {
 public:
  explicit BoxProcess(std::vector<std::string> args) {
    args.insert(args.begin(), TETHRA_SERVERBOX);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn " + std::string(argv[0]));
  }
  ~BoxProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // One line of stdout without its newline; empty when none came within the limit.
  std::string line(std::chrono::milliseconds limit = 60s) {
    std::string text;
    char c = 0;
    pollfd p{stdout_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(stdout_, &c, 1) == 1) {
      if (c == '\n') return text;
      text += c;
    }
    return {};
  }

  void signal(int number) { ::kill(pid_, number); }

  // Sends SIGTERM when asked, then the exit code (-1 when it did not exit normally).
  int finish(bool terminate) {
    if (terminate) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

uint16_t portAfter(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
}

TEST(ServerBoxProcess, AnnouncesAndRefusesProbesAsOptionsSay) {
  UdpReceiver receiver;
  BoxProcess box({"--address",
                  "127.0.0.5",
                  "--port",
                  "0",
                  "--quiet",
                  "--announce-to",
                  "127.0.0.1:" + std::to_string(receiver.port()),
                  "--announce-every",
                  "30",
                  "--name",
                  "cli-box",
                  "--model",
                  "SB-2",
                  "--mac",
                  "02:00:5e:00:00:07",
                  "--announce-value",
                  "0x01020304",
                  "--probe",
                  "refuse",
                  "--probe-port",
                  "0"});
  EXPECT_NE(0, portAfter(box.line(), "listening on 127.0.0.5:"));
  const uint16_t probePort = portAfter(box.line(), "probe on 127.0.0.5:");
  ASSERT_NE(0, probePort);
  EXPECT_EQ(ConnectOutcome::refused, probeConnect("127.0.0.5", probePort, 60s));

  auto bootup = receiver.receive();
  ASSERT_TRUE(bootup);
  EXPECT_EQ(std::vector<uint8_t>({'Q', 'B', 'O', 'O', 'T', 'U', 'P'}), bootup->bytes);
  auto announcement = receiver.receive();
  ASSERT_TRUE(announcement);
  const auto& a = announcement->bytes;
  ASSERT_EQ(173u, a.size());
  EXPECT_EQ("127.0.0.5", announcement->sourceAddress);
  EXPECT_EQ(std::vector<uint8_t>({0x02, 0x00, 0x5E, 0x00, 0x00, 0x07}),
            std::vector<uint8_t>(a.begin() + 13, a.begin() + 19));
  EXPECT_STREQ("cli-box", reinterpret_cast<const char*>(a.data() + 19));
  EXPECT_STREQ("SB-2", reinterpret_cast<const char*>(a.data() + 35));
  EXPECT_EQ(std::vector<uint8_t>({4, 3, 2, 1}), std::vector<uint8_t>(a.begin() + 121, a.begin() + 125));

  EXPECT_EQ(0, box.finish(true));
}

TEST(ServerBoxProcess, AProbePortAloneAcceptsProbes) {
  BoxProcess box({"--address", "127.0.0.5", "--port", "0", "--quiet", "--probe-port", "0"});
  box.line();
  const uint16_t probePort = portAfter(box.line(), "probe on 127.0.0.5:");
  ASSERT_NE(0, probePort);
  EXPECT_EQ(ConnectOutcome::connected, probeConnect("127.0.0.5", probePort, 60s));
  EXPECT_EQ(0, box.finish(true));
}

TEST(ServerBoxProcess, AnswersDiscoveryOnItsLanPortAndRestartsOnSignal) {
  const uint16_t lanPort = UdpReceiver().port();  // free once that receiver is gone
  UdpReceiver lan("0.0.0.0", lanPort);            // hears what the box broadcasts on the port
  UdpReceiver asker;
  BoxProcess box({"--address", "127.0.0.5", "--port", "0", "--quiet", "--lan-port", std::to_string(lanPort),
                  "--lan-device", "lo", "--restart-silence", "0", "--name", "lan-box", "--mac",
                  "02:00:5e:00:00:09"});
  EXPECT_NE(0, portAfter(box.line(), "listening on 127.0.0.5:"));
  ASSERT_EQ(lanPort, portAfter(box.line(), "lan on 127.0.0.5:"));

  std::vector<uint8_t> request(53, 0);
  std::memcpy(request.data(), "WHERE ARE YOU QV300", 19);
  ASSERT_TRUE(asker.send(request, "127.0.0.1", lanPort));
  auto reply = asker.receive();
  ASSERT_TRUE(reply);
  const auto& r = reply->bytes;
  ASSERT_EQ(173u, r.size());
  EXPECT_EQ("127.0.0.5", reply->sourceAddress);
  EXPECT_EQ("THIS IS QV300", std::string(r.begin(), r.begin() + 13));
  EXPECT_EQ(std::vector<uint8_t>({0x02, 0x00, 0x5E, 0x00, 0x00, 0x09}),
            std::vector<uint8_t>(r.begin() + 13, r.begin() + 19));
  EXPECT_STREQ("lan-box", reinterpret_cast<const char*>(r.data() + 19));

  box.signal(SIGUSR1);
  auto bootup = lan.receive();
  ASSERT_TRUE(bootup);
  EXPECT_EQ(std::vector<uint8_t>({'Q', 'B', 'O', 'O', 'T', 'U', 'P'}), bootup->bytes);
  auto announcement = lan.receive();
  ASSERT_TRUE(announcement);
  ASSERT_EQ(173u, announcement->bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 13, r.end()),
            std::vector<uint8_t>(announcement->bytes.begin() + 13, announcement->bytes.end()));

  EXPECT_EQ(0, box.finish(true));
}

TEST(ServerBoxProcess, RefusesBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{"--announce-to", "127.0.0.1"}, 2},
      {{"--announce-to", "127.0.0.1:70000"}, 2},
      {{"--announce-every", "soon"}, 2},
      {{"--probe", "sideways"}, 2},
      {{"--probe-port", "65536"}, 2},
      {{"--mac", "02:00:5e:00:00"}, 2},
      {{"--name", "sixteen-bytes-xx"}, 1},  // no room for the terminating zero
      {{"--announce-to", "not-an-address:9"}, 1},
      {{"--claim-delay-ms", "4001"}, 2},    // beyond the client's own 4 s rule
      {{"--release-delay-ms", "3001"}, 2},  // beyond its 3 s rule
      {{"--lan-port", "0"}, 2},
      {{"--admin", "seventeen-bytes-x", "--lan-port", "7411"}, 2},
      {{"--admin-password-file", "/nonexistent/password", "--lan-port", "7411"}, 2},
      {{"--lan-device", "no-such-dev0", "--lan-port", "7411"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--address", "127.0.0.5", "--port", "0", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BoxProcess box(args);
    EXPECT_EQ(c.exitCode, box.finish(false)) << c.args[0] << " " << c.args[1];
  }
}

}  // namespace
}  // namespace tethra::serverbox::testing
