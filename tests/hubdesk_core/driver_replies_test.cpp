// The readers of the driver's bus-list and device-list replies, on replies the real driver cannot be
// made to send: cut short, lying counts, over-long texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hubdesk/core/driver_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds driver replies byte by byte and hands them straight to parseBusList and parseDeviceList.
// A reply opens with two 32-bit words, low byte first: the total size and the entry count. header
// writes them, busEntry or deviceEntry appends the entries, and finish must come last because it
// takes the total from the bytes present. Counts and lengths can be made to lie while the rest
// stays valid, and a broken reply must then give no result at all, not a partial one.
void le32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes header(uint32_t count) {
  Bytes out;
  le32(out, 0);  // the total, filled in by finish()
  le32(out, count);
  return out;
}

// Works on its own copy, so the caller's bytes keep their zero total and can be finished again, as
// one is below.
Bytes finish(Bytes reply) {
  const auto total = static_cast<uint32_t>(reply.size());
  for (int i = 0; i < 4; ++i) reply[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  return reply;
}

// Writes 22 fixed bytes before the name: address, location, six MAC bytes, announce value and name
// length. The length is passed separately so that it can run past the name.
void busEntry(Bytes& out, uint32_t ip, const std::string& name, uint32_t nameLength) {
  le32(out, ip);
  le32(out, 1);
  for (uint8_t b : {0x00, 0x1C, 0x42, 0xAB, 0xCD, 0xEF}) out.push_back(b);
  le32(out, 7);
  le32(out, nameLength);
  out.insert(out.end(), name.begin(), name.end());
}

TEST(BusListReply, ReadsEveryEntryOrNoneAndNeverPastTheReply) {
  const uint32_t ip = ipValue("10.0.0.5");
  struct Case {
    const char* what;
    Bytes reply;
    int expected;
  };
  // The length of 4 covers "Box" and the null pushed after it, yet the name read back must be the
  // three letters alone.
  Bytes one = header(1);
  busEntry(one, ip, "Box", 4);
  one.push_back(0);  // the name's terminator, counted in its length
  Bytes moreCountedThanSent = header(3);
  busEntry(moreCountedThanSent, ip, "Box", 3);
  Bytes nameRunsPast = header(1);
  busEntry(nameRunsPast, ip, "Box", 200);
  // 0xFF is -1 as a signed byte, which could pass for an empty list; the reply has to be refused
  // instead.
  Bytes countByteNegative = header(0xFF);
  // The row with only the total claims 8 bytes and sends 4. A count of 0 is valid and gives 0,
  // which keeps "no servers" apart from the -1 of a broken list.
  const std::vector<Case> cases = {
      {"one entry", finish(one), 1},
      {"a count above the entries sent", finish(moreCountedThanSent), -1},
      {"a name length past the reply", finish(nameRunsPast), -1},
      {"a count with no entries behind it", finish(countByteNegative), -1},
      {"only the total", Bytes{8, 0, 0, 0}, -1},
      {"no servers", finish(header(0)), 0},
  };
  for (const auto& c : cases) {
    BusListTexts servers;
    EXPECT_EQ(parseBusList(c.reply, servers), c.expected) << c.what;
    // A broken list hands out nothing, so no caller rebuilds its model from part of it.
    EXPECT_EQ(servers.ips.size(), static_cast<size_t>(std::max(c.expected, 0))) << c.what;
  }
  BusListTexts servers;
  ASSERT_EQ(parseBusList(finish(one), servers), 1);
  EXPECT_EQ(servers.ips[0], "10.0.0.5");
  EXPECT_EQ(servers.names[0], "Box");
  EXPECT_EQ(servers.locations[0], "1");
  EXPECT_EQ(servers.macs[0], "00:1C:42:AB:CD:EF");
  EXPECT_EQ(servers.announces[0], "7");
}

// The defaults describe a complete, unowned printer, so a test sets only the fields it is about.
struct EntryTexts {
  std::string className = "printer", owner, manufacturer = "EPSON", product = "L100", serial = "X1";
};

// Writes 7 fixed bytes (number, vid, pid, lock type, lock counter), five 4-byte text lengths, the
// five texts in the same order and then the interfaces. The default block holds one interface:
// lengths 4 and 2, followed by four bytes and two bytes.
void deviceEntry(Bytes& out, uint8_t devNO, uint16_t vid, uint16_t pid, const EntryTexts& t,
                 const Bytes& interfaces = {1, 4, 0, 0, 0, 2, 0, 0, 0, 'P', 'R', 'N', 'T', 0xAA, 0xBB}) {
  out.push_back(devNO);
  out.push_back(static_cast<uint8_t>(vid));
  out.push_back(static_cast<uint8_t>(vid >> 8));
  out.push_back(static_cast<uint8_t>(pid));
  out.push_back(static_cast<uint8_t>(pid >> 8));
  out.push_back(2);
  out.push_back(1);
  for (const std::string* text : {&t.className, &t.owner, &t.manufacturer, &t.product, &t.serial}) {
    le32(out, static_cast<uint32_t>(text->size()));
  }
  for (const std::string* text : {&t.className, &t.owner, &t.manufacturer, &t.product, &t.serial}) {
    out.insert(out.end(), text->begin(), text->end());
  }
  out.insert(out.end(), interfaces.begin(), interfaces.end());
}

TEST(DeviceListReply, BuildsDevicesFromEntries) {
  Bytes reply = header(3);
  deviceEntry(reply, 4, 0x04B8, 0x0005, {});
  EntryTexts stick;
  stick.className = "unknown";
  stick.manufacturer = "   ";
  stick.product = "Stick";
  deviceEntry(reply, 7, 0x0951, 0x1666, stick);
  EntryTexts held;
  held.className = "hid";
  held.owner = "HOST-7";
  held.product = std::string(100, 'p');
  // This entry has no interfaces. It is found at the right place only if the two interface blocks
  // before it were stepped over exactly.
  deviceEntry(reply, 9, 0x1234, 0xABCD, held, {0});
  auto devices = parseDeviceList(finish(reply));
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->size(), 3u);
  const CDevice& printer = *(*devices)[0];
  EXPECT_EQ(printer.deviceNo, "4");
  // Ids become four upper-case hex digits with leading zeros kept, so 0x0005 reads "0005".
  EXPECT_EQ(printer.vid, "04B8");
  EXPECT_EQ(printer.pid, "0005");
  EXPECT_EQ(printer.className, "PRINTER");
  EXPECT_EQ(printer.key1, "PRINTER-EPSON-L100");
  EXPECT_EQ(printer.key2, "04B8-0005-X1");
  EXPECT_EQ(printer.deviceLockType, 2);
  EXPECT_EQ(printer.deviceLockCounter, 1);
  const CDevice& unknown = *(*devices)[1];
  EXPECT_EQ(unknown.className, "UNKNOWN");
  EXPECT_EQ(unknown.manufacturer, " ");
  // An unknown class is left out of key1, and the three blanks of the manufacturer have shrunk to
  // one.
  EXPECT_EQ(unknown.key1, " -Stick");
  const CDevice& owned = *(*devices)[2];
  EXPECT_EQ(owned.owner, "HOST-7");
  EXPECT_EQ(owned.product, std::string(63, 'p'));  // cut to its field
}

