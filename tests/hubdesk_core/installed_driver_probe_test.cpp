/*
 * Checks how a USB device's vendor id, product id and serial lead to its print and fax queues, its
 * scanner and its set of kind bits, all read from an emulated registry. One group of tests loads a
 * whole folder of fixtures onto one machine, so a lookup has to pick its device out from among the
 * others. Another builds small keys inline to pin down the rules for searching and matching. A
 * further test has the USB stack write the records and then remove them. The name and id lookups
 * leave their findings in g_localDriverInfo, which outlives a single call.
 */
#include "hubdesk/core/installed_driver_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/usbstack/device_node.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

using tethra::sysroot::RegistryResult;

// Expected WIA ids are this prefix and a four-digit number, so it ends in the separating
// backslash.
constexpr char kWia[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\";

// A failed ASSERT_EQ returns from this helper only, not from the test that called it; the error
// text then shows which fixture text was refused.
void loadFixture(std::string_view text) {
  std::string error;
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), text, &error),
            RegistryResult::Ok)
      << error;
}

// Expectation for a device with a print queue and nothing else. The other fields stay empty and
// are compared as such, so a stray fax or scanner name fails the case.
LocalDriverInfo queue(const char* name, const char* port) {
  LocalDriverInfo info;
  info.printerName = name;
  info.printerPort = port;
  return info;
}

// Every device of the fixtures installed on one machine, as Windows leaves them.
class InstalledDrivers : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    // The record is a global and would otherwise bring the previous test's answers into this one.
    g_localDriverInfo = {};
    for (const auto& file : std::filesystem::directory_iterator(TETHRA_INSTALLED_DRIVER_FIXTURES)) {
      std::string error;
      // A fatal failure in SetUp keeps the test body from running, so no case is judged against a
      // half-loaded machine.
      ASSERT_EQ(tethra::sysroot::loadRegistryFixtureFile(*tethra::sysroot::registry(), file.path(), &error),
                RegistryResult::Ok)
          << file.path() << ": " << error;
    }
  }
};

TEST_F(InstalledDrivers, EachDeviceGivesItsQueuesScannerAndKinds) {
  const struct {
    const char *vid, *pid, *serial;
    // Rows fill this by position: printer name and port, fax name and port, scanner name, TWAIN
    // source, WIA id. Reordering the members of LocalDriverInfo would silently shift the expected
    // strings.
    LocalDriverInfo expected;
    uint32_t kinds;
  } cases[] = {
      {"04B8", "001B", "NLUK013539", queue("EPSON L100 Series", "USB001"), USBCLASS_PRINTER},
      {"04B8", "001B", "nluk013539", {}, 0},  // the serial must name the node exactly
      {"03F0",
       "3611",
       "MY39JD24GN6T",
       {"HP PSC 2400 Series", "USB002", "", "", "HP PSC 2400 Scanner", "HP PSC 2400 TWAIN",
        std::string(kWia) + "0001"},
       USBCLASS_COMPOSITE | USBCLASS_UNKNOWN | USBCLASS_PRINTER | USBCLASS_SCANNER | USBCLASS_STORAGE},
      {"04F9",
       "0273",
       "E78131L2N345678",
       {"Brother MFC-J430W Printer", "USB003", "Brother MFC-J430W FAX", "USB004", "Brother MFC-J430W LAN",
        "TW-Brother MFC-J430W", std::string(kWia) + "0002"},
       USBCLASS_COMPOSITE | USBCLASS_PRINTER | USBCLASS_PRINTER_SECOND | USBCLASS_SCANNER},
      // The first printer interface leads to the fax queue: the second interface's queue is the printer.
      {"04A9",
       "2759",
       "0A1B2C3D4E5F",
       {"Canon MF4400 Series UFRII LT", "USB006", "Canon MF4400 Series FAX", "USB005", "Canon MF4400 Series",
        "Canon MF4400 ScanGear", std::string(kWia) + "0003"},
       USBCLASS_COMPOSITE | USBCLASS_PRINTER | USBCLASS_PRINTER_SECOND | USBCLASS_SCANNER},
      {"03F0",
       "4811",
       "MY5A1B2C3D",
       {"HP Officejet 5500 Series", "DOT4_001", "", "", "HP Officejet 5500 Scanner",
        "HP Officejet 5500 TWAIN", std::string(kWia) + "0004"},
       USBCLASS_PRINTER_DOT4 | USBCLASS_PRINTER | USBCLASS_SCANNER},
      {"03F0", "5511", "CN0ABC1234", queue("HP Officejet 7400 Series", "DOT4_003"),
       USBCLASS_COMPOSITE | USBCLASS_UNKNOWN | USBCLASS_PRINTER_DOT4 | USBCLASS_PRINTER},
      {"03F0",
       "7311",
       "MY6C7D8E9F",
       {"HP Officejet 6300 Series", "DOT4_004", "", "", "HP Officejet 6300 Scanner",
        "HP Officejet 6300 TWAIN", std::string(kWia) + "0005"},
       USBCLASS_COMPOSITE | USBCLASS_UNKNOWN | USBCLASS_PRINTER_DOT4 | USBCLASS_PRINTER | USBCLASS_SCANNER},
      {"04A9",
       "190F",
       "",
       {"", "", "", "", "CanoScan LiDE 220", "CanoScan LiDE 220", std::string(kWia) + "0006"},
       USBCLASS_SCANNER},
      {"04A9", "3218", "A1B2C3D4E5F6", {}, USBCLASS_CAMERA},
      {"046D", "0825", "B1C2D3E4", {}, USBCLASS_VIDEO},
      {"04B8", "085C", "X4BZ012345", queue("EPSON ET-2710 Series", "USB007"), USBCLASS_PRINTER},
      {"04B8", "0870", "X8CA098765", {}, 0},
      {"0A5F", "0164", "50J162300123", {}, USBCLASS_PRINTER},  // its queue is gone
      {"04A9", "1909", "SCN0001", {}, USBCLASS_SCANNER},       // not a still-image driver
      {"04B8", "0142", "X3DJ012345", {}, 0},                   // no CompatibleIDs
      {"067B", "2305", "PL2305A1", queue("HP LaserJet 1100", "USB010"), USBCLASS_PRINTER},
      {"1234", "5678", "NONE", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vid) + "/" + c.pid + "/" + c.serial);
    // A new record for each case, so an empty field means that this probe found nothing rather
    // than that an earlier value was kept.
    LocalDriverInfo found;
    // Kinds and names are checked separately because one can come without the other: 0A5F/0164 is
    // still a printer by kind although no queue is found for it.
    EXPECT_EQ(ProbeLocalDevice(c.vid, c.pid, c.serial, found), c.kinds);
    EXPECT_EQ(found.printerName, c.expected.printerName);
    EXPECT_EQ(found.printerPort, c.expected.printerPort);
    EXPECT_EQ(found.faxName, c.expected.faxName);
    EXPECT_EQ(found.faxPort, c.expected.faxPort);
    EXPECT_EQ(found.scannerName, c.expected.scannerName);
    EXPECT_EQ(found.twainSource, c.expected.twainSource);
    EXPECT_EQ(found.wiaDeviceId, c.expected.wiaDeviceId);
  }
}

