#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/tdi_notifications.h"

using kernel::ipv4;
using kernel::detail::decodeNetlinkAddressDatagram;
using kernel::detail::NetlinkAddressChange;
using kernel::detail::NetlinkDumpState;

namespace {

constexpr uint32_t kDumpSequence = 7;

using Bytes = std::vector<uint8_t>;

// resize and memcpy rather than insert: GCC 12 at -O2 misreads range inserts into a vector as overflows.
void appendRaw(Bytes& bytes, const void* data, size_t size) {
  const size_t at = bytes.size();
  bytes.resize(at + size);
  if (size != 0) std::memcpy(bytes.data() + at, data, size);
}

void appendBytes(Bytes& bytes, const Bytes& more) {
  appendRaw(bytes, more.data(), more.size());
}

template <typename T>
void append(Bytes& bytes, const T& value) {
  appendRaw(bytes, &value, sizeof(value));
}

void pad(Bytes& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

Bytes attribute(uint16_t type, const Bytes& payload, uint16_t claimedLength = 0) {
  Bytes bytes;
  append(bytes, rtattr{claimedLength != 0 ? claimedLength : static_cast<uint16_t>(RTA_LENGTH(payload.size())),
                       type});
  appendBytes(bytes, payload);
  pad(bytes);
  return bytes;
}

Bytes addressBytes(ULONG address) {
  Bytes bytes;
  append(bytes, address);
  return bytes;
}

Bytes addressBody(uint8_t family, const std::vector<Bytes>& attributes, uint8_t prefixLength = 24,
                  uint32_t interfaceIndex = 1) {
  Bytes bytes;
  ifaddrmsg header{};
  header.ifa_family = family;
  header.ifa_prefixlen = prefixLength;
  header.ifa_index = interfaceIndex;
  append(bytes, header);
  for (const Bytes& a : attributes) appendBytes(bytes, a);
  return bytes;
}

void message(Bytes& datagram, uint16_t type, uint32_t sequence, const Bytes& body,
             uint32_t claimedLength = 0) {
  nlmsghdr header{};
  header.nlmsg_len = claimedLength != 0 ? claimedLength : static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  append(datagram, header);
  appendBytes(datagram, body);
  pad(datagram);
}

Bytes errorBody(int32_t error) {
  Bytes bytes;
  append(bytes, error);
  append(bytes, nlmsghdr{});
  return bytes;
}

std::string describe(const std::vector<NetlinkAddressChange>& changes) {
  std::string text;
  for (const NetlinkAddressChange& c : changes) {
    text += (c.arrival ? "+" : "-") + std::to_string(c.address) + " ";
  }
  return text;
}

std::string expected(std::initializer_list<NetlinkAddressChange> changes) {
  return describe(changes);
}

TEST(NetlinkDecoder, DecodesAddressMessagesAndTheEndOfTheDump) {
  const ULONG local = ipv4(192, 168, 1, 20);
  const ULONG peer = ipv4(192, 168, 1, 1);
  struct Case {
    const char* what;
    Bytes datagram;
    NetlinkDumpState state;
    std::string changes;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto build, NetlinkDumpState state, std::string changes) {
    Case c{what, {}, state, std::move(changes)};
    build(c.datagram);
    cases.push_back(std::move(c));
  };

  add(
      "point-to-point: the local address, not the peer",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0,
                addressBody(AF_INET, {attribute(IFA_ADDRESS, addressBytes(peer)),
                                      attribute(IFA_LOCAL, addressBytes(local))}));
      },
      NetlinkDumpState::InProgress, expected({{true, local}}));
  add(
      "IFA_ADDRESS alone",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_ADDRESS, addressBytes(local))}));
      },
      NetlinkDumpState::InProgress, expected({{true, local}}));
  add(
      "a removal",
      [&](Bytes& d) {
        message(d, RTM_DELADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(local))}));
      },
      NetlinkDumpState::InProgress, expected({{false, local}}));
  add(
      "an IPv6 address is skipped",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET6, {attribute(IFA_ADDRESS, Bytes(16, 0xFE))}));
      },
      NetlinkDumpState::InProgress, "");
  add(
      "a dump of two, then its end",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, kDumpSequence,
                addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(local))}));
        message(d, RTM_NEWADDR, kDumpSequence,
                addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(peer))}));
        message(d, NLMSG_DONE, kDumpSequence, Bytes(4, 0));
      },
      NetlinkDumpState::Done, expected({{true, local}, {true, peer}}));
  add(
      "the end of someone else's dump",
      [&](Bytes& d) { message(d, NLMSG_DONE, kDumpSequence + 1, Bytes(4, 0)); }, NetlinkDumpState::InProgress,
      "");
  add(
      "the dump refused", [&](Bytes& d) { message(d, NLMSG_ERROR, kDumpSequence, errorBody(-1)); },
      NetlinkDumpState::Failed, "");
  add(
      "an acknowledgement is no failure",
      [&](Bytes& d) { message(d, NLMSG_ERROR, kDumpSequence, errorBody(0)); }, NetlinkDumpState::InProgress,
      "");
  add(
      "a cut error report counts as a failure",
      [&](Bytes& d) { message(d, NLMSG_ERROR, kDumpSequence, Bytes(2)); }, NetlinkDumpState::Failed, "");
  add(
      "a message longer than the datagram ends the decoding",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(local))}));
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(peer))}), 4096);
      },
      NetlinkDumpState::InProgress, expected({{true, local}}));
  add(
      "a length below the header ends the decoding",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(peer))}), 8);
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(local))}));
      },
      NetlinkDumpState::InProgress, "");
  add(
      "trailing bytes short of a header are ignored",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(local))}));
        appendBytes(d, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
      },
      NetlinkDumpState::InProgress, expected({{true, local}}));
  add(
      "an attribute longer than its message skips the message only",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(peer), 200)}));
        message(d, RTM_DELADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(local))}));
      },
      NetlinkDumpState::InProgress, expected({{false, local}}));
  add(
      "an attribute length below its header skips the message",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(peer), 2)}));
      },
      NetlinkDumpState::InProgress, "");
  add(
      "an address of the wrong size is not an address",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, addressBody(AF_INET, {attribute(IFA_LOCAL, Bytes{10, 0, 0})}));
      },
      NetlinkDumpState::InProgress, "");
  add(
      "a body short of its header",
      [&](Bytes& d) {
        message(d, RTM_NEWADDR, 0, Bytes{AF_INET, 24});
      },
      NetlinkDumpState::InProgress, "");
  add(
      "an empty datagram", [](Bytes&) {}, NetlinkDumpState::InProgress, "");

  for (const Case& c : cases) {
    std::vector<NetlinkAddressChange> changes;
    EXPECT_EQ(decodeNetlinkAddressDatagram(c.datagram, kDumpSequence, changes), c.state) << c.what;
    EXPECT_EQ(describe(changes), c.changes) << c.what;
  }
}

TEST(NetlinkDecoder, KeepsThePrefixLengthAndTheInterfaceOfAnAddress) {
  Bytes datagram;
  message(datagram, RTM_NEWADDR, 0,
          addressBody(AF_INET, {attribute(IFA_LOCAL, addressBytes(ipv4(127, 0, 0, 1)))}, 8, 3));
  std::vector<NetlinkAddressChange> changes;
  kernel::detail::decodeNetlinkAddressDatagram(datagram, 1, changes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].prefixLength, 8);
  EXPECT_EQ(changes[0].interfaceIndex, 3u);
}

}  // namespace
