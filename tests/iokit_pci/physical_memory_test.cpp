// The simulated physical memory arena: buffers below 4 GB that map without a prepare, descriptors of a
// physical range whose every step can fail, ranges outside the arena refused, and BAR0 of a nub mapped
// through them.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/iokit/io_memory.h"
#include "platform/iokit/io_pci.h"
#include "platform/iokit/physical_memory.h"

namespace {

TEST(PhysicalMemory, BuffersAreZeroedContiguousPagesBelowTheMask) {
  // The page counts below are compared with this starting figure, so pages already in use when the
  // test begins do not affect them.
  const uint64_t before = iokit::arenaPagesInUse();
  IOBufferMemoryDescriptor* buffer =
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0x1913, 8192, 0xFFFFFFFF);
  ASSERT_NE(buffer, nullptr);
  // Two pages for 8192 bytes means 4096 bytes a page, with nothing extra charged for bookkeeping.
  EXPECT_EQ(iokit::arenaPagesInUse(), before + 2);
  const IOPhysicalAddress physical = buffer->getPhysicalAddress();
  EXPECT_NE(physical, 0u);
  EXPECT_EQ(physical % iokit::kPageSize, 0u);
  EXPECT_LT(physical + 8192, 0x100000000ull);
  auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Translation is checked in both directions. The offset of 100 shows that an address inside a
  // page keeps its distance from the start, not just that page starts translate.
  EXPECT_EQ(iokit::physicalToVirtual(physical, 8192), bytes);
  EXPECT_EQ(iokit::virtualToPhysical(bytes + 100), physical + 100);

  IOMemoryMap* map = buffer->map();
  ASSERT_NE(map, nullptr);
  // Mapping a buffer gives back the address it already has, not a second view, and needs no
  // prepare first.
  EXPECT_EQ(map->getVirtualAddress(), reinterpret_cast<IOVirtualAddress>(bytes));
  EXPECT_EQ(map->getPhysicalAddress(), physical);
  map->release();
  // The pages are dirtied before they go back. Without this, the zero check on the next buffer
  // would also pass for an arena that never clears reused pages.
  std::memset(bytes, 0xAB, 8192);
  buffer->release();
  EXPECT_EQ(iokit::arenaPagesInUse(), before);
  // A piece given back comes out zeroed again.
  IOBufferMemoryDescriptor* again =
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 8192, 0xFFFFFFFF);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(again->getBytesNoCopy())[0], 0);
  again->release();
}

TEST(PhysicalMemory, ImpossibleBuffersAreRefused) {
  EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 0, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, iokit::kArenaSize, 0xFFFFFFFF),
      nullptr);  // page 0 is never handed out
  // One page is a size that can be met, so here it is the narrow mask that causes the refusal.
  EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 4096, 0xFFFF), nullptr);
  // The failure lasts until the end of the scope, so it has to come after the other checks;
  // declared earlier, it would make them return null for the wrong reason. Zero means that not
  // even the first allocation succeeds.
  iokit::ScopedAllocationFailure failure(0);
  EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 4096, 0xFFFFFFFF), nullptr);
}

TEST(PhysicalMemory, APhysicalRangeIsPreparedMappedAndReadThroughTheArena) {
  IOBufferMemoryDescriptor* buffer =
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 4096, 0xFFFFFFFF);
  ASSERT_NE(buffer, nullptr);
  iokit::ioWrite32At(buffer->getBytesNoCopy(), 0x20, 0x12345678);
  // The range starts 0x20 into the page, where the value was just written. The read at the start
  // of the map therefore finds 0x12345678 only if the offset survives the mapping instead of being
  // rounded down to the page.
  IOMemoryDescriptor* memory =
      IOMemoryDescriptor::withPhysicalAddress(buffer->getPhysicalAddress() + 0x20, 8, kIODirectionInOut);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->map(), nullptr);  // not prepared
  ASSERT_EQ(memory->prepare(), kIOReturnSuccess);
  IOMemoryMap* map = memory->map();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(iokit::ioRead32(reinterpret_cast<void*>(map->getVirtualAddress())), 0x12345678u);
  map->release();
  // This balances the prepare above. The buffer is released last because the descriptor's range
  // lies in its page.
  memory->complete();
  memory->release();
  buffer->release();
}

