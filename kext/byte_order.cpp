/*
 * Converts integers between host order and little-endian and stores little-endian fields in byte
 * buffers. The hostToLE and LEToHost functions consult a host-order result that is probed on first
 * use and cached, while putLE32 and getLE32 work by shifts and need no probe.
 */
#include "kext/byte_order.h"

#include <atomic>
#include <cstring>

int byteOrder = 0;

namespace {

std::atomic<int> tested{0};

bool littleEndian() {
  if (tested.load(std::memory_order_acquire) == 0) testByteOrder();
  return tested.load(std::memory_order_acquire) == 1234;
}

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }

}  // namespace

void testByteOrder() {
  const uint32_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  const int order = first == 1 ? 1234 : 4321;
  int expected = 0;
  // Threads may probe at once; the exchange lets one of them store the result and write byteOrder.
  if (tested.compare_exchange_strong(expected, order)) byteOrder = order;
}

uint32_t hostToLE32(uint32_t value) { return littleEndian() ? value : swap32(value); }
int32_t hostToLE32(int32_t value) { return static_cast<int32_t>(hostToLE32(static_cast<uint32_t>(value))); }
uint16_t hostToLE16(uint16_t value) { return littleEndian() ? value : swap16(value); }
int16_t hostToLE16(int16_t value) { return static_cast<int16_t>(hostToLE16(static_cast<uint16_t>(value))); }
// A byte swap undoes itself, so one function serves both directions.
uint32_t LEToHost32(uint32_t value) { return hostToLE32(value); }
int32_t LEToHost32(int32_t value) { return hostToLE32(value); }
uint16_t LEToHost16(uint16_t value) { return hostToLE16(value); }
int16_t LEToHost16(int16_t value) { return hostToLE16(value); }

void putLE32(uint8_t* at, uint32_t value) {
  // 0x11223344 is stored as 44 33 22 11 on either kind of host.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLE32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
