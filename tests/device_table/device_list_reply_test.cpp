// The device-list reply: its layout per profile, and the buffer sizes where entries stop fitting.
#include <algorithm>
#include <cstring>
#include <string>

#include "driver/brand_profile.h"
#include "driver/device_table.h"
#include "driver/wire_protocol.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "tests/device_table/device_table_support.h"

namespace device_table_testing {
namespace {

using DeviceListReply = ScriptedBusTest;

struct Reply {
  std::vector<uint8_t> bytes;
  ULONG reported = 0;
};

Reply request(TcpBus* bus, ULONG size) {
  Reply reply;
  reply.bytes.assign(size, 0xEE);
  EXPECT_EQ(bus->_handleGetDeviceListRequest(reply.bytes.data(), size, &reply.reported), STATUS_SUCCESS);
  return reply;
}

TEST_F(DeviceListReply, EntriesInSlotOrderWithTheirFields) {
  auto flash = catalogueDevice("msc-flash-kingston-dt20", 2);
  flash.owner = "OTHERHOST";
  TcpBus* bus = run(deviceListMessage({flash, catalogueDevice("printer-epson-l100", 1)}));
  const Reply reply = request(bus, 4096);
  const ULONG total = wire::loadLe32(reply.bytes.data());
  ASSERT_EQ(reply.reported, total);
  EXPECT_EQ(wire::loadLe32(reply.bytes.data() + 4), 2u);
  const uint8_t* e = reply.bytes.data() + 8;
  EXPECT_EQ(e[0], 1) << "slot order";
  const ULONG classLength = wire::loadLe32(e + 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 27), classLength), "Printer");
  // Walk to the second entry through the lengths.
  const ULONG firstSize = 27 + classLength + wire::loadLe32(e + 11) + wire::loadLe32(e + 15) +
                          wire::loadLe32(e + 19) + wire::loadLe32(e + 23);
  const uint8_t* interfaces = e + firstSize;
  ASSERT_GE(interfaces[0], 1);
  EXPECT_EQ(wire::loadLe32(interfaces + 1), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(interfaces + 9), 7), "Printer");
  const uint8_t* second = interfaces + 1 + interfaces[0] * (8 + 7);
  EXPECT_EQ(second[0], 2);
  EXPECT_EQ(wire::loadLe32(second + 11), 9u) << "owner length";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 27 + 12), 9), "OTHERHOST");
}

TEST_F(DeviceListReply, BufferSizesThatMatter) {
  TcpBus* bus = run(deviceListMessage(
      {catalogueDevice("hid-keyboard-trust", 1), catalogueDevice("printer-epson-l100", 2)}));
  const ULONG total = wire::loadLe32(request(bus, 4096).bytes.data());
  const Reply full = request(bus, total);
  EXPECT_EQ(full.reported, total) << "exact fit";

  const Reply eight = request(bus, 8);
  EXPECT_EQ(eight.reported, 4u);
  EXPECT_EQ(wire::loadLe32(eight.bytes.data()), total);

  const Reply short1 = request(bus, total - 1);
  EXPECT_EQ(short1.reported, 4u);
  EXPECT_EQ(wire::loadLe32(short1.bytes.data()), total);
  // The first entry still fits and is written; the second is not, and nothing past the buffer moved.
  EXPECT_EQ(short1.bytes[8], 1);
  EXPECT_EQ(short1.bytes[total - 2], 0xEE);

  const Reply tiny = request(bus, 2);
  EXPECT_EQ(tiny.reported, 0u);
  EXPECT_EQ(tiny.bytes[0], 0xEE);
}

TEST_F(DeviceListReply, EmptyTableIsEightBytes) {
  TcpBus* bus = run(Bytes{wire::USB_IN_DEVICE_LIST, 0});
  const Reply reply = request(bus, 8);
  EXPECT_EQ(reply.reported, 8u);
  EXPECT_EQ(wire::loadLe32(reply.bytes.data()), 8u);
  EXPECT_EQ(wire::loadLe32(reply.bytes.data() + 4), 0u);
}

