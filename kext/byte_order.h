#pragma once
// The byte-order helpers every little-endian wire and record field goes through.
#include <cstdint>

extern int byteOrder;  // 0 until tested, then 1234 (little-endian host) or 4321

void testByteOrder();
uint32_t hostToLE32(uint32_t value);
int32_t hostToLE32(int32_t value);
uint16_t hostToLE16(uint16_t value);
int16_t hostToLE16(int16_t value);
uint32_t LEToHost32(uint32_t value);
int32_t LEToHost32(int32_t value);
uint16_t LEToHost16(uint16_t value);
int16_t LEToHost16(int16_t value);

// Little-endian fields by offset.
void putLE32(uint8_t* at, uint32_t value);
uint32_t getLE32(const uint8_t* at);
