// Run by the notification tests inside a user and network namespace of its own: follows the
// namespace's addresses through the route socket while it adds and deletes addresses itself, and checks
// that the driver's address table gets each address's real mask. Exit code 0 when everything was
// reported as expected; the reason is on stderr otherwise.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "driver/local_address_table.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "tests/local_addresses/address_recorder.h"

using kernel::ipv4;

namespace {

// Adds or deletes an IPv4 address on the loopback interface with a route request.
bool changeLoopbackAddress(int type, ULONG address, UCHAR prefixLength = 24) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
    rtattr localHeader;
    ULONG local;
    rtattr addressHeader;
    ULONG address;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = static_cast<USHORT>(type);
  request.header.nlmsg_flags =
      NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  request.body.ifa_prefixlen = prefixLength;
  request.body.ifa_index = if_nametoindex("lo");
  request.localHeader = {RTA_LENGTH(sizeof(ULONG)), IFA_LOCAL};
  request.local = address;
  request.addressHeader = {RTA_LENGTH(sizeof(ULONG)), IFA_ADDRESS};
  request.address = address;
  sockaddr_nl kernelAddress{};
  kernelAddress.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernelAddress),
                   sizeof(kernelAddress)) == static_cast<ssize_t>(sizeof(request));
  struct {
    nlmsghdr header;
    nlmsgerr error;
  } ack{};
  ok = ok && recv(fd, &ack, sizeof(ack), 0) >= static_cast<ssize_t>(sizeof(ack)) &&
       ack.header.nlmsg_type == NLMSG_ERROR && ack.error.error == 0;
  close(fd);
  return ok;
}

int followHostAddressesInPrivateNetwork() {
  const ULONG first = ipv4(10, 11, 12, 13);
  const ULONG second = ipv4(10, 20, 30, 40);
  auto fail = [](const char* what) {
    std::fprintf(stderr, "private network: %s\n", what);
    return 1;
  };

  HANDLE handle = registerRecorder();
  if (handle == nullptr) return fail("registration failed");
  if (!recorders[0].seen().empty()) return fail("a fresh namespace reported addresses");
  if (!changeLoopbackAddress(RTM_NEWADDR, first)) return fail("cannot add an address");
  if (!recorders[0].waitForCount(1)) return fail("no arrival for the new address");
  if (!changeLoopbackAddress(RTM_DELADDR, first)) return fail("cannot delete the address");
  if (!recorders[0].waitForCount(2)) return fail("no removal");
  if (changesOf(recorders[0].seen()) != std::vector<std::pair<bool, ULONG>>{{true, first}, {false, first}}) {
    return fail("wrong changes");
  }
  if (recorders[0].seen()[0].address.size() != TDI_ADDRESS_LENGTH_IP) return fail("wrong record length");
  if (TdiDeregisterPnPHandlers(handle) != STATUS_SUCCESS) return fail("deregistration failed");

  recorders[0].clear();
  if (!changeLoopbackAddress(RTM_NEWADDR, second)) return fail("cannot add the second address");
  handle = registerRecorder();
  if (changesOf(recorders[0].seen()) != std::vector<std::pair<bool, ULONG>>{{true, second}}) {
    return fail("the present address was not reported before registration returned");
  }
  if (TdiDeregisterPnPHandlers(handle) != STATUS_SUCCESS) return fail("second deregistration failed");
  if (!changeLoopbackAddress(RTM_DELADDR, second)) return fail("cannot delete the second address");
  return 0;
}

// The driver's table takes each mask from the registry, where the host's prefix lengths are published
// before the driver hears of an address: present at registration and arriving later alike.
int driverTableGetsTheHostsPrefixLengths() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "private network, driver table: %s\n", what);
    return 1;
  };
  // Left by an interface this namespace does not have: its key must not outlive the first publish.
  const std::string interfaces = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
  if (tethra::sysroot::loadRegistryFixture(
          *tethra::sysroot::registry(),
          interfaces + "\\gone0 | IPAddress | REG_MULTI_SZ | 10.99.0.1\n" + interfaces +
              "\\gone0 | SubnetMask | REG_MULTI_SZ | 255.0.0.0\n") != tethra::sysroot::RegistryResult::Ok) {
    return fail("cannot write the stale interface key");
  }
  if (!changeLoopbackAddress(RTM_NEWADDR, ipv4(192, 0, 7, 7), 24) ||
      !changeLoopbackAddress(RTM_NEWADDR, ipv4(127, 0, 0, 1), 8)) {
    return fail("cannot add the addresses");
  }
  initLocalAddressTable();
  registerTdiPnPHandlers();
  tethra::sysroot::KeyId key = 0;
  const auto lookUp = [&key](const char* name) {
    return tethra::sysroot::registry()->openKey(
        tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
        std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + name, key);
  };
  if (lookUp("lo") != tethra::sysroot::RegistryResult::Ok) return fail("the loopback key was not published");
  if (lookUp("gone0") != tethra::sysroot::RegistryResult::NotFound)
    return fail("the key of a missing interface stayed");
  if (!isIpInLocalSubnet(ipv4(192, 0, 7, 200))) return fail("192.0.7.200 is not local on a /24");
  if (isIpInLocalSubnet(ipv4(192, 0, 8, 1))) return fail("192.0.8.1 is local beyond the /24");
  if (!isIpInLocalSubnet(ipv4(127, 1, 0, 5))) return fail("127.1.0.5 is not local on a /8");

  if (!changeLoopbackAddress(RTM_NEWADDR, ipv4(10, 9, 8, 7), 24)) return fail("cannot add a later address");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!isIpInLocalSubnet(ipv4(10, 9, 8, 200))) {
    if (std::chrono::steady_clock::now() > limit) return fail("the later address never arrived");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (isIpInLocalSubnet(ipv4(10, 9, 9, 1))) return fail("10.9.9.1 is local beyond the later /24");
  deregisterTdiPnPHandlers();
  return 0;
}

}  // namespace

int main() {
  const tethra::sysroot::ScopedSysroot root;  // the published addresses go to a registry of its own
  kernel::setDebugPrintToStderr(false);
  if (const int failed = followHostAddressesInPrivateNetwork(); failed != 0) return failed;
  if (const int failed = driverTableGetsTheHostsPrefixLengths(); failed != 0) return failed;
  if (!kernel::poolLeakReport().empty()) {
    std::fprintf(stderr, "private network: pool leak\n");
    return 1;
  }
  return 0;
}