// Profiles 16, 20 and 37 put words of their own among the entry's length words (and profile 16 the master
// identifier among its texts); everything else stays as the plain entry has it.
TEST_F(DeviceListReply, ProfileWords) {
  auto keyboard = catalogueDevice("hid-keyboard-trust", 1);
  keyboard.owner = "OTHERHOST";
  keyboard.manufacturer = "Trust";  // the catalogue's keyboard names none
  keyboard.portnum = 9;
  Bytes stream = deviceListMessage({keyboard});
  const std::string master = "MASTER-ID";
  const Bytes masterMessage = tethra::serverbox::encode::currentDeviceMaster(1, master);
  stream.insert(stream.end(), masterMessage.begin(), masterMessage.end());
  TcpBus* bus = run(stream);

  const DeviceRef d = device(bus, 1);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->masterIDLength, master.size());
  const ULONG classLength = static_cast<ULONG>(std::strlen(guessDeviceType(*d.get())));
  const std::vector<ULONG> lengths = {classLength, d->ownerLength, d->manufacturerLength, d->productLength,
                                      d->serialStrLength};
  for (ULONG length : lengths) ASSERT_NE(length, 0u) << "every length word tells";

  const Reply plain = request(bus, 4096);
  constexpr size_t kWords = 7;
  const size_t plainTexts = kWords + 4 * lengths.size();
  ASSERT_EQ(wire::loadLe32(plain.bytes.data() + 4), 1u);
  const uint8_t* plainEntry = plain.bytes.data() + 8;
  for (size_t i = 0; i < lengths.size(); ++i)
    EXPECT_EQ(wire::loadLe32(plainEntry + kWords + 4 * i), lengths[i]) << "plain word " << i;
  const ULONG plainTotal = wire::loadLe32(plain.bytes.data());
  const std::vector<uint8_t> texts(plainEntry + plainTexts, plain.bytes.data() + plainTotal);

  struct Case {
    ULONG profile;
    std::vector<ULONG> words;  // every uint32 word of the entry, in order
    size_t textsInsertAt;      // where profile 16's master identifier goes among the texts
    std::string inserted;
  };
  const Case cases[] = {
      {16,
       {lengths[0], lengths[1], static_cast<ULONG>(master.size()), lengths[2], lengths[3], lengths[4]},
       classLength + d->ownerLength,
       master},
      {20, {9, lengths[0], lengths[1], lengths[2], lengths[3], lengths[4]}, 0, ""},
      {37, {0, lengths[0], lengths[1], lengths[2], lengths[3], lengths[4]}, 0, ""},
  };
  for (const Case& c : cases) {
    gBrandProfile.Vendor_ID = c.profile;
    const Reply reply = request(bus, 4096);
    const ULONG total = wire::loadLe32(reply.bytes.data());
    EXPECT_EQ(total, plainTotal + 4 + c.inserted.size()) << c.profile;
    EXPECT_EQ(reply.reported, total) << c.profile;
    EXPECT_EQ(wire::loadLe32(reply.bytes.data() + 4), 1u) << c.profile;
    const uint8_t* e = reply.bytes.data() + 8;
    EXPECT_TRUE(std::equal(e, e + kWords, plainEntry)) << c.profile << ": devNO, ids and lock fields";
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(wire::loadLe32(e + kWords + 4 * i), c.words[i]) << c.profile << " word " << i;
    std::vector<uint8_t> expectedTexts = texts;
    expectedTexts.insert(expectedTexts.begin() + static_cast<std::ptrdiff_t>(c.textsInsertAt),
                         c.inserted.begin(), c.inserted.end());
    const uint8_t* replyTexts = e + kWords + 4 * c.words.size();
    EXPECT_EQ(std::vector<uint8_t>(replyTexts, reply.bytes.data() + total), expectedTexts) << c.profile;
  }
  gBrandProfile.Vendor_ID = 0;
}

}  // namespace
}  // namespace device_table_testing
