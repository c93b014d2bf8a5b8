// The two emulated configuration spaces as tables: every preset register at 8, 16 and 32 bits, BAR0
// sizing, the dropped and masked writes, and what no function answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kext/pci_config_space.h"

namespace {

// Bus 0, device 0, function 0. The bridge answers only this word among those tried here: a
// function, bus or low register bit set beside device 0 reads as absent.
const IOPCIAddressSpace kBridge{0};
const IOPCIAddressSpace kEhci = IOPCIAddressSpace::make(0, 1, 0);

class ConfigSpace : public ::testing::Test {
 protected:
  // The tables live outside the fixture and keep what is written to them, so each test starts from
  // the presets and leaves them behind for the next.
  void SetUp() override { resetFakePCIConfigSpaces(); }
  void TearDown() override { resetFakePCIConfigSpaces(); }
};

// One little-endian register field. Entries with value 0 change nothing in the expected bytes;
// they only list the field.
struct Preset {
  uint8_t offset;
  uint8_t width;  // bits
  uint32_t value;
};

// Every preset field of each table; any byte not named here reads 0.
const std::vector<Preset> kBridgePresets = {
    {0x00, 16, 0xF1C5}, {0x02, 16, 0x0003}, {0x04, 16, 0x0000}, {0x06, 16, 0x0010},
    {0x08, 8, 0x01},    {0x0E, 8, 0x00},    {0x34, 8, 0x4C},    {0x4C, 8, 0x01},
    {0x4D, 8, 0x00},    {0x4E, 16, 0xC801}, {0x50, 16, 0x0100},
};
const std::vector<Preset> kEhciPresets = {
    {0x00, 16, 0xF1C5}, {0x02, 16, 0x0004}, {0x04, 16, 0x0002}, {0x06, 16, 0x0010}, {0x08, 8, 0x01},
    {0x09, 8, 0x20},    {0x0A, 8, 0x03},    {0x0B, 8, 0x0C},    {0x0E, 8, 0x00},    {0x34, 8, 0x40},
    {0x3C, 8, 0x0A},    {0x3D, 8, 0x02},    {0x40, 8, 0x05},    {0x41, 8, 0x4C},    {0x42, 16, 0x0000},
    {0x4C, 8, 0x01},    {0x4D, 8, 0x00},    {0x4E, 16, 0xC801}, {0x50, 16, 0x0100},
};

// Lays the fields over 256 zero bytes, low byte first: 0xF1C5 at 0x00 becomes C5 at 0x00 and F1 at
// 0x01.
std::vector<uint8_t> expectedBytes(const std::vector<Preset>& presets) {
  std::vector<uint8_t> bytes(256, 0);
  for (const Preset& preset : presets) {
    for (int i = 0; i < preset.width / 8; ++i)
      bytes[preset.offset + i] = static_cast<uint8_t>(preset.value >> (8 * i));
  }
  return bytes;
}

// Compares the whole space, so it also shows that earlier writes left no trace at any offset.
void expectTable(IOPCIAddressSpace space, const std::vector<Preset>& presets) {
  const std::vector<uint8_t> bytes = expectedBytes(presets);
  // The counter is wider than the 8-bit offset, which would wrap from 255 to 0 and never end the
  // loop.
  for (uint32_t offset = 0; offset < 256; ++offset) {
    const auto o = static_cast<uint8_t>(offset);
    EXPECT_EQ(fakeConfigRead8(space, o), bytes[offset]) << "8-bit read at 0x" << std::hex << offset;
    if (offset % 2 == 0) {
      EXPECT_EQ(fakeConfigRead16(space, o), bytes[offset] | (bytes[offset + 1] << 8))
          << "16-bit read at 0x" << std::hex << offset;
    }
    if (offset % 4 == 0) {
      // The top byte is cast before its shift because a byte of 0x80 or more would not fit a
      // signed int: the bytes 01 00 01 C8 at 0x4C make 0xC8010001.
      const uint32_t word = bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
                            (static_cast<uint32_t>(bytes[offset + 3]) << 24);
      EXPECT_EQ(fakeConfigRead32(space, o), word) << "32-bit read at 0x" << std::hex << offset;
    }
  }
}

TEST_F(ConfigSpace, BothTablesReadTheirPresetsAtEveryWidth) {
  expectTable(kBridge, kBridgePresets);
  expectTable(kEhci, kEhciPresets);
}

TEST_F(ConfigSpace, DeviceOneSelectsTheEhciTableOnAnyBusAndFunction) {
  for (const IOPCIAddressSpace space : {IOPCIAddressSpace::make(0, 1, 0), IOPCIAddressSpace::make(3, 1, 5),
                                        IOPCIAddressSpace::make(255, 1, 7, 0x10)}) {
    // Presets 0xF1C5 at 0x00 and 0x0004 at 0x02 read as one word; the bridge would give
    // 0x0003F1C5.
    EXPECT_EQ(fakeConfigRead32(space, 0x00), 0x0004F1C5u) << std::hex << space.bits;
  }
}

TEST_F(ConfigSpace, AddressSpacesWithoutAFunctionReadAllOnesAndKeepNothing) {
  for (const IOPCIAddressSpace space :
       {IOPCIAddressSpace::make(0, 2, 0), IOPCIAddressSpace::make(0, 0, 1), IOPCIAddressSpace::make(1, 0, 0),
        IOPCIAddressSpace::make(0, 31, 0), IOPCIAddressSpace{0x00000004}}) {
    EXPECT_EQ(fakeConfigRead32(space, 0x00), 0xFFFFFFFFu) << std::hex << space.bits;
    EXPECT_EQ(fakeConfigRead16(space, 0x00), 0xFFFF);
    EXPECT_EQ(fakeConfigRead8(space, 0x00), 0xFF);
    // Offset 0x04 is a preset field in both tables, so a write that landed in either one would
    // show in the comparisons below.
    fakeConfigWrite32(space, 0x04, 0x12345678);
    fakeConfigWrite16(space, 0x04, 0x1234);
    fakeConfigWrite8(space, 0x04, 0x12);
  }
  expectTable(kBridge, kBridgePresets);
  expectTable(kEhci, kEhciPresets);
}

TEST_F(ConfigSpace, MisalignedAndExtendedAccessesAreRefused) {
  EXPECT_EQ(fakeConfigRead32(kEhci, 0x02), 0xFFFFFFFFu);
  // 0xFE is not a multiple of four, and four bytes from there would run past the end of the
  // 256-byte space.
  EXPECT_EQ(fakeConfigRead32(kEhci, 0xFE), 0xFFFFFFFFu);
  EXPECT_EQ(fakeConfigRead16(kEhci, 0x01), 0xFFFF);
  EXPECT_EQ(fakeConfigRead16(kEhci, 0xFF), 0xFFFF);
  // Bit 24 lies in the extended register number, so even the aligned offset 0x00 gets all ones.
  EXPECT_EQ(fakeConfigRead32(IOPCIAddressSpace{kEhci.bits | (1u << 24)}, 0x00), 0xFFFFFFFFu);
  fakeConfigWrite32(kEhci, 0x06, 0xAAAAAAAA);
  fakeConfigWrite16(kEhci, 0x03, 0xAAAA);
  fakeConfigWrite32(IOPCIAddressSpace{kEhci.bits | (1u << 24)}, 0x00, 0);
  expectTable(kEhci, kEhciPresets);
}

TEST_F(ConfigSpace, Bar0OfTheEhciFunctionDecodesFourKilobytes) {
  // Writing all ones asks for the size: the low 12 bits read back as 0, and the complement of
  // 0xFFFFF000 plus one is 0x1000, or 4096 bytes.
  fakeConfigWrite32(kEhci, 0x10, 0xFFFFFFFF);
  EXPECT_EQ(fakeConfigRead32(kEhci, 0x10), 0xFFFFF000u);
  // The size answer is not used up by the first read; it stays until an address is written.
  EXPECT_EQ(fakeConfigRead32(kEhci, 0x10), 0xFFFFF000u);
  fakeConfigWrite32(kEhci, 0x10, 0x00123000);
  EXPECT_EQ(fakeConfigRead32(kEhci, 0x10), 0x00123000u);
  // Sizing is a 32-bit rule only.
  fakeConfigWrite16(kEhci, 0x10, 0xFFFF);
  // Both halves now hold ones, yet the low half reads back unmasked, unlike after the single
  // 32-bit write.
  fakeConfigWrite16(kEhci, 0x12, 0xFFFF);
  EXPECT_EQ(fakeConfigRead16(kEhci, 0x10), 0xFFFF);
}

TEST_F(ConfigSpace, WritesToUnimplementedBarsAndRomsAreDropped) {
  struct Case {
    IOPCIAddressSpace space;
    uint8_t offset;
  };
  // The EHCI function's 0x10 is left out because that BAR is implemented; the bridge has none, so
  // its 0x10 is dropped too.
  const Case cases[] = {{kBridge, 0x10}, {kBridge, 0x14}, {kBridge, 0x24}, {kBridge, 0x30}, {kEhci, 0x14},
                        {kEhci, 0x18},   {kEhci, 0x1C},   {kEhci, 0x20},   {kEhci, 0x24},   {kEhci, 0x30}};
  for (const Case& c : cases) {
    fakeConfigWrite32(c.space, c.offset, 0xFFFFFFFF);
    EXPECT_EQ(fakeConfigRead32(c.space, c.offset), 0u) << std::hex << c.space.bits << " @" << int{c.offset};
  }
  expectTable(kBridge, kBridgePresets);
}

TEST_F(ConfigSpace, PowerControlWritesKeepDataSelectAndScaleZero) {
  for (const IOPCIAddressSpace space : {kBridge, kEhci}) {
    // Bits 9 to 14 are cleared on a 32-bit write: 0xFF03 without 0x7E00 leaves 0x8103. The 16-bit
    // write then stores exactly those masked bits.
    fakeConfigWrite32(space, 0x50, 0x0000FF03);
    EXPECT_EQ(fakeConfigRead32(space, 0x50), 0x00008103u);
    // Narrow writes are stored as they come.
    fakeConfigWrite16(space, 0x50, 0x7E00);
    EXPECT_EQ(fakeConfigRead16(space, 0x50), 0x7E00);
  }
}

TEST_F(ConfigSpace, OtherWritesAreStoredLittleEndian) {
  fakeConfigWrite32(kEhci, 0x44, 0xFEE00040);
  fakeConfigWrite16(kEhci, 0x48, 0x0041);
  fakeConfigWrite8(kEhci, 0x42, 0x01);
  // The word is stored as 40 00 E0 FE from 0x44, so the 16-bit read at 0x46 finds E0 FE, which is
  // 0xFEE0.
  EXPECT_EQ(fakeConfigRead8(kEhci, 0x44), 0x40);
  EXPECT_EQ(fakeConfigRead16(kEhci, 0x46), 0xFEE0);
  // The narrow writes leave their neighbours alone: 0x4A, 0x4B and 0x43 still read 0 in the wider
  // reads.
  EXPECT_EQ(fakeConfigRead32(kEhci, 0x48), 0x00000041u);
  EXPECT_EQ(fakeConfigRead16(kEhci, 0x42), 0x0001);
}

}  // namespace
