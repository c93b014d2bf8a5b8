// The device models on their own, without a connection: which model a catalogue device gets, the
// SCSI commands of the mass-storage disk over bulk-only transport, the HID class requests, and the
// configuration walk on broken descriptor sets.
#include <gtest/gtest.h>

#include "testbed/serverbox/configuration_view.h"
#include "testbed/serverbox/device_catalogue.h"
#include "testbed/serverbox/device_model_factory.h"
#include "testbed/serverbox/hid_model.h"
#include "testbed/serverbox/mass_storage_model.h"
#include "tests/serverbox/box_test_support.h"

namespace tethra::serverbox::testing {
namespace {

SimulatedDevice catalogueDevice(const std::string& name) {
  return buildDeviceSet({name}).front();
}

const DescriptorFile* entryOf(const std::string& name) {
  return DeviceCatalogue::builtIn().find(name);
}

struct KindCase {
  const char* device;
  const char* kind;
};

class ServerBoxModelChoice : public ::testing::TestWithParam<KindCase> {};

TEST_P(ServerBoxModelChoice, AutomaticFromTheDescriptors) {
  const SimulatedDevice d = catalogueDevice(GetParam().device);
  EXPECT_STREQ(GetParam().kind, makeDeviceModel(d, entryOf(d.catalogueName))->kind());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ServerBoxModelChoice,
                         ::testing::Values(KindCase{"hid-keyboard-trust", "hid"},
                                           KindCase{"hid-mouse-usb-optical", "hid"},
                                           KindCase{"msc-flash-kingston-dt20", "mass-storage"},
                                           KindCase{"mfp-hp-psc2400", "mass-storage"},  // its card reader
                                           KindCase{"uas-enclosure-asmedia-asm1153e", "loopback"},
                                           KindCase{"printer-epson-l100", "loopback"},
                                           KindCase{"cdc-acm-cobolt", "loopback"},
                                           KindCase{"audio-uac1-cmedia-speaker", "descriptors"},
                                           KindCase{"hub-usb2-smsc-4port-mtt", "descriptors"}),
                         [](const auto& info) {
                           std::string name = info.param.device;
                           std::erase(name, '-');
                           return name;
                         });

TEST(ServerBoxModelChoice, ExplicitChoiceWins) {
  SimulatedDevice keyboard = catalogueDevice("hid-keyboard-trust");
  keyboard.model.kind = ModelKind::Loopback;
  EXPECT_STREQ("loopback", makeDeviceModel(keyboard, nullptr)->kind());
  keyboard.model.kind = ModelKind::MassStorage;
  keyboard.model.diskBlocks = 0;
  EXPECT_THROW(makeDeviceModel(keyboard, nullptr), std::invalid_argument);
}

// Drives the disk's bulk-only transport directly.
struct Disk : ::testing::Test {
  SimulatedDevice device = catalogueDevice("msc-flash-kingston-dt20");
  MassStorageModel disk{device, entryOf(device.catalogueName), 100};
  uint32_t tag = 0;

  struct Outcome {
    std::optional<InAnswer> data;  // the data phase (IN), when asked for
    Bytes status;                  // the status wrapper
  };

  // One command: the wrapper, `out` as the OUT data phase, an IN data phase of `inLength` when above 0,
  // then the status wrapper.
  Outcome command(const Bytes& cb, uint32_t hostLength, bool in, const Bytes& out = {}, uint32_t inLength = 0,
                  uint8_t lun = 0) {
    Bytes w = cat({{'U', 'S', 'B', 'C'},
                   le32(++tag),
                   le32(hostLength),
                   {static_cast<uint8_t>(in ? 0x80 : 0), lun, static_cast<uint8_t>(cb.size())},
                   cb});
    w.resize(31, 0);
    EXPECT_EQ(31u, disk.dataOut(0x02, 0, w).accepted);
    Outcome o;
    if (!out.empty()) {
      EXPECT_EQ(out.size(), disk.dataOut(0x02, 0, out).accepted);
    }
    if (inLength > 0) o.data = disk.dataIn(0x81, 0, inLength);
    auto s = disk.dataIn(0x81, 0, 13);
    if (s) o.status = s->data;
    return o;
  }

  Bytes status(uint32_t residue, uint8_t result) const {
    return cat({{'U', 'S', 'B', 'S'}, le32(tag), le32(residue), {result}});
  }

