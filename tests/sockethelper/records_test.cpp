// The helper's own codec and tables: what it reads from the kext and what it writes back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "testbed/sockethelper/host_interfaces.h"
#include "testbed/sockethelper/platform_numbers.h"
#include "testbed/sockethelper/wire_format.h"
#include "tests/sockethelper/fake_user_client.h"

namespace tethra::sockethelper {
namespace {

using testing::eventBytes;

// Each row pairs an op with the number of 32-bit fields after the op word. The fields hold 100,
// 101 and so on, so for op 18, with four of them, the last must read 103. Op 24 is left out
// because its length varies, and 25 because it is no known op; both have tests below.
TEST(SocketEventDecode, TakesEachOpWithExactlyItsPayload) {
  struct Case {
    uint32_t op;
    size_t fields;
  };
  const Case cases[] = {{16, 3}, {17, 1}, {18, 4}, {19, 3}, {20, 2}, {21, 1}, {22, 2}, {23, 4}, {26, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    std::vector<uint8_t> bytes = eventBytes(c.op, {});
    for (size_t i = 0; i < c.fields; ++i) appendLe32(bytes, static_cast<uint32_t>(100 + i));
    const DecodedEvent good = decodeSocketEvent(bytes);
    ASSERT_TRUE(good.event);
    EXPECT_EQ(static_cast<uint32_t>(good.event->op), c.op);
    ASSERT_EQ(good.event->fields.size(), c.fields);
    EXPECT_EQ(good.event->fields.back(), 100 + c.fields - 1);

    // The length must match exactly: a single trailing byte spoils the whole event. For a missing
    // byte the test asks merely that no event comes out, and leaves the error open.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(decodeSocketEvent(longer).error, EventError::kBadLength);
    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(decodeSocketEvent(shorter).event);
  }
}

// Op 24 has one fixed field, the descriptor, and then raw data of 0 to 3840 bytes. An empty send
// is a valid event, while 3841 bytes are refused whole and not cut to the limit.
TEST(SocketEventDecode, SendCarriesUpTo3840BytesAndNoMore) {
  const DecodedEvent empty = decodeSocketEvent(eventBytes(24, {7}));
  ASSERT_TRUE(empty.event);
  EXPECT_TRUE(empty.event->data.empty());

  const DecodedEvent full = decodeSocketEvent(eventBytes(24, {7}, std::vector<uint8_t>(3840, 0xAB)));
  ASSERT_TRUE(full.event);
  EXPECT_EQ(full.event->descriptor(), 7u);
  EXPECT_EQ(full.event->data.size(), 3840u);

  EXPECT_EQ(decodeSocketEvent(eventBytes(24, {7}, std::vector<uint8_t>(3841))).error, EventError::kBadLength);
  EXPECT_EQ(decodeSocketEvent(eventBytes(24, {})).error, EventError::kBadLength);
}

TEST(SocketEventDecode, RefusesShortAndUnknownEvents) {
  EXPECT_EQ(decodeSocketEvent(std::vector<uint8_t>{16, 0, 0}).error, EventError::kTooShort);
  const DecodedEvent unknown = decodeSocketEvent(eventBytes(25, {1}));
  EXPECT_FALSE(unknown.event);
  EXPECT_EQ(unknown.error, EventError::kUnknownOp);
  EXPECT_EQ(unknown.op, 25u);
}

TEST(SocketEventDecode, EndpointFieldsAreNetworkOrderBytes) {
  // 192.168.1.20 port 20005 (0x4E25) as the kext writes them.
  const DecodedEvent decoded = decodeSocketEvent(eventBytes(19, {3}, {192, 168, 1, 20, 0x4E, 0x25, 0, 0}));
  ASSERT_TRUE(decoded.event);
  const Ipv4Endpoint endpoint = endpointFields(*decoded.event, 1);
  EXPECT_EQ(endpoint.address, (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(endpoint.port, 20005);
  EXPECT_EQ(testing::addressField(192, 168, 1, 20), decoded.event->fields[1]);
  EXPECT_EQ(testing::portField(20005), decoded.event->fields[2]);
}

TEST(RecvRecord, HeaderSourceAndDataAtTheirOffsets) {
  const Ipv4Endpoint source{{127, 0, 0, 9}, 7428};
  const std::vector<uint8_t> data{1, 2, 3};
  const std::vector<uint8_t> record = encodeRecvRecord(5, 35, kRecvKindReceiveFrom, &source, data);
  // Sixteen bytes of header (descriptor, status, data length, kind) and sixteen of source address
  // come before the data, which therefore starts at 32.
  ASSERT_EQ(record.size(), 32u + 3);
  EXPECT_EQ(readLe32(record, 0), 5u);
  EXPECT_EQ(readLe32(record, 4), 35u);
  EXPECT_EQ(readLe32(record, 8), 3u);
  EXPECT_EQ(readLe32(record, 12), 1u);
  const std::vector<uint8_t> address(record.begin() + 16, record.begin() + 32);
  // A BSD socket address: its own length 16, family 2, then port and address in network order.
  // 7428 is 0x1D04, hence 0x1D before 0x04.
  EXPECT_EQ(address, (std::vector<uint8_t>{16, 2, 0x1D, 0x04, 127, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 32, record.end()), data);

  // Data beyond kMaxRecvData is cut and the length field gives the cut size, so a caller with more
  // must split it first. Without a source the address bytes stay in place as zeros.
  const std::vector<uint8_t> stream =
      encodeRecvRecord(5, 0, kRecvKindStream, nullptr, std::vector<uint8_t>(5000));
  EXPECT_EQ(stream.size(), kMaxStructure);
  EXPECT_EQ(readLe32(stream, 8), kMaxRecvData);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 16, stream.begin() + 32), std::vector<uint8_t>(16, 0));
}

TEST(IpTable, ThirtyEntriesInNetworkOrderZeroFilled) {
  std::vector<Ipv4Interface> interfaces;
  for (uint8_t i = 1; i <= 31; ++i) interfaces.push_back({{10, 0, 0, i}, {255, 255, 255, 0}});
  const std::vector<uint8_t> full = encodeIpTable(interfaces);
  ASSERT_EQ(full.size(), 240u);
  EXPECT_EQ(std::vector<uint8_t>(full.begin(), full.begin() + 8),
            (std::vector<uint8_t>{10, 0, 0, 1, 255, 255, 255, 0}));
  // Entries take 8 bytes, address then mask, so entry 30 starts at 29 * 8 = 232 and its address
  // ends in byte 235.
  EXPECT_EQ(full[232 + 3], 30);  // the 31st does not fit

  const std::vector<uint8_t> one = encodeIpTable({{{192, 168, 1, 20}, {255, 255, 255, 0}}});
  EXPECT_EQ(std::vector<uint8_t>(one.begin() + 8, one.end()), std::vector<uint8_t>(232, 0));
}

TEST(MachineDescription, ReadsAddressesOfWellFormedLines) {
  const std::string text =
      "# adapters of this machine\n"
      "\n"
      "eth0 6 02:00:00:00:00:01 lo 127.0.0.1/255.0.0.0 192.168.7.3/255.255.255.0\n"
      "bad 6 not-a-mac lo 10.0.0.1/255.0.0.0\n"
      "half 6 02:00:00:00:00:02 lo 10.0.0.2/255.0.0.0 10.0.0.3\n"
      "none 6 02:00:00:00:00:03 lo 0.0.0.0/0.0.0.0\n"
      "wifi 71 02:00:00:00:00:04 wlan0 172.16.0.5/255.240.0.0\n";
  const std::vector<Ipv4Interface> table = parseMachineAdapters(text);
  const std::vector<Ipv4Interface> expected = {{{127, 0, 0, 1}, {255, 0, 0, 0}},
                                               {{192, 168, 7, 3}, {255, 255, 255, 0}},
                                               {{172, 16, 0, 5}, {255, 240, 0, 0}}};
  EXPECT_EQ(table, expected);
}

TEST(PlatformNumbers, OptionsTranslateToThisHost) {
  struct Case {
    uint32_t level, option;
    HostOption::Kind kind;
    int hostLevel, hostName;
  };
  using K = HostOption::Kind;
  // The kext's numbers stand on the left and this host's on the right. The two time-outs have no
  // host level or name, just zeros; their kind alone tells the caller what to set.
  const Case cases[] = {
      {0xFFFF, 0x0004, K::kInteger, SOL_SOCKET, SO_REUSEADDR},
      {0xFFFF, 0x0008, K::kInteger, SOL_SOCKET, SO_KEEPALIVE},
      {0xFFFF, 0x0020, K::kInteger, SOL_SOCKET, SO_BROADCAST},
      {0xFFFF, 0x1001, K::kInteger, SOL_SOCKET, SO_SNDBUF},
      {0xFFFF, 0x1002, K::kInteger, SOL_SOCKET, SO_RCVBUF},
      {0xFFFF, 0x1005, K::kSendTimeout, 0, 0},
      {0xFFFF, 0x1006, K::kReceiveTimeout, 0, 0},
      {6, 0x01, K::kInteger, IPPROTO_TCP, TCP_NODELAY},
      {6, 0x10, K::kInteger, IPPROTO_TCP, TCP_KEEPIDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::optional<HostOption> option = hostOption(c.level, c.option);
    ASSERT_TRUE(option);
    EXPECT_EQ(option->kind, c.kind);
    EXPECT_EQ(option->level, c.hostLevel);
    EXPECT_EQ(option->name, c.hostName);
  }
  // The host's own numbers mean something else there, or nothing.
  EXPECT_FALSE(hostOption(SOL_SOCKET, SO_REUSEADDR));
  EXPECT_FALSE(hostOption(0xFFFF, 0x0001));
}

TEST(PlatformNumbers, ErrorsAreThePlatformsCodes) {
  // Codes differ even for common errors: Linux has EAGAIN as 11, the platform as 35. EPIPE and
  // EBADF are the same on both. ENOMEDIUM comes out as 5, the platform's EIO.
  const std::pair<int, uint32_t> cases[] = {{EAGAIN, 35},      {ECONNREFUSED, 61}, {ETIMEDOUT, 60},
                                            {ECONNRESET, 54},  {EADDRINUSE, 48},   {ENOTCONN, 57},
                                            {EPIPE, 32},       {EBADF, 9},         {EHOSTUNREACH, 65},
                                            {EOPNOTSUPP, 102}, {ENOMEDIUM, 5}};
  for (const auto& [host, platform] : cases) EXPECT_EQ(platformError(host), platform) << host;
}

}  // namespace
}  // namespace tethra::sockethelper
