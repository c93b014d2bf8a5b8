// End to end on a real (virtual) network: the test runs itself again inside network namespaces it
// creates. Hub Desk's side has two veth interfaces, hd0 (10.71.1.1/24) and hd1 (10.71.2.1/24); their
// peers live in a second namespace, where a simulated box on 10.71.2.2 broadcasts its announcement.
// Hub Desk's core takes the host's interfaces, hears the box on hd1's socket, forwards it to the real
// driver, and the driver connects the box across the veth pair. Where the machine refuses to create
// namespaces the test says so and skips.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/window.h"
#include "tests/hubdesk_driver/driver_lan_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kInside[] = "TETHRA_NETNS_INSIDE";

// Builds both namespaces and runs the inner test in the first; the box namespace is held by a sleeping
// process and entered with nsenter.
constexpr char kScript[] = R"(set -e
ip link set lo up
unshare -n sleep 600 &
holder=$!
sleep 0.3
ip link add hd0 type veth peer name box0 netns $holder
ip link add hd1 type veth peer name box1 netns $holder
ip addr add 10.71.1.1/24 brd + dev hd0
ip addr add 10.71.2.1/24 brd + dev hd1
ip link set hd0 up
ip link set hd1 up
nsenter -t $holder -n sh -c 'ip link set lo up; ip addr add 10.71.1.2/24 brd + dev box0; ip addr add 10.71.2.2/24 brd + dev box1; ip link set box0 up; ip link set box1 up'
nsenter -t $holder -n "$BOX" 10.71.2.2 --announce-to 10.71.2.255:7411 --announce-every 1 --quiet &
box=$!
set +e
TETHRA_NETNS_INSIDE=1 "$SELF" --gtest_filter='NetworkNamespaceInside.*'
result=$?
kill $box $holder
wait
exit $result
)";

TEST(NetworkNamespace, ABoxBroadcastOnTheSecondInterfaceReachesTheDriver) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this machine refuses to create network namespaces; the end-to-end run is skipped";
  }
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("tethra_netns_" + std::to_string(::getpid()) + ".sh");
  std::ofstream(script) << kScript;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "BOX='" TETHRA_SERVERBOX "' SELF='" + self + "' unshare -rn sh " + script.string();
  const int status = std::system(command.c_str());
  std::filesystem::remove(script);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class NetworkNamespaceInside : public DriverLanTest {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs only inside the namespaces";
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    startLan(7411);
  }
};

TEST_F(NetworkNamespaceInside, TheBoxIsHeardOnItsInterfaceAndConnected) {
  CIntiSocketUDPListener(false).Execute();
  ASSERT_EQ(LocalInterfaces().count, 2);
  EXPECT_STREQ(LocalInterfaces().entries[1].ip, "10.71.2.1");
  const auto sockets = DiscoverySockets();
  ASSERT_EQ(sockets.size(), 2u);

  // The announcement arrives on hd1's socket only (each socket also hears its own discovery request).
  const uint32_t box = inet_addr("10.71.2.2");
  int heardOn = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (heardOn < 0 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& open : sockets) {
      auto datagram = open.socket->receiveReady(kUdpReceiveSize);
      if (datagram && AcceptUdpDatagram(datagram->bytes) && datagram->fromIp == box) heardOn = open.slot;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(heardOn, 1);

  // The listener forwards the next announcements; the driver connects the box and lists its devices.
  std::unique_ptr<CDeviceList> devices;
  for (int pass = 0; pass < 30 && (devices == nullptr || devices->empty()); ++pass) {
    ParseUdpPacket();
    devices = DriverAPI::GetDeviceList(box);
  }
  ASSERT_NE(devices, nullptr);
  EXPECT_FALSE(devices->empty());
}

}  // namespace