TEST(DeviceListReply, AnEmptyListIsAListAndABrokenOneIsNone) {
  auto empty = parseDeviceList(finish(header(0)));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());

  Bytes whole = header(1);
  deviceEntry(whole, 1, 1, 2, {});
  struct Case {
    const char* what;
    Bytes reply;
  };
  Bytes textPast = header(1);
  deviceEntry(textPast, 1, 1, 2, {});
  // Eight header bytes and seven fixed bytes precede the first text length. Its low byte changes
  // from 7 to 240, while the whole reply is only 68 bytes long.
  textPast[8 + 7] = 0xF0;  // the class name's length runs past the reply
  Bytes interfacePast = header(1);
  // The interface's first length claims 65535 bytes with nothing behind it.
  deviceEntry(interfacePast, 1, 1, 2, {}, {1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
  Bytes countedMore = whole;
  // Byte 4 is the low byte of the count: two entries are claimed and one is present.
  countedMore[4] = 2;
  const std::vector<Case> cases = {
      {"cut inside the entry", Bytes(whole.begin(), whole.end() - 5)},
      {"a text length past the reply", finish(textPast)},
      {"an interface past the reply", finish(interfacePast)},
      {"a count above the entries sent", finish(countedMore)},
      {"shorter than the header", Bytes{4, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDeviceList(c.reply), nullptr) << c.what;
}

}  // namespace
