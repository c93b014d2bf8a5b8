#include "platform/usbstack/enumerated_device.h"

#include <gtest/gtest.h>

namespace usbstack {
namespace {

TEST(EndpointsOfConfiguration, AlternateZeroWithCompanionsAndMalformedTailsStop) {
  const std::vector<uint8_t> header{0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const std::vector<uint8_t> alt0{0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00};
  const std::vector<uint8_t> bulkIn{0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00};
  const std::vector<uint8_t> companion{0x06, 0x30, 0x0F, 0x04, 0x00, 0x00};
  const std::vector<uint8_t> bulkOut{0x07, 0x05, 0x02, 0x02, 0x00, 0x04, 0x00};
  const std::vector<uint8_t> alt1{0x09, 0x04, 0x00, 0x01, 0x01, 0x08, 0x06, 0x50, 0x00};
  const std::vector<uint8_t> isoIn{0x07, 0x05, 0x83, 0x01, 0x00, 0x04, 0x01};
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<UCHAR> addresses;
  };
  const std::vector<uint8_t> zeroLength{0x00, 0x05, 0x01};
  const std::vector<uint8_t> overlong{0x20, 0x05, 0x84, 0x02};
  const Case cases[] = {
      {"alternate 1 skipped", join({header, alt0, bulkIn, companion, bulkOut, alt1, isoIn}), {0x81, 0x02}},
      {"zero length stops", join({header, alt0, bulkIn, zeroLength, bulkOut}), {0x81}},
      {"length past the end stops", join({header, alt0, bulkIn, overlong}), {0x81}},
      {"endpoint before any interface ignored", join({header, bulkIn}), {}},
  };
  for (const Case& c : cases) {
    std::vector<OpenedEndpoint> endpoints = endpointsOfConfiguration(c.bytes);
    std::vector<UCHAR> addresses;
    for (const auto& endpoint : endpoints) addresses.push_back(endpoint.descriptor.bEndpointAddress);
    EXPECT_EQ(addresses, c.addresses) << c.name;
  }
  std::vector<OpenedEndpoint> first =
      endpointsOfConfiguration(join({header, alt0, bulkIn, companion, bulkOut}));
  ASSERT_EQ(first.size(), 2U);
  EXPECT_TRUE(first[0].hasCompanion);
  EXPECT_EQ(first[0].companion.bMaxBurst, 0x0F);
  EXPECT_FALSE(first[1].hasCompanion);
}

}  // namespace
}  // namespace usbstack
