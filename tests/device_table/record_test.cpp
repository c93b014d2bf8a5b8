// Device records becoming devices: classes, made-up and duplicate serials, the audio product id,
// repeated and changed records, and records that lie.
#include <cstring>

#include "driver/brand_profile.h"
#include "driver/device_table.h"
#include "driver/wire_protocol.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "tests/device_table/device_table_support.h"

namespace device_table_testing {
namespace {

using tethra::serverbox::SimulatedDevice;

// The receive loop reads the parts in the order given, so a message that acts on a device must
// come after the one that adds it.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Shows the device without a command waiting (a device-master answer makes it ours).
Bytes showMessage(uint8_t devNO) {
  return tethra::serverbox::encode::deviceMasterOwnDevice(devNO);
}

using DeviceTableRecord = ScriptedBusTest;

// All devices arrive in one list on one bus. Their numbers are their positions plus one, which is
// how the loop below pairs each device with its case.
TEST_F(DeviceTableRecord, CatalogueDevicesGetTheirClassNames) {
  struct Case {
    const char* name;
    const char* className;
  };
  const Case cases[] = {
      {"hid-keyboard-trust", "HID"},
      {"msc-flash-kingston-dt20", "Mass Storage"},
      {"printer-epson-l100", "Printer"},
      {"audio-uac1-cmedia-speaker", "Audio"},
      {"uas-enclosure-asmedia-asm1153e", "Mass Storage"},
      {"mfp-hp-psc2400", "MFP"},
      {"cdc-acm-cobolt", "COMM"},
      {"hid-mouse-usb-optical", "HID"},
  };
  std::vector<SimulatedDevice> devices;
  for (const Case& c : cases)
    devices.push_back(catalogueDevice(c.name, static_cast<uint8_t>(devices.size() + 1)));
  TcpBus* bus = run(deviceListMessage(devices));
  EXPECT_TRUE(completed());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(classOf(bus, i + 1), cases[i].className) << cases[i].name;
  }
  // One event once every record is in the table: the bus was announced before the list came.
  EXPECT_EQ(events.deviceListEvents(), 1);
}

// The class name's special cases, on made-up records: the product name and vendor first, then the device
// class (or the first interface's) for fewer than two interfaces, else the most telling interface class.
// Alternate settings of one interface count once, as their first setting.
TEST_F(DeviceTableRecord, ClassNameSpecialCasesAndAlternateSettings) {
  struct Interface {
    uint8_t number, alternate, interfaceClass;
  };
  struct Case {
    const char* what;
    uint16_t idVendor;
    uint8_t deviceClass;
    std::string product;
    uint8_t interfaceCount;  // bNumInterfaces
    std::vector<Interface> interfaces;
    const char* className;
  };
  // Traced examples: vendor 0x1234 with "iPhone case" fails the vendor condition, so its single
  // class 8 interface decides and gives Mass Storage. "Pad" has device class 3, which wins over
  // its interface's class 8 and gives HID. Vendor 08A6 turns COMM into Printer when there is one
  // interface and into MFP when there are two.
  const Case cases[] = {
      {"iPhone of Apple", 0x05AC, 0, "Apple iPhone", 2, {{0, 0, 6}, {1, 0, 0xFF}}, "iPhone"},
      {"iPod of Apple", 0x05AC, 0, "iPod nano", 1, {{0, 0, 8}}, "iPod"},
      {"iPhone of another vendor", 0x1234, 0, "iPhone case", 1, {{0, 0, 8}}, "Mass Storage"},
      {"webcam in the product, any case", 0x1234, 0, "HD WebCam C270", 1, {{0, 0, 0xFF}}, "Webcam"},
      {"device class before the interface's", 0x1234, 3, "Pad", 1, {{0, 0, 8}}, "HID"},
      {"first interface when the device class is 0", 0x1234, 0, "Stick", 1, {{0, 0, 8}}, "Mass Storage"},
      {"single COMM interface of vendor 08A6", 0x08A6, 0, "Box", 1, {{0, 0, 2}}, "Printer"},
      {"COMM among interfaces of vendor 08A6", 0x08A6, 0, "Box", 2, {{0, 0, 2}, {1, 0, 0x0A}}, "MFP"},
      {"COMM among interfaces of another vendor", 0x1234, 0, "Modem", 2, {{0, 0, 2}, {1, 0, 0x0A}}, "COMM"},
      {"printer over mass storage", 0x1234, 0, "All-in-one", 2, {{0, 0, 8}, {1, 0, 7}}, "MFP"},
      {"video over audio", 0x1234, 0, "Camera", 2, {{0, 0, 1}, {1, 0, 14}}, "Webcam"},
      {"mass storage over HID", 0x1234, 0, "Reader", 2, {{0, 0, 3}, {1, 0, 8}}, "Mass Storage"},
      {"audio over HID", 0x1234, 0, "Headset", 2, {{0, 0, 3}, {1, 0, 1}}, "Audio"},
      {"class 4, as spelled", 0x1234, 0, "Display", 2, {{0, 0, 4}, {1, 0, 0xFF}}, "Mointer"},
      {"class 6", 0x1234, 0, "UPS", 2, {{0, 0, 6}, {1, 0, 0xFF}}, "Power"},
      {"no class worth a name", 0x1234, 0, "Gadget", 2, {{0, 0, 0xFF}, {1, 0, 0xFE}}, "Unknown"},
      {"an alternate setting counts as its first",
       0x1234,
       0,
       "Dongle",
       2,
       {{0, 0, 0xFF}, {0, 1, 8}, {1, 0, 3}},
       "HID"},
  };
  const SimulatedDevice base = catalogueDevice("msc-flash-kingston-dt20");
  UCHAR server = 1;
  for (const Case& c : cases) {
    RawRecord record;
    record.devNO = 1;
    record.descriptor.assign(base.deviceDescriptor.begin(), base.deviceDescriptor.end());
    // Byte 4 is the device class and bytes 8 and 9 are the vendor id, low byte first: 0x05AC is
    // stored as AC 05. The rest of the descriptor stays that of a real device.
    record.descriptor[4] = c.deviceClass;
    record.descriptor[8] = static_cast<uint8_t>(c.idVendor);
    record.descriptor[9] = static_cast<uint8_t>(c.idVendor >> 8);
    // The 9-byte configuration header. Its total length in bytes 2 and 3 is left at zero until the
    // interfaces have been appended.
    record.configuration = {0x09, 0x02, 0, 0, c.interfaceCount, 0x01, 0x00, 0x80, 0x32};
    // Each interface is a bare 9-byte descriptor announcing no endpoints, so the walk over the
    // configuration meets nothing else after the header.
    for (const Interface& i : c.interfaces)
      record.configuration.insert(record.configuration.end(),
                                  {0x09, 0x04, i.number, i.alternate, 0, i.interfaceClass, 0, 0, 0});
    // The low byte is enough: the longest case has three interface descriptors, 9 + 3 * 9 = 36
    // bytes.
    record.configuration[2] = static_cast<uint8_t>(record.configuration.size());
    record.manufacturer = "Maker";
    record.product = c.product;
    record.serial = "S1";
    Bytes stream{wire::USB_IN_NEW_DEVICE_ATTACHED};
    const Bytes encoded = record.encode();
    stream.insert(stream.end(), encoded.begin(), encoded.end());
    TcpBus* bus = run(stream, ipv4(10, 0, 2, ++server));
    EXPECT_EQ(classOf(bus, 1), c.className) << c.what;

    // One entry per interface number, in order, with its first setting's class.
    const DeviceRef d = device(bus, 1);
    ASSERT_TRUE(d) << c.what;
    // Built from the first settings alone. The dongle case lists three descriptors but expects two
    // entries, (0, 0xFF) and (1, 3); its class 8 alternate must not show up, or the class name
    // would be Mass Storage instead of HID.
    std::vector<std::pair<int, int>> expected;
    for (const Interface& i : c.interfaces)
      if (i.alternate == 0) expected.emplace_back(i.number, i.interfaceClass);
    std::vector<std::pair<int, int>> entries;
    // ifCount is the size of the table, not a promise that every slot is filled, so null slots are
    // skipped before the comparison.
    for (ULONG i = 0; i < d->ifCount; ++i)
      if (d->ifInfos[i] != nullptr)
        entries.emplace_back(d->ifInfos[i]->interfaceNumber, d->ifInfos[i]->interfaceClass);
    EXPECT_EQ(entries, expected) << c.what;
  }
}

// The same enclosure goes to two buses that differ only in address and options. Without the
// streams option, the interface with class 8, subclass 6, protocol 0x62 is rewritten in the stored
// configuration to FF/FF/FF, so that triple has to be gone and the replacement present. With the
// option, the original triple has to survive.
TEST_F(DeviceTableRecord, UsbAttachedScsiIsHiddenUnlessStreamsAreAgreed) {
  const SimulatedDevice uas = catalogueDevice("uas-enclosure-asmedia-asm1153e");
  const auto classesOf = [](const USBDevice& d) {
    std::vector<std::array<UCHAR, 3>> found;
    const UCHAR* c = d.configDescs[0].bytes;
    // Walks the descriptors by their own lengths. The bound keeps byte at + 7 inside the buffer,
    // and a length below 2 stops the walk, since a zero length would never advance.
    for (ULONG at = 0; at + 8 <= d.configDescs[0].length && c[at] >= 2; at += c[at]) {
      // Descriptor type 4 is an interface; bytes 5 to 7 are its class, subclass and protocol.
      if (c[at + 1] == 4) found.push_back({c[at + 5], c[at + 6], c[at + 7]});
    }
    return found;
  };
  {
    TcpBus* bus = run(deviceListMessage({uas}), ipv4(10, 0, 0, 1), 0);
    const DeviceRef d = device(bus, 1);
    ASSERT_TRUE(d);
    const auto found = classesOf(*d.get());
    EXPECT_TRUE(std::find(found.begin(), found.end(), std::array<UCHAR, 3>{8, 6, 0x62}) == found.end());
    EXPECT_TRUE(std::find(found.begin(), found.end(), std::array<UCHAR, 3>{0xFF, 0xFF, 0xFF}) != found.end());
    EXPECT_TRUE(log.contains("modifyUSAPInterface fount interface"));
  }
  {
    TcpBus* bus = run(deviceListMessage({uas}), ipv4(10, 0, 0, 2), wire::TUNNEL_OPTION_STREAMS);
    const DeviceRef d = device(bus, 1);
    ASSERT_TRUE(d);
    const auto found = classesOf(*d.get());
    EXPECT_TRUE(std::find(found.begin(), found.end(), std::array<UCHAR, 3>{8, 6, 0x62}) != found.end());
  }
}

// A missing serial is replaced by one computed from the server's MAC address and the device's ids.
// The four bytes 526 to 529 set are replaced by known ids so that the result can be written down
// exactly.
TEST_F(DeviceTableRecord, EmptySerialIsMadeUpFromMacAndIds) {
  SimulatedDevice device = catalogueDevice("printer-epson-l100");
  device.deviceDescriptor[8] = 0x34;
  device.deviceDescriptor[9] = 0x12;
  device.deviceDescriptor[10] = 0x78;
  device.deviceDescriptor[11] = 0x56;
  // MAC 00:11:22:33:44:55 gives 0x55443322 + 0x12340000 + 0x5678; the second bus's device would
  // duplicate the first one's made-up serial, so it takes the next value.
  const char* expected[] = {"1&6778899A&2&3", "1&6778899B&2&3"};
  int i = 0;
  // A serial of no bytes and one holding just a terminator must both be treated as empty.
  for (const std::string& serial : {std::string(), std::string(1, '\0')}) {
    device.serial = serial;
    TcpBus* bus = run(deviceListMessage({device}), ipv4(10, 0, 0, static_cast<UCHAR>(i + 1)));
    // The made-up text is stored with its terminator. The sum is 0x67783322 after adding the
    // vendor part and 0x6778899A after adding the product id; the second device finds that value
    // in use on the first bus and takes 0x6778899B.
    EXPECT_EQ(serialOf(bus, 1), std::string(expected[i++]) + '\0');
  }
}

// Duplicates are looked for across all linked buses as well as within one list. The first device
// keeps its real serial, the second bus holds a copy of it, and the third bus brings two more
// copies in a single message.
TEST_F(DeviceTableRecord, DuplicateSerialsGetMadeUpOnesThatDifferToo) {
  const SimulatedDevice printer = catalogueDevice("printer-epson-l100", 1);
  ASSERT_FALSE(printer.serial.empty());
  TcpBus* first = run(deviceListMessage({printer}), ipv4(10, 0, 0, 1));
  TcpBus* second = run(deviceListMessage({printer}), ipv4(10, 0, 0, 2));
  SimulatedDevice sameOnThird = printer;
  sameOnThird.devNO = 2;
  TcpBus* third = run(deviceListMessage({printer, sameOnThird}), ipv4(10, 0, 0, 3));
  EXPECT_EQ(serialOf(first, 1), printer.serial);
  const std::string madeUp = serialOf(second, 1);
  EXPECT_EQ(madeUp.substr(0, 2), "1&");
  // "1&", eight hex digits and "&2&3" make 14 characters, and the stored terminator makes 15.
  EXPECT_EQ(madeUp.size(), 15u);
  // Every copy after the first gets its own value: the made-up ones are checked for duplicates too.
  const std::vector<std::string> serials{serialOf(first, 1), madeUp, serialOf(third, 1), serialOf(third, 2)};
  for (size_t i = 0; i < serials.size(); ++i) {
    for (size_t j = i + 1; j < serials.size(); ++j) EXPECT_NE(serials[i], serials[j]) << i << " " << j;
  }
  EXPECT_TRUE(log.contains("Found duplicated serial string"));
}

TEST_F(DeviceTableRecord, AudioProductIdChangesPerServerUnderProductId2) {
  const SimulatedDevice speaker = catalogueDevice("audio-uac1-cmedia-speaker");
  const uint16_t pid =
      static_cast<uint16_t>(speaker.deviceDescriptor[10] | speaker.deviceDescriptor[11] << 8);
  // Must be set before the run, because the product id is changed while the record is being taken
  // in. The fixture restores the default profile after the test.
  gBrandProfile.Product_ID = 2;
  TcpBus* bus =
      run(deviceListMessage({speaker, catalogueDevice("hid-keyboard-trust", 2)}), ipv4(192, 168, 3, 4));
  {
    const DeviceRef d = device(bus, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->idProduct(), static_cast<uint16_t>(pid + 192 + 4 + 256 * (168 + 3)));
    EXPECT_EQ(d->deviceDescriptor[15], 9);
    const DeviceRef keyboard = device(bus, 2);
    // All 18 bytes are compared, so the keyboard shows that devices other than audio keep their
    // descriptor under the same profile.
    EXPECT_EQ(std::memcmp(keyboard->deviceDescriptor,
                          catalogueDevice("hid-keyboard-trust").deviceDescriptor.data(), 18),
              0);
  }
  EXPECT_TRUE(log.contains("audio device change Vid="));

  // With the profile value back at 0, a new bus must store the speaker's product id untouched,
  // even though the server address would give an offset.
  gBrandProfile.Product_ID = 0;
  TcpBus* plain = run(deviceListMessage({speaker}), ipv4(192, 168, 3, 5));
  EXPECT_EQ(device(plain, 1)->idProduct(), pid);
}

// The same list arrives twice with a claim in between. The second copy has to be recognised as the
// known device although the stored product id was altered; if it were compared with the altered
// value it would look like a changed device, and the shown one would lose its hub port and its
// claim.
TEST_F(DeviceTableRecord, RepeatedRecordKeepsTheDeviceItsOwnerAndPort) {
  gBrandProfile.Product_ID = 2;  // the stored descriptor of the speaker differs from its record
  const SimulatedDevice speaker = catalogueDevice("audio-uac1-cmedia-speaker");
  TcpBus* bus = run(concat({deviceListMessage({speaker}), showMessage(1), deviceListMessage({speaker})}));
  EXPECT_TRUE(completed());
  const DeviceRef d = device(bus, 1);
  ASSERT_TRUE(d);
  EXPECT_GT(d->hubPort.load(), 0);
  EXPECT_EQ(d->reportMe.load(), 1);
  EXPECT_EQ(hubs.shown().size(), 1u);
  // The count of 1 is taken while the original is still alive, so the single matching message
  // stands for the discarded second copy.
  EXPECT_EQ(log.count("USBDevice "), 1u) << "only the repeated copy was destroyed";
}

// One flipped descriptor bit makes the record a different device under the same number. The shown
// one must be taken off its hub and out of the table before the new one is checked, otherwise its
// serial would count as a duplicate. The new device starts hidden, since the earlier claim applied
// to its predecessor.
TEST_F(DeviceTableRecord, ChangedRecordRemovesTheOldDeviceFirst) {
  const SimulatedDevice keyboard = catalogueDevice("msc-flash-kingston-dt20");
  ASSERT_FALSE(keyboard.serial.empty());
  SimulatedDevice changed = keyboard;
  changed.deviceDescriptor[12] ^= 1;  // bcdDevice
  TcpBus* bus = run(concat({deviceListMessage({keyboard}), showMessage(1), newDeviceMessage(changed)}));
  EXPECT_TRUE(completed());
  EXPECT_TRUE(hubs.shown().empty()) << "the old device was hidden";
  const DeviceRef d = device(bus, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deviceDescriptor[12], changed.deviceDescriptor[12]);
  // A hubPort of -1 means the device is on no port.
  EXPECT_EQ(d->hubPort.load(), -1);
  EXPECT_EQ(d->serialStrLength, keyboard.serial.size())
      << "the old device does not make its serial a duplicate";
  // The list, the removal of the old device, and the new device.
  EXPECT_EQ(events.deviceListEvents(), 3);
}

// The speed is derived from bcdUSB: 0x0300 gives 3, 0x0200 gives 2 and 0x0110 gives 1, while the
// unlisted values 0x0201 and 0x0101 give 0. Speed also picks the hub: 3 goes to the ports up to
// 30, and each other value, 0 included, goes to the ports above 30.
TEST_F(DeviceTableRecord, SpeedRuleOfShow) {
  struct Case {
    uint16_t bcdUSB;
    uint8_t maxPacket0;
    ULONG speed;
  };
  const Case cases[] = {{0x0300, 9, 3}, {0x0110, 8, 1}, {0x0200, 64, 2}, {0x0201, 64, 0}, {0x0101, 8, 0}};
  std::vector<SimulatedDevice> devices;
  Bytes stream;
  for (const Case& c : cases) {
    SimulatedDevice d = catalogueDevice("hid-keyboard-trust", static_cast<uint8_t>(devices.size() + 1));
    // bcdUSB is stored low byte first: 0x0110 becomes 10 01. Byte 7 is the maximum packet size of
    // endpoint 0.
    d.deviceDescriptor[2] = static_cast<uint8_t>(c.bcdUSB);
    d.deviceDescriptor[3] = static_cast<uint8_t>(c.bcdUSB >> 8);
    d.deviceDescriptor[7] = c.maxPacket0;
    // The five keyboards come from one catalogue entry, so the index is appended to keep their
    // serials distinct and leave duplicate handling out of this test.
    d.serial += std::to_string(devices.size());
    devices.push_back(d);
  }
  stream = deviceListMessage(devices);
  // The claims follow the complete list, because a device must be in the table before it can be
  // shown.
  for (const SimulatedDevice& d : devices) {
    const Bytes claim = showMessage(d.devNO);
    stream.insert(stream.end(), claim.begin(), claim.end());
  }
  TcpBus* bus = run(stream);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const DeviceRef d = device(bus, i + 1);
    EXPECT_EQ(d->speed, cases[i].speed) << i;
    if (cases[i].speed == 3) {
      EXPECT_LE(d->hubPort.load(), 30);
    } else {
      EXPECT_GT(d->hubPort.load(), 30);
    }
  }
}

