#pragma once
// `localID`: the host identifier this driver sends to every server in the handshake. "DefaultUser"
// with its terminating zero (12 bytes) until a control request sets another; a change takes effect at
// the next handshake of each bus. Reads and writes are whole under one spin lock, so a handshake never
// sends half of an old and half of a new identifier.
#include "platform/kernel/nt_types.h"

inline constexpr ULONG kLocalIDCapacity = 64;

struct LocalID {
  UCHAR bytes[kLocalIDCapacity];  // zero beyond length
  ULONG length;                   // `localIDLength`, at most kLocalIDCapacity
};

// A copy of the current identifier.
LocalID readLocalID();
// Sets the identifier to the first min(length, 64) bytes of text, zero-filled to 64 bytes.
void setLocalID(const UCHAR* text, ULONG length);