TEST_F(InstalledDrivers, PublicOperationsProbeAndClearTheirField) {
  // One probe of the composite device finds both answers.
  EXPECT_EQ(GetLocalPrinterName("03F0", "3611", "MY39JD24GN6T"), "HP PSC 2400 Series");
  // Asking for the printer's name has filled in the scanner's id as well, since the probe stores
  // its whole result in the global.
  EXPECT_EQ(g_localDriverInfo.wiaDeviceId, std::string(kWia) + "0001");
  EXPECT_EQ(GetLocalScannerId("03F0", "3611", "MY39JD24GN6T"), std::string(kWia) + "0001");
  // A device without a node answers empty, not with the last device's answer.
  EXPECT_EQ(GetLocalPrinterName("04B8", "0870", "X8CA098765"), "");
  EXPECT_EQ(GetLocalScannerId("04B8", "0870", "X8CA098765"), "");
}

// What the USB stack records when it enumerates a multi-function device whose scanner is a still-image
// interface is what the probe reads as an installed scanner, and it goes with the device.
TEST_F(HubDeskTest, AStillImageFunctionTheUsbStackEnumeratedIsAnInstalledScanner) {
  usbstack::EnumeratedDevice device;
  device.rootPort = 1;
  device.hubPort = 1;
  device.deviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xF0,
                             0x03, 0x11, 0x36, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  // A vendor channel, the printer, the still-image function and a card reader.
  device.configurationDescriptor = {0x09, 0x02, 0x2D, 0x00, 0x04, 0x01, 0x00, 0xC0, 0x01, 0x09, 0x04, 0x00,
                                    0x00, 0x00, 0xFF, 0xCC, 0x00, 0x00, 0x09, 0x04, 0x01, 0x00, 0x00, 0x07,
                                    0x01, 0x02, 0x00, 0x09, 0x04, 0x02, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00,
                                    0x09, 0x04, 0x03, 0x00, 0x00, 0x08, 0x06, 0x50, 0x00};
  // Both return values are kept in the device because the removals at the end of the test need
  // them to find what was written.
  device.deviceNode = usbstack::writeDeviceNode(device, "MY39JD24SC06");
  device.stillImageKeys = usbstack::writeStillImageRecords(device);
  LocalDriverInfo found;
  EXPECT_EQ(ProbeLocalDevice("03F0", "3611", "MY39JD24SC06", found),
            static_cast<uint32_t>(USBCLASS_COMPOSITE | USBCLASS_PRINTER | USBCLASS_SCANNER |
                                  USBCLASS_STORAGE | USBCLASS_UNKNOWN));
  // Number 0000, because this test uses the plain fixture: none of the installed-driver files are
  // loaded, so no other scanner record comes before this one.
  EXPECT_EQ(found.wiaDeviceId, std::string(kWia) + "0000");
  EXPECT_EQ(GetLocalScannerId("03F0", "3611", "MY39JD24SC06"), std::string(kWia) + "0000");

  usbstack::removeStillImageRecords(device.stillImageKeys);
  usbstack::removeDeviceNode(device.deviceNode);
  // The same question was answered with an id just above. The empty answer shows that the lookup
  // probes the registry again instead of repeating the stored result.
  EXPECT_EQ(GetLocalScannerId("03F0", "3611", "MY39JD24SC06"), "");
}

