// Run by the notification tests inside a user and network namespace of its own: follows the
// namespace's addresses through the route socket while it adds and deletes addresses itself. Exit code
// 0 when everything was reported as expected; the reason is on stderr otherwise.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/kernel/pool.h"
#include "tests/local_addresses/address_recorder.h"

using kernel::ipv4;

namespace {

// Adds or deletes an IPv4 address on the loopback interface with a route request.
bool changeLoopbackAddress(int type, ULONG address) {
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
  request.body.ifa_prefixlen = 24;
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
  return kernel::poolLeakReport().empty() ? 0 : fail("pool leak");
}

}  // namespace

int main() {
  return followHostAddressesInPrivateNetwork();
}
