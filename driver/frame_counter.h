#pragma once
// The frame counter: milliseconds since start-up, truncated to 32 bits, kept by a MasterBus thread every
// millisecond and refreshed on demand by the controller and the isochronous paths.
#include "platform/kernel/nt_types.h"

// Recomputes the counter from the performance counter and returns it. Any thread, any IRQL.
ULONG updateFrameCounter();
// The value of the last update.
ULONG currentFrameCounter();

// _frameCountingThread, the MasterBus thread that keeps the counter every 1 ms, is declared in
// master_bus.h.