// Loads no fixture files, so what comes first or last in a search depends solely on the keys each
// test writes.
class SearchRules : public HubDeskTest {};

TEST_F(SearchRules, FirstTwentyFirstAndLastContaining) {
  std::string fixture;
  // Runs to 20 inclusive and so makes 21 nodes, S00 to S20. S19 is the twentieth and still found;
  // S20 is the twenty-first and out of reach.
  for (int i = 0; i <= 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%02d", i);
    fixture += std::string("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_AAAA&PID_0001\\") + name + "\n";
  }
  fixture += R"(
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_AAAA&PID_0001&MI_00\6&aa&0&0000
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_AAAA&PID_0001&MI_00\6&aa&0&0001
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_AAAA&PID_0001&MI_00\7&bb&0&0002
HKLM\SYSTEM\CurrentControlSet\Enum\DOT4\VID_AAAA&PID_0001&PRINT\7&cc&0&1
HKLM\SYSTEM\CurrentControlSet\Enum\DOT4\VID_AAAA&PID_0001&PRINT\7&cc&0&2
HKLM\SYSTEM\CurrentControlSet\Enum\DOT4USB\VID_AAAA&PID_0001&DOT4\7&cc&0&1
HKLM\SYSTEM\CurrentControlSet\Enum\DOT4USB\VID_AAAA&PID_0001&DOT4\7&cc&0&2
HKLM\SYSTEM\CurrentControlSet\Enum\DOT4USB\VID_AAAA&PID_0001&DOT4\8&dd&0&3
)";
  loadFixture(fixture);
  // The fixture spells these keys "VID_" and "PID_", the expected paths "Vid_" and "Pid_". Key
  // names match without regard to case, and the result carries the spelling the search uses, not
  // the stored one.
  const std::string device = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_AAAA&Pid_0001\\";
  // The number passed to FindLocalDeviceKey selects the key: -1 the device itself, 0 its "&MI_00"
  // interface. Number 1 finds nothing, as the fixture has only interface 0, and -2 gives an empty
  // result.
  const std::string interface0 = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_AAAA&Pid_0001&MI_00\\";
  const std::string dot4 = "SYSTEM\\CurrentControlSet\\Enum\\DOT4\\VID_AAAA&PID_0001&PRINT\\";
  // The two DOT4 searches ignore case, unlike FindLocalDeviceKey, and differ in which match wins.
  // For "7&CC&0" the DOT4 search returns the instance ending in 1, the DOT4USB search the one
  // ending in 2. Empty text is a case of its own in the DOT4USB search: it gives the first
  // instance, not the last.
  const std::string dot4Usb = "SYSTEM\\CurrentControlSet\\Enum\\DOT4USB\\VID_AAAA&PID_0001&DOT4\\";
  // The searches run while this array is being initialised, so the fixture has to be loaded before
  // it.
  const struct {
    std::string found, expected;
  } cases[] = {
      {FindLocalDeviceKey(-1, "AAAA", "0001", ""), device + "S00\\"},  // no serial: the first node
      {FindLocalDeviceKey(-1, "AAAA", "0001", "S19"), device + "S19\\"},
      {FindLocalDeviceKey(-1, "AAAA", "0001", "S20"), ""},                              // beyond the first 20
      {FindLocalDeviceKey(-1, "AAAA", "0001", "s05"), ""},                              // exact
      {FindLocalDeviceKey(0, "AAAA", "0001", "6&aa&0"), interface0 + "6&aa&0&0001\\"},  // the last containing
      {FindLocalDeviceKey(0, "AAAA", "0001", "6&AA&0"), ""},                            // exact
      {FindLocalDeviceKey(1, "AAAA", "0001", "6&aa&0"), ""},
      {FindLocalDeviceKey(-2, "AAAA", "0001", ""), ""},
      {FindDot4InstanceKey("VID_AAAA&PID_0001&PRINT", "7&CC&0"),
       dot4 + "7&cc&0&1\\"},  // the first containing
      {FindDot4InstanceKey("VID_AAAA&PID_0001&PRINT", "7&cc&0&2&9"), dot4 + "7&cc&0&2\\"},  // or contained
      {FindDot4InstanceKey("VID_AAAA&PID_0001&PRINT", ""), dot4 + "7&cc&0&1\\"},
      {FindDot4InstanceKey("VID_AAAA&PID_0001&PRINT", "9&ee"), ""},
      {FindDot4UsbInstanceKey("VID_AAAA&PID_0001&DOT4", "7&CC&0"),
       dot4Usb + "7&cc&0&2\\"},  // the last containing
      {FindDot4UsbInstanceKey("VID_AAAA&PID_0001&DOT4", ""), dot4Usb + "7&cc&0&1\\"},
      {FindDot4UsbInstanceKey("VID_AAAA&PID_0001&DOT4", "9&ee"), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].found, cases[i].expected) << "case " << i;
}

