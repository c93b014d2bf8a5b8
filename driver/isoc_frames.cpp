#include "driver/isoc_frames.h"

namespace {

constexpr ULONG kWrapStartFloor = 0xFFFFD8EF;  // the last 10,000 frames before the counter wraps
constexpr ULONG kWrappedCounterCeiling = 200;
constexpr ULONG kUnwrappedEndFloor = 100001;

}  // namespace

bool isocRequestDue(ULONG startFrame, ULONG packetCount, ULONG frame) {
  const ULONG end = startFrame + packetCount;  // modulo 2^32
  if (startFrame < frame && frame >= end) return true;
  return startFrame >= kWrapStartFloor && frame <= kWrappedCounterCeiling &&
         (end >= kUnwrappedEndFloor || frame >= end);
}

bool isocStartTooFarAhead(ULONG startFrame, ULONG frame) {
  const ULONG ahead = startFrame - frame;  // modulo 2^32
  return ahead > kIsocMaxFramesAhead && ahead < 0x80000000u;
}
