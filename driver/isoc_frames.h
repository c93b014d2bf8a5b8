#pragma once
// Frame arithmetic of isochronous OUT requests on the driver's 32-bit millisecond frame counter.
#include "platform/kernel/nt_types.h"

// True when a request that starts at startFrame with packetCount packets has had all its frames by
// frame `frame`. Near the counter's wrap (a start in the last ten seconds of the range and a counter
// already back at 200 or below) the request counts as due once its end no longer wrapped, or once the
// counter has passed the wrapped end.
bool isocRequestDue(ULONG startFrame, ULONG packetCount, ULONG frame);

// Frames a start frame may lie ahead of the counter before it is taken as "as soon as possible":
// one request must not hold back every later request of its endpoint.
inline constexpr ULONG kIsocMaxFramesAhead = 1024;

// True when startFrame lies more than kIsocMaxFramesAhead frames after `frame` (modulo 2^32).
bool isocStartTooFarAhead(ULONG startFrame, ULONG frame);