  Bytes sense() {
    Outcome o = command({0x03, 0, 0, 0, 18, 0}, 18, true, {}, 18);
    return o.data ? o.data->data : Bytes{};
  }
};

TEST_F(Disk, InquiryNamesTheDevice) {
  Outcome o = command({0x12, 0, 0, 0, 36, 0}, 36, true, {}, 36);
  ASSERT_TRUE(o.data);
  const Bytes& d = o.data->data;
  ASSERT_EQ(36u, d.size());
  EXPECT_EQ(0x00, d[0]) << "direct access";
  EXPECT_EQ(0x80, d[1]) << "removable";
  EXPECT_EQ("Kingston", std::string(d.begin() + 8, d.begin() + 16));
  EXPECT_EQ("DataTraveler 2.0", std::string(d.begin() + 16, d.begin() + 32));
  EXPECT_EQ(status(0, 0), o.status);

  o = command({0x12, 0, 0, 0, 5, 0}, 36, true, {}, 36);
  EXPECT_EQ(5u, o.data->data.size());
  EXPECT_EQ(status(31, 0), o.status) << "the residue counts what the host expected and did not get";
}

TEST_F(Disk, CapacityAndTestUnitReady) {
  Outcome o = command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, {}, 8);
  EXPECT_EQ(Bytes({0, 0, 0, 99, 0, 0, 2, 0}), o.data->data);
  EXPECT_EQ(status(0, 0), command({0x00, 0, 0, 0, 0, 0}, 0, false).status);
}

TEST_F(Disk, ReadsBackWhatWasWrittenAtEveryBlock) {
  Bytes two(1024);
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i ^ 0x5A);
  EXPECT_EQ(status(0, 0), command({0x2A, 0, 0, 0, 0, 98, 0, 0, 2, 0}, 1024, false, two).status);
  Outcome o = command({0x28, 0, 0, 0, 0, 98, 0, 0, 2, 0}, 1024, true, {}, 4096);
  EXPECT_EQ(two, o.data->data);
  EXPECT_EQ(status(0, 0), o.status);
  EXPECT_EQ(two, Bytes(disk.disk().begin() + 98 * 512, disk.disk().end()));
}

TEST_F(Disk, FailuresLeaveTheirSense) {
  struct Case {
    const char* name;
    Bytes cb;
    uint8_t lun;
    uint8_t asc;
  };
  const Case cases[] = {
      {"unknown opcode", {0x1A, 0, 0x3F, 0, 192, 0}, 0, 0x20},
      {"vital product data", {0x12, 1, 0, 0, 36, 0}, 0, 0x24},
      {"second unit", {0x00, 0, 0, 0, 0, 0}, 1, 0x25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(0, 1), command(c.cb, 0, false, {}, 0, c.lun).status);
    const Bytes s = sense();
    ASSERT_EQ(18u, s.size());
    EXPECT_EQ(0x70, s[0]);
    EXPECT_EQ(0x05, s[2]) << "illegal request";
    EXPECT_EQ(c.asc, s[12]);
    EXPECT_EQ(0, sense()[2]) << "reading the sense clears it";
  }
}

