#pragma once
// The two emulated PCI functions' configuration spaces: the bridge (address space 0) and the EHCI host
// controller (device 1 of any bus). There is no hardware: the PCI family's accesses land in these tables.
// Accesses to any other address space read all ones and write nothing; so do accesses the tables cannot
// answer (misaligned, past the standard 256-byte space, or to extended registers).
#include <cstdint>

#include "platform/iokit/io_pci.h"

constexpr uint32_t kFakeConfigSpaceSize = 4096;
constexpr uint16_t kFakeVendorId = 0xF1C5;
constexpr uint16_t kFakeBridgeDeviceId = 0x0003;
constexpr uint16_t kFakeEhciDeviceId = 0x0004;
constexpr uint8_t kFakeEhciMsiCapability = 0x40;
constexpr uint8_t kFakePowerControlStatus = 0x50;
constexpr uint32_t kFakeBridgeSpace = 0x00031100;  // bus 3, device 2, function 1

extern uint8_t fakePCIBridgeReg[kFakeConfigSpaceSize];
extern uint8_t fakePCI2USBHostReg[kFakeConfigSpaceSize];

// Puts both tables back to their initial contents (BAR0 of the EHCI function 0 until start writes it).
void resetFakePCIConfigSpaces();

uint32_t fakeConfigRead32(IOPCIAddressSpace space, uint8_t offset);
uint16_t fakeConfigRead16(IOPCIAddressSpace space, uint8_t offset);
uint8_t fakeConfigRead8(IOPCIAddressSpace space, uint8_t offset);
void fakeConfigWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t value);
void fakeConfigWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t value);
void fakeConfigWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t value);
