#include "kext/pci_config_space.h"

#include <cstring>
#include <mutex>

#include "kext/debug_log.h"

uint8_t fakePCIBridgeReg[kFakeConfigSpaceSize];
uint8_t fakePCI2USBHostReg[kFakeConfigSpaceSize];

namespace {

// The family's work loop, the EHCI driver's nub and start all reach the tables.
std::mutex& tableLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// The standard header space the family reads; both functions answer nothing beyond it.
constexpr uint32_t kStandardSpace = 256;

void put8(uint8_t* table, uint32_t offset, uint8_t value) {
  table[offset] = value;
}
void put16(uint8_t* table, uint32_t offset, uint16_t value) {
  table[offset] = static_cast<uint8_t>(value);
  table[offset + 1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* table, uint32_t offset, uint32_t value) {
  put16(table, offset, static_cast<uint16_t>(value));
  put16(table, offset + 2, static_cast<uint16_t>(value >> 16));
}
uint32_t get(const uint8_t* table, uint32_t offset, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(table[offset + i]) << (8 * i);
  return value;
}

struct Initial {
  Initial() { resetFakePCIConfigSpaces(); }
};
const Initial initial;

// The table an address space selects and the byte offset into it, or null for no function and for an
// access the tables cannot answer (the caller reads all ones or drops the write).
uint8_t* select(IOPCIAddressSpace space, uint8_t offset, uint32_t width) {
  uint8_t* table = nullptr;
  if (space.bits == 0) {
    table = fakePCIBridgeReg;
  } else if (space.deviceNum() == 1) {
    // Extended registers would alias onto the low 256 bytes; neither function has them.
    if (space.extendedBits() != 0) return nullptr;
    table = fakePCI2USBHostReg;
  } else {
    return nullptr;
  }
  if (offset % width != 0 || offset + width > kStandardSpace) return nullptr;
  return table;
}

}  // namespace

void resetFakePCIConfigSpaces() {
  std::lock_guard lock(tableLock());
  std::memset(fakePCIBridgeReg, 0, sizeof fakePCIBridgeReg);
  std::memset(fakePCI2USBHostReg, 0, sizeof fakePCI2USBHostReg);
  uint8_t* b = fakePCIBridgeReg;
  put16(b, 0x00, kFakeVendorId);
  put16(b, 0x02, kFakeBridgeDeviceId);
  put16(b, 0x04, 0x0000);
  put16(b, 0x06, 0x0010);
  put8(b, 0x08, 0x01);
  put8(b, 0x0E, 0x00);
  put8(b, 0x34, 0x4C);
  put8(b, 0x4C, 0x01);
  put8(b, 0x4D, 0x00);
  put16(b, 0x4E, 0xC801);
  put16(b, 0x50, 0x0100);
  uint8_t* e = fakePCI2USBHostReg;
  put16(e, 0x00, kFakeVendorId);
  put16(e, 0x02, kFakeEhciDeviceId);
  put16(e, 0x04, 0x0002);
  put16(e, 0x06, 0x0010);
  put8(e, 0x08, 0x01);
  put8(e, 0x09, 0x20);
  put8(e, 0x0A, 0x03);
  put8(e, 0x0B, 0x0C);
  put8(e, 0x0E, 0x00);
  put8(e, 0x34, kFakeEhciMsiCapability);
  put8(e, 0x3C, 0x0A);
  put8(e, 0x3D, 0x02);
  put8(e, 0x40, 0x05);
  put8(e, 0x41, 0x4C);
  put16(e, 0x42, 0x0000);
  put8(e, 0x4C, 0x01);
  put8(e, 0x4D, 0x00);
  put16(e, 0x4E, 0xC801);
  put16(e, 0x50, 0x0100);
}

uint32_t fakeConfigRead32(IOPCIAddressSpace space, uint8_t offset) {
  std::lock_guard lock(tableLock());
  uint8_t* table = select(space, offset, 4);
  if (table == nullptr) return 0xFFFFFFFF;
  const uint32_t value = get(table, offset, 4);
  // The family sizes BAR0 by writing all ones: it decodes 4 KB of 32-bit memory.
  if (table == fakePCI2USBHostReg && offset == kIOPCIConfigBaseAddress0 && value == 0xFFFFFFFF) {
    put32(table, offset, 0xFFFFF000);
    return 0xFFFFF000;
  }
  return value;
}

uint16_t fakeConfigRead16(IOPCIAddressSpace space, uint8_t offset) {
  std::lock_guard lock(tableLock());
  const uint8_t* table = select(space, offset, 2);
  return table == nullptr ? 0xFFFF : static_cast<uint16_t>(get(table, offset, 2));
}

uint8_t fakeConfigRead8(IOPCIAddressSpace space, uint8_t offset) {
  std::lock_guard lock(tableLock());
  const uint8_t* table = select(space, offset, 1);
  return table == nullptr ? 0xFF : table[offset];
}

void fakeConfigWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t value) {
  std::lock_guard lock(tableLock());
  uint8_t* table = select(space, offset, 4);
  if (table == nullptr) {
    printd("write32 ??\n");
    return;
  }
  if (offset == kIOPCIConfigExpansionROMBase) {
    printd("tethra_bridge %s @ExpansionRomAddr data:%08X\n", "configWrite32", value);
    return;
  }
  const bool otherBar = offset >= kIOPCIConfigBaseAddress1 && offset <= kIOPCIConfigBaseAddress5;
  const bool bridgeBar0 = offset == kIOPCIConfigBaseAddress0 && table == fakePCIBridgeReg;
  if (otherBar || bridgeBar0) {
    printd("tethra_bridge %s @kIOPCIConfigBaseAddress offset:0x%X data:%08X\n", "configWrite32", offset,
           value);
    return;
  }
  if (offset == kFakePowerControlStatus) {
    // Data select and data scale are read-only zero.
    value &= ~0x7E00u;
    printd("    write Power reg: data change to:%08X\n", value);
  }
  put32(table, offset, value);
}

void fakeConfigWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t value) {
  std::lock_guard lock(tableLock());
  uint8_t* table = select(space, offset, 2);
  if (table != nullptr) put16(table, offset, value);
}

void fakeConfigWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t value) {
  std::lock_guard lock(tableLock());
  uint8_t* table = select(space, offset, 1);
  if (table != nullptr) put8(table, offset, value);
}