TEST_F(Disk, WriteBeyondTheEndTakesTheDataAndFails) {
  Bytes block(512, 0xEE);
  EXPECT_EQ(status(512, 1), command({0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 512, false, block).status);
  EXPECT_EQ(0x21, sense()[12]);
  EXPECT_TRUE(std::all_of(disk.disk().begin(), disk.disk().end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Disk, DisagreementsEndWithAPhaseError) {
  // The host expects no data but the device has a block to send.
  EXPECT_EQ(status(0, 2), command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, true).status);
  // The host offers fewer bytes than the write needs: they are taken and dropped.
  EXPECT_EQ(status(0, 2), command({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 100, false, Bytes(100, 1)).status);
  // The host wants to read a write's data.
  Outcome o = command({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true, {}, 512);
  EXPECT_EQ(-304, o.data->status);
  EXPECT_TRUE(o.status.empty()) << "the status waits until the halt is cleared";
  disk.resetPipe(0x81);
  EXPECT_EQ(status(0, 2), disk.dataIn(0x81, 0, 13)->data);
}

TEST_F(Disk, BadWrapperHaltsBothEndpointsUntilReset) {
  EXPECT_EQ(-304, disk.dataOut(0x02, 0, Bytes(30, 0)).status);
  EXPECT_TRUE(disk.halted(0x81));
  EXPECT_TRUE(disk.halted(0x02));
  EXPECT_EQ(-304, disk.dataIn(0x81, 0, 13)->status);
  EXPECT_EQ(0, disk.control(SetupPacket{0x21, 0xFF, 0, 0, 0}, {}).status) << "bulk-only reset";
  disk.resetPipe(0x81);
  disk.resetPipe(0x02);
  EXPECT_EQ(status(0, 0), command({0x00, 0, 0, 0, 0, 0}, 0, false).status);
  EXPECT_FALSE(disk.dataIn(0x81, 0, 13)) << "no command in flight: nothing to read";
}

TEST(ServerBoxHidModel, ClassRequestsKeepTheirState) {
  const SimulatedDevice d = catalogueDevice("hid-keyboard-trust");
  HidModel hid(d, entryOf(d.catalogueName));
  EXPECT_EQ(0, hid.control({0x21, 0x0A, 0x0400, 0, 0}, {}).status);
  EXPECT_EQ(Bytes{4}, hid.control({0xA1, 0x02, 0, 0, 1}, {}).data);
  EXPECT_EQ(0, hid.control({0x21, 0x0B, 0, 0, 0}, {}).status);
  EXPECT_EQ(Bytes{0}, hid.control({0xA1, 0x03, 0, 0, 1}, {}).data);
  EXPECT_EQ(0, hid.control({0x21, 0x09, 0x0200, 0, 1}, Bytes{0x02}).status);
  EXPECT_EQ(Bytes{0x02}, hid.lastOutputReport());
  EXPECT_EQ(2u, hid.queuedReports(0x81)) << "a key press and its release";
  EXPECT_EQ(0u, hid.queuedReports(0x82));
  ASSERT_TRUE(hid.dataIn(0x81, 0, 8));
  EXPECT_EQ(Bytes({0, 0, 4, 0, 0, 0, 0, 0}), hid.control({0xA1, 0x01, 0x0100, 0, 8}, {}).data);
  EXPECT_FALSE(hid.queueReport(0x83, {1}));
  EXPECT_EQ(-304, hid.control({0xA1, 0x07, 0, 0, 8}, {}).status) << "a class request it does not know";
}

TEST(ServerBoxDescriptors, ReportDescriptorAndHidDescriptorOfTheMouse) {
  const SimulatedDevice d = catalogueDevice("hid-mouse-usb-optical");
  const DescriptorFile* entry = entryOf(d.catalogueName);
  DeviceModel model(d, entry);
  const ControlAnswer report = model.control({0x81, 0x06, 0x2200, 0, 0xFF}, {});
  EXPECT_EQ(0, report.status);
  EXPECT_EQ(entry->reports.at(0), report.data);
  EXPECT_EQ(Bytes({0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x40, 0x00}),
            model.control({0x81, 0x06, 0x2100, 0, 0xFF}, {}).data);
  EXPECT_EQ(-304, model.control({0x81, 0x06, 0x2200, 1, 0xFF}, {}).status) << "no interface 1";
}

TEST(ServerBoxDescriptors, ConfigurationWalkStopsAtBrokenDescriptors) {
  const SimulatedDevice bridge = catalogueDevice("uas-enclosure-asmedia-asm1153e");
  const ConfigurationView whole = ConfigurationView::parse(bridge.configuration);
  EXPECT_EQ(32u, whole.maxStreams(0x81));
  EXPECT_EQ(32u, whole.maxStreams(0x83));
  EXPECT_EQ(0u, whole.maxStreams(0x04));
  EXPECT_EQ(2u, whole.interfaces().size());

  Bytes cut(bridge.configuration.begin(), bridge.configuration.begin() + 22);  // ends inside an endpoint
  const ConfigurationView partial = ConfigurationView::parse(cut);
  EXPECT_EQ(1u, partial.interfaces().size());
  EXPECT_TRUE(partial.endpoints().empty());

  Bytes zero = bridge.configuration;
  zero[9] = 0;  // the first interface descriptor claims length 0
  EXPECT_TRUE(ConfigurationView::parse(zero).interfaces().empty());
}

}  // namespace
}  // namespace tethra::serverbox::testing