// Records that lie: each either is survived with the field cut, or ends the connection; never a crash,
// a read past a buffer or a leak (the fixture checks the pool).
TEST_F(DeviceTableRecord, HostileRecords) {
  const SimulatedDevice base = catalogueDevice("msc-flash-kingston-dt20");
  RawRecord good;
  good.devNO = 3;
  good.descriptor.assign(base.deviceDescriptor.begin(), base.deviceDescriptor.end());
  good.configuration = base.configuration;
  good.manufacturer = "Maker";
  good.product = "Stick";
  good.serial = "S1";

  struct Case {
    const char* what;
    std::function<void(RawRecord&)> change;
    bool connectionEnds;
  };
  // Offsets into the configuration: bytes 2 and 3 are its total length, byte 4 the number of
  // interfaces, and byte 9 the length byte of the first descriptor after the 9-byte header.
  // Cutting to 20 bytes keeps the header, one 9-byte interface and two bytes of the endpoint that
  // follows.
  const Case cases[] = {
      {"owner of 100 bytes", [](RawRecord& r) { r.owner.assign(100, 'o'); }, false},
      {"texts of 200 bytes",
       [](RawRecord& r) {
         r.manufacturer.assign(200, 'm');
         r.product.assign(200, 'p');
         r.serial.assign(200, 's');
       },
       false},
      {"text above the sane limit", [](RawRecord& r) { r.product.assign(5000, 'p'); }, true},
      {"bLength 0 in the configuration", [](RawRecord& r) { r.configuration[9] = 0; }, false},
      {"bLength running past the end", [](RawRecord& r) { r.configuration[9] = 200; }, false},
      {"wTotalLength beyond the bytes",
       [](RawRecord& r) {
         r.configuration[2] = 0xFF;
         r.configuration[3] = 0xFF;
       },
       false},
      {"configuration cut inside an endpoint", [](RawRecord& r) { r.configuration.resize(20); }, false},
      {"255 interfaces announced", [](RawRecord& r) { r.configuration[4] = 255; }, false},
      {"no interfaces announced", [](RawRecord& r) { r.configuration[4] = 0; }, false},
      {"configuration shorter than its header", [](RawRecord& r) { r.configuration.resize(5); }, false},
      {"devNO 200", [](RawRecord& r) { r.devNO = 200; }, true},
  };
  UCHAR last = 1;
  for (const Case& c : cases) {
    RawRecord record = good;
    c.change(record);
    Bytes stream{wire::USB_IN_NEW_DEVICE_ATTACHED};
    const Bytes encoded = record.encode();
    stream.insert(stream.end(), encoded.begin(), encoded.end());
    // The keep-alive checks that the stream is still in step. If a cut field left bytes unread,
    // the loop would take one of them for the next op.
    stream.push_back(wire::USB_IN_KEEP_ALIVE);
    TcpBus* bus = run(stream, ipv4(10, 0, 1, ++last));
    EXPECT_EQ(completed(), !c.connectionEnds) << c.what;
    // When the connection ends there is no promise about the device, so only survivable cases look
    // it up.
    if (c.connectionEnds) continue;
    const DeviceRef d = device(bus, 3);
    ASSERT_TRUE(d) << c.what;
    // The stored lengths are capped at 64 bytes for the owner and 128 for the other texts checked
    // here, so owners of 100 and serials of 200 bytes end up cut.
    EXPECT_LE(d->ownerLength, 64u) << c.what;
    EXPECT_LE(d->productLength, 128u) << c.what;
    EXPECT_LE(d->serialStrLength, 128u) << c.what;
    EXPECT_LE(d->ifCount, 255u) << c.what;
    (void)guessDeviceType(*d.get());
  }
  EXPECT_TRUE(log.contains("Warning!! device->serialStrLength:200 > 128"));
}

