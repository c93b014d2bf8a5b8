#pragma once
// A loopback TCP port with nothing listening, so that a connect to it is refused. Apart from the test
// itself, because the system's socket headers do not mix with the kernel stand-in's.
#include <cstdint>

uint16_t closedLoopbackPort();