TEST(PhysicalMemory, RangesOutsideTheArenaAreRefused) {
  const struct {
    IOPhysicalAddress address;
    // In order: page 0, a start just past the end, and a range whose last 4 bytes stick out; then
    // an empty range and two whose end wraps around 64 bits. 0x1000 + UINT64_MAX wraps to 0xFFF
    // and UINT64_MAX - 2 + 4 wraps to 1, so a plain test of address + length against the arena
    // size would accept both.
    uint64_t length;
  } cases[] = {{0, 4},      {iokit::kArenaSize, 4}, {iokit::kArenaSize - 4, 8},
               {0x1000, 0}, {0x1000, UINT64_MAX},   {UINT64_MAX - 2, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(IOMemoryDescriptor::withPhysicalAddress(c.address, c.length, kIODirectionIn), nullptr)
        << std::hex << c.address << " " << c.length;
    // For an empty range only the descriptor's refusal is checked; the result of the translation
    // is left open.
    if (c.length != 0) {
      EXPECT_EQ(iokit::physicalToVirtual(c.address, c.length), nullptr);
    }
  }
  // A local variable lives on the stack, outside the arena. Zero can stand for "no address"
  // because page 0 is never handed out.
  int outside = 0;
  EXPECT_EQ(iokit::virtualToPhysical(&outside), 0u);
}

TEST(PhysicalMemory, EveryStepOfAMappingCanFail) {
  // The number of allocations allowed before the one failure picks the step that breaks: 0 stops
  // the creation, 1 the prepare, 2 the map.
  for (int succeed = 0; succeed < 3; ++succeed) {
    iokit::ScopedAllocationFailure failure(succeed, 1);
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withPhysicalAddress(0x1000, 16, kIODirectionIn);
    if (succeed == 0) {
      EXPECT_EQ(memory, nullptr);
      continue;
    }
    ASSERT_NE(memory, nullptr);
    const IOReturn prepared = memory->prepare();
    if (succeed == 1) {
      EXPECT_NE(prepared, kIOReturnSuccess);
    } else {
      EXPECT_EQ(prepared, kIOReturnSuccess);
      EXPECT_EQ(memory->map(), nullptr);
    }
    memory->release();
  }
}

// A bridge whose one function has BAR0 at a fixed value.
class OneBarBridge : public IOPCIBridge {
 public:
  // Tests change this between mappings, and each configuration read returns the current value.
  uint32_t bar0 = 0;
  IODeviceMemory* ioDeviceMemory() override { return nullptr; }
  // 0x10 is the offset of BAR0 in PCI configuration space. Every other register reads as zero.
  UInt32 configRead32(IOPCIAddressSpace, UInt8 offset) override { return offset == 0x10 ? bar0 : 0; }
  void configWrite32(IOPCIAddressSpace, UInt8, UInt32) override {}
  UInt16 configRead16(IOPCIAddressSpace, UInt8) override { return 0; }
  void configWrite16(IOPCIAddressSpace, UInt8, UInt16) override {}
  UInt8 configRead8(IOPCIAddressSpace, UInt8) override { return 0; }
  void configWrite8(IOPCIAddressSpace, UInt8, UInt8) override {}
  IOPCIAddressSpace getBridgeSpace() override { return {}; }
};

TEST(PhysicalMemory, ANubMapsTheFourKilobytesItsBar0Names) {
  IOBufferMemoryDescriptor* block =
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 4096, 0xFFFFFFFF);
  ASSERT_NE(block, nullptr);
  auto* bridge = new OneBarBridge;
  auto* nub = new IOPCIDevice;
  nub->setParentBridge(bridge, IOPCIAddressSpace::make(0, 1, 0));
  // The cast loses nothing because the mask kept the block below 4 GB. The address is page
  // aligned, so the low bits, which hold flags in a BAR, are clear.
  bridge->bar0 = static_cast<uint32_t>(block->getPhysicalAddress());
  IOMemoryMap* map = nub->mapDeviceMemoryWithIndex(0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->getVirtualAddress(), reinterpret_cast<IOVirtualAddress>(block->getBytesNoCopy()));
  EXPECT_EQ(map->getLength(), 4096u);
  map->release();
  EXPECT_EQ(nub->mapDeviceMemoryWithIndex(1), nullptr);
  // The values are an unassigned BAR, one with bit 0 set, which marks I/O space instead of memory,
  // and the last page below 4 GB.
  for (const uint32_t bad : {0x00000000u, 0x00001001u, 0xFFFFF000u}) {
    bridge->bar0 = bad;
    EXPECT_EQ(nub->mapDeviceMemoryWithIndex(0), nullptr) << std::hex << bad;
  }
  EXPECT_EQ(nub->registerInterrupt(0, nullptr, [](void*, void*, IOService*, int) {}), kIOReturnNoInterrupt);
  nub->release();
  bridge->release();
  block->release();
}

}  // namespace
