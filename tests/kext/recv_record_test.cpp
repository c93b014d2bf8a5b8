#include <gtest/gtest.h>

#include <vector>

#include "kext/byte_order.h"
#include "kext/socket_relay.h"

namespace {

std::vector<uint8_t> record(uint32_t n, size_t actual) {
  std::vector<uint8_t> r(32 + actual, 0);
  putLE32(&r[0], 10);
  putLE32(&r[8], n);
  putLE32(&r[12], 1);
  return r;
}

TEST(SocketRecvRecord, TheCountMustMatchTheStructure) {
  struct Case {
    const char* what;
    uint32_t n;
    size_t actual;
    bool ok;
  } cases[] = {{"empty", 0, 0, true},           {"full", 4064, 4064, true},
               {"count beyond the data", 5, 4, false}, {"data beyond the count", 4, 5, false},
               {"count beyond the limit", 4065, 4065, false}, {"huge count", 0xFFFFFFF0u, 0, false}};
  for (const Case& c : cases) {
    const auto r = record(c.n, c.actual);
    SocketRecvRecord parsed{};
    EXPECT_EQ(parseSocketRecvRecord(r.data(), r.size(), &parsed), c.ok) << c.what;
  }
  SocketRecvRecord parsed{};
  EXPECT_FALSE(parseSocketRecvRecord(record(0, 0).data(), 31, &parsed)) << "short header";
}

}  // namespace
