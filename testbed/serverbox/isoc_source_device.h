#pragma once
// The isochronous IN source: the catalogue's USB speaker with its streaming endpoint turned round to IN
// (0x86, asynchronous), as a microphone of the same make would have it. The box answers its reads with
// its counting pattern (isoc_server.h).
#include <cstdint>

#include "testbed/serverbox/simulated_device.h"

namespace tethra::serverbox {

inline constexpr uint8_t kIsocSourceEndpoint = 0x86;

// noAutoIsocIn sets byte 7 of the endpoint descriptor, which asks a client to send every read.
SimulatedDevice isochronousSourceDevice(uint8_t devNO, bool noAutoIsocIn = false);

}  // namespace tethra::serverbox
