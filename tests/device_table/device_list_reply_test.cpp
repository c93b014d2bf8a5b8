// The device-list reply: its layout per profile, and the buffer sizes where entries stop fitting.
#include <cstring>

#include "driver/brand_profile.h"
#include "driver/device_table.h"
#include "driver/wire_protocol.h"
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

TEST_F(DeviceListReply, ProfileWords) {
  struct Case {
    ULONG profile;
    ULONG extra;
  };
  TcpBus* bus = run(deviceListMessage({catalogueDevice("hid-keyboard-trust", 1)}));
  const ULONG plain = wire::loadLe32(request(bus, 4096).bytes.data());
  for (const Case c : {Case{20, 4}, Case{37, 4}, Case{16, 4}}) {
    gBrandProfile.Vendor_ID = c.profile;
    const Reply reply = request(bus, 4096);
    EXPECT_EQ(wire::loadLe32(reply.bytes.data()), plain + c.extra) << c.profile;
    if (c.profile == 20) {
      EXPECT_EQ(wire::loadLe32(reply.bytes.data() + 8 + 7), 1u) << "portnum";
    }
  }
  gBrandProfile.Vendor_ID = 0;
}

}  // namespace
}  // namespace device_table_testing
