// The device catalogue and the device list built from it: every real device's descriptors reach the
// client intact (configuration length = wTotalLength, strings by the descriptor's indexes), and the
// catalogue parser refuses files whose lengths do not add up.
#include <gtest/gtest.h>

#include "testbed/serverbox/descriptor_file.h"
#include "testbed/serverbox/device_catalogue.h"
#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

std::vector<std::string> allCatalogueNames() {
  std::vector<std::string> names;
  for (const DescriptorFile& e : DeviceCatalogue::builtIn().entries()) names.push_back(e.name);
  return names;
}

TEST(ServerBoxCatalogue, HoldsTheElevenDevicesWithTheirSources) {
  const auto& entries = DeviceCatalogue::builtIn().entries();
  ASSERT_EQ(11u, entries.size());
  for (const DescriptorFile& e : entries) {
    EXPECT_FALSE(e.sourceLines.empty()) << e.name;
    EXPECT_EQ(1u, e.configurations.size()) << e.name;
  }
  const DescriptorFile* uas = DeviceCatalogue::builtIn().find("uas-enclosure-asmedia-asm1153e");
  ASSERT_NE(nullptr, uas);
  EXPECT_EQ(0x16u, uas->bos.size());
  const DescriptorFile* hub = DeviceCatalogue::builtIn().find("hub-usb2-smsc-4port-mtt");
  ASSERT_NE(nullptr, hub);
  EXPECT_EQ(10u, hub->qualifier.size());
  EXPECT_EQ(9u, hub->hub.size());
  const DescriptorFile* mouse = DeviceCatalogue::builtIn().find("hid-mouse-usb-optical");
  ASSERT_NE(nullptr, mouse);
  EXPECT_EQ(64u, mouse->reports.at(0).size());
  EXPECT_EQ("USB OPTICAL MOUSE ", mouse->stringAt(1)) << "a JSON string keeps its trailing space";
}

TEST(ServerBoxCatalogue, EveryDeviceReachesTheClientIntact) {
  ServerBoxConfig config;
  config.challenge = false;
  config.devices = buildDeviceSet(allCatalogueNames());
  auto box = startBox(std::move(config));
  RawClient client;
  ASSERT_EQ(0, client.connectTo("127.0.0.1", box->port()));
  ClientHandshake h;
  h.challenge = false;
  clientHandshake(client, h);
  auto records = readDeviceList(client, /*withPortnum=*/true);
  const auto& entries = DeviceCatalogue::builtIn().entries();
  ASSERT_EQ(entries.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const DescriptorFile& e = entries[i];
    const RecordView& r = records[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(i + 1, r.devNO);
    EXPECT_EQ(e.device, r.descriptor);
    ASSERT_GE(r.configuration.size(), 4u);
    EXPECT_EQ(r.configuration.size(), static_cast<size_t>(r.configuration[2] | (r.configuration[3] << 8)))
        << "configuration length must equal wTotalLength";
    EXPECT_EQ(e.configurations.front(), r.configuration);
    EXPECT_EQ(e.stringAt(e.device[14]), r.manufacturer);
    EXPECT_EQ(e.stringAt(e.device[15]), r.product);
    EXPECT_EQ(e.stringAt(e.device[16]), r.serial);
    EXPECT_TRUE(r.owner.empty());
    EXPECT_EQ(i + 1, r.portnum.value_or(0));
  }
}

TEST(ServerBoxCatalogue, StringsFollowTheDescriptorIndexes) {
  auto devices =
      buildDeviceSet({"hid-keyboard-trust", "msc-flash-kingston-dt20", "printer-epson-l100=HOST-7"});
  // The keyboard names string 1 as its maker but does not return it, and has no serial.
  EXPECT_EQ("", devices[0].manufacturer);
  EXPECT_EQ("USB Keyboard", devices[0].product);
  EXPECT_EQ("", devices[0].serial);
  EXPECT_EQ("Kingston", devices[1].manufacturer);
  EXPECT_EQ("DataTraveler 2.0", devices[1].product);
  EXPECT_EQ("1C6F654E48EB1FC1391B7D69", devices[1].serial);
  EXPECT_EQ("HOST-7", devices[2].owner);
  EXPECT_THROW(buildDeviceSet({"no-such-device"}), std::invalid_argument);
  EXPECT_THROW(buildDeviceSet({"printer-epson-l100=" + std::string(65, 'o')}), std::invalid_argument);
}

TEST(ServerBoxCatalogue, DefaultSetIsTheFiveDevices) {
  ServerBoxConfig config;
  ASSERT_EQ(5u, config.devices.size());
  EXPECT_EQ("hid-keyboard-trust", config.devices[0].catalogueName);
  EXPECT_EQ("uas-enclosure-asmedia-asm1153e", config.devices[4].catalogueName);
}

struct BadFile {
  const char* name;
  const char* text;
};

void PrintTo(const BadFile& c, std::ostream* os) {
  *os << c.name;
}

class ServerBoxDescriptorFileErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(ServerBoxDescriptorFileErrors, AreRefused) {
  EXPECT_THROW(DescriptorFile::parse("bad", GetParam().text), std::invalid_argument);
}

// A valid pair to start from: device descriptor with one configuration of 18 bytes.
#define DEVICE "device: 12 01 00 02 00 00 00 40 51 09 65 16 00 02 01 02 03 01\n"
#define CONFIG "config: 09 02 12 00 01 01 00 80 32 09 04 00 00 00 08 06 50 00\n"

INSTANTIATE_TEST_SUITE_P(
    Files, ServerBoxDescriptorFileErrors,
    ::testing::Values(BadFile{"NoDevice", CONFIG}, BadFile{"NoConfig", DEVICE},
                      BadFile{"ShortDevice", "device: 12 01 00\n" CONFIG},
                      BadFile{"TotalLengthTooBig",
                              DEVICE "config: 09 02 20 00 01 01 00 80 32 09 04 00 00 00 08 06 50 00\n"},
                      BadFile{"ChainOverrun",
                              DEVICE "config: 09 02 12 00 01 01 00 80 32 0a 04 00 00 00 08 06 50 00\n"},
                      BadFile{"ZeroLengthDescriptor",
                              DEVICE "config: 09 02 12 00 01 01 00 80 32 00 04 00 00 00 08 06 50 00\n"},
                      BadFile{"OddHex", DEVICE "config: 09 02 12 00 01 01 00 80 3\n"},
                      BadFile{"ConfigCountMismatch", DEVICE CONFIG CONFIG},
                      BadFile{"UnknownKey", DEVICE CONFIG "colour: red\n"},
                      BadFile{"StringIndexZero", DEVICE CONFIG "string0: x\n"},
                      BadFile{"UnterminatedJson", DEVICE CONFIG "string1: \"abc\n"},
                      BadFile{"BosTotalMismatch", DEVICE CONFIG "bos: 05 0f 09 00 01 03 10 02\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerBoxDescriptorFile, ParsesTheMinimalFileAndJsonEscapes) {
  auto f = DescriptorFile::parse("ok", "# source: here\n# notes: dropped\n" DEVICE CONFIG
                                       "string2: \"a\\u00e9\\\"b \"\nstring3: plain text\n");
  EXPECT_EQ(std::vector<std::string>{"# source: here"}, f.sourceLines);
  EXPECT_EQ("a\xC3\xA9\"b ", f.stringAt(2));
  EXPECT_EQ("plain text", f.stringAt(3));
  EXPECT_EQ("", f.stringAt(1));
  EXPECT_EQ("", f.stringAt(0));
}

}  // namespace
}  // namespace tethra::serverbox::testing