// The sample rate of the isochronous OUT endpoint is the one discrete frequency of the streaming
// interface's format type descriptor (class-specific interface 0x24, subtype 2, type I).
TEST_F(DeviceTableRecord, AudioSampleRateAndIsochronousEndpointsAreRecorded) {
  // The first pass reads the rate from the catalogue descriptor. The second writes 44100 into it,
  // which shows that the driver takes the value from the descriptor and does not assume 48000.
  for (const ULONG rate : {0u, 44100u}) {  // 0: as the speaker's descriptor says
    auto speaker = catalogueDevice("audio-uac1-cmedia-speaker");
    std::vector<uint8_t>& c = speaker.configuration;
    ULONG described = 0;
    // The bound keeps byte at + 10, the last byte of the frequency, inside the buffer; a length
    // below 2 ends the walk.
    for (size_t at = 0; at + 11 <= c.size() && c[at] >= 2; at += c[at]) {
      // Only a descriptor with exactly one discrete frequency qualifies (byte 7 equal to 1). Its
      // rate is the 24-bit little-endian number in bytes 8 to 10.
      if (c[at + 1] != 0x24 || c[at + 2] != 2 || c[at + 3] != 1 || c[at + 7] != 1 || c[at] < 11) continue;
      if (rate != 0) {
        // 44100 is 0xAC44, so the bytes become 44 AC 00.
        c[at + 8] = static_cast<uint8_t>(rate);
        c[at + 9] = static_cast<uint8_t>(rate >> 8);
        c[at + 10] = static_cast<uint8_t>(rate >> 16);
      }
      described = c[at + 8] | c[at + 9] << 8 | c[at + 10] << 16;
    }
    // If no descriptor matched, described is still 0 and the test stops here, before it could
    // compare the driver's result with a meaningless value.
    ASSERT_EQ(described, rate != 0 ? rate : 48000u) << "the descriptor was found";

    TcpBus* bus = run(deviceListMessage({speaker}), ipv4(10, 0, 0, rate != 0 ? 2 : 1));
    const DeviceRef d = device(bus, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->isocOutSampleRate, described);
    bool isochronousOut = false;
    // Transfer type 1 is isochronous. An entry whose interfaceNumber is 255 does not count as an
    // endpoint of an interface.
    for (const auto& pair : d->queues)
      isochronousOut |= pair[0].transferType == 1 && pair[0].interfaceNumber != 255;
    EXPECT_TRUE(isochronousOut);
  }
}

}  // namespace
}  // namespace device_table_testing