TEST_F(SearchRules, QueuesAndKinds) {
  // Both queues name the same node, which makes their order decide. Their DeviceInstanceId says
  // "7&AA&0" where the node's key says "7&aa&0", so the match must ignore case. The second node
  // has no Driver value.
  loadFixture(R"(
HKLM\SYSTEM\CurrentControlSet\Enum\USBPRINT\MODEL\7&aa&0&USB001 | Driver | REG_SZ | {4d36e979-e325-11ce-bfc1-08002be10318}\0001
HKLM\SYSTEM\CurrentControlSet\Enum\USBPRINT\OTHER\7&bb&0&USB002
HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\A Copy | Port | REG_SZ | USB001
HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\A Copy\PnPData | DeviceInstanceId | REG_SZ | USBPRINT\MODEL\7&AA&0&USB001
HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\B Printer | Port | REG_SZ | USB001
HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\B Printer\PnPData | DeviceInstanceId | REG_SZ | USBPRINT\MODEL\7&AA&0&USB001
HKLM\SYSTEM\Ids\Storage | CompatibleIDs | REG_MULTI_SZ | USB\Class_FF;USB\Class_08;USB\Class_07
HKLM\SYSTEM\Ids\Printer | CompatibleIDs | REG_MULTI_SZ | USB\CLASS_07
HKLM\SYSTEM\Ids\Nothing | Service | REG_SZ | usbscan
)");
  LocalDriverInfo info;
  // Set beforehand to show that finding a queue also clears a fax name left from an earlier
  // search.
  info.faxName = "stale";
  EXPECT_TRUE(FindPrinterQueue("USBPRINT", "7&aa&0", info));
  EXPECT_EQ(info.printerName, "A Copy");  // the first queue of the node
  EXPECT_EQ(info.faxName, "");
  // A node without a driver is no printer's node.
  EXPECT_FALSE(FindPrinterQueue("USBPRINT", "7&bb&0", info));

  // Carried through the next three calls on purpose: each adds its bits to those already set.
  uint32_t kinds = 0;
  EXPECT_TRUE(ClassifyCompatibleIds("SYSTEM\\Ids\\Storage\\", kinds));
  // Class_FF names no kind and is passed over, Class_08 sets the storage bit, and Class_07 behind
  // it is not reached, so no printer bit appears.
  EXPECT_EQ(kinds, USBCLASS_STORAGE);  // the first id that names a kind ends the scan
  EXPECT_TRUE(ClassifyCompatibleIds("SYSTEM\\Ids\\Printer\\", kinds));
  // The same printer key again: with the printer bit already set, a further printer interface is
  // recorded as USBCLASS_PRINTER_SECOND.
  EXPECT_TRUE(ClassifyCompatibleIds("SYSTEM\\Ids\\Printer\\", kinds));
  EXPECT_EQ(kinds, USBCLASS_STORAGE | USBCLASS_PRINTER | USBCLASS_PRINTER_SECOND);
  uint32_t none = 0;
  // Without CompatibleIDs the result is false and the kinds stay untouched; the usbscan service
  // name does not make it a scanner here.
  EXPECT_FALSE(ClassifyCompatibleIds("SYSTEM\\Ids\\Nothing\\", none));
  EXPECT_EQ(none, 0u);
}

}  // namespace
