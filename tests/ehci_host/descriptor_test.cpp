// Configuration and string descriptors as the enumeration reads them: the speaker's real set, and sets a
// device could send broken.
#include <gtest/gtest.h>

#include "platform/ehci/usb_device.h"

namespace {

using namespace ehci;

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(Descriptors, TheSpeakersConfigurationGivesItsStreamingSettingAndIsochronousEndpoint) {
  const std::vector<uint8_t> speaker =
      bytes({0x09, 0x02, 0x6e, 0x00, 0x02, 0x01, 0x00, 0x80, 0xfa, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01,
             0x00, 0x00, 0x09, 0x24, 0x01, 0x00, 0x01, 0x28, 0x00, 0x01, 0x01, 0x0c, 0x24, 0x02, 0x01, 0x01,
             0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x0a, 0x24, 0x06, 0x0d, 0x01, 0x01, 0x03, 0x00, 0x00,
             0x00, 0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x0d, 0x00, 0x09, 0x04, 0x01, 0x00, 0x00, 0x01,
             0x02, 0x00, 0x00, 0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x07, 0x24, 0x01, 0x01,
             0x01, 0x01, 0x00, 0x0b, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xbb, 0x00, 0x09, 0x05,
             0x06, 0x09, 0xc0, 0x00, 0x01, 0x00, 0x00, 0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00});
  std::vector<InterfaceSetting> interfaces;
  ASSERT_TRUE(parseConfiguration(speaker, interfaces));
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[2].number, 1);
  EXPECT_EQ(interfaces[2].alternate, 1);
  EXPECT_EQ(interfaces[2].interfaceClass, 1);
  EXPECT_EQ(interfaces[2].subclass, 2);
  ASSERT_EQ(interfaces[2].endpoints.size(), 1u);
  EXPECT_EQ(interfaces[2].endpoints[0].address, 0x06);
  EXPECT_EQ(interfaces[2].endpoints[0].type(), kIsochronous);
  EXPECT_EQ(interfaces[2].endpoints[0].maxPacket, 192);
}

TEST(Descriptors, MalformedConfigurationsAreRefused) {
  const std::vector<uint8_t> good =
      bytes({9, 2, 25, 0, 1, 1, 0, 0xE0, 50, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 1, 0, 12});
  std::vector<InterfaceSetting> interfaces;
  ASSERT_TRUE(parseConfiguration(good, interfaces));
  EXPECT_EQ(interfaces.size(), 1u);
  struct Case {
    const char* name;
    std::vector<uint8_t> set;
  };
  std::vector<Case> cases = {
      {"too short", bytes({9, 2, 9, 0})},
      {"not a configuration", bytes({9, 4, 9, 0, 1, 1, 0, 0, 0})},
      {"total length beyond the bytes", bytes({9, 2, 30, 0, 1, 1, 0, 0xE0, 50, 9, 4, 0, 0, 1, 9, 0, 0, 0})},
      {"a descriptor of length 0", bytes({9, 2, 12, 0, 1, 1, 0, 0xE0, 50, 0, 4, 0})},
      {"a descriptor running past the end", bytes({9, 2, 13, 0, 1, 1, 0, 0xE0, 50, 9, 4, 0, 0})},
      {"an endpoint before any interface", bytes({9, 2, 16, 0, 1, 1, 0, 0xE0, 50, 7, 5, 0x81, 3, 1, 0, 12})},
      {"a short interface descriptor", bytes({9, 2, 14, 0, 1, 1, 0, 0xE0, 50, 5, 4, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseConfiguration(c.set, interfaces)) << c.name;
    EXPECT_TRUE(interfaces.empty()) << c.name;
  }
}

TEST(Descriptors, StringsAreReadWithinTheirOwnLength) {
  EXPECT_EQ(stringFromDescriptor(bytes({8, 3, 'U', 0, 'S', 0, 'B', 0})), "USB");
  EXPECT_EQ(stringFromDescriptor(bytes({6, 3, 'A', 0, 'B', 0, 'C', 0})), "AB");  // bLength rules
  EXPECT_EQ(stringFromDescriptor(bytes({10, 3, 'A', 0})), "");                   // longer than what came
  EXPECT_EQ(stringFromDescriptor(bytes({4, 2, 'A', 0})), "");                    // not a string
  EXPECT_EQ(stringFromDescriptor(bytes({4, 3, 0xE9, 0x00})), "?");               // beyond ASCII
}

}  // namespace
