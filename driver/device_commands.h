#pragma once
// Results of the device commands of TcpBus (device_commands.cpp) that the control interface passes on
// to the management program as they stand.
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"

namespace device_commands {

// _claimOccupiedDevice: the server's result byte, or these.
inline constexpr LONG kClaimFailed = 0;
inline constexpr LONG kClaimed = 1;
// _releaseDevice.
inline constexpr LONG kReleased = 1;
inline constexpr LONG kReleaseNoDevice = -1;
inline constexpr LONG kReleaseNotHeld = -32;
inline constexpr LONG kReleaseSendFailed = -3;
inline constexpr LONG kReleaseEnded = -4;

// Pool tag of the command messages: a command whose message cannot be had fails as a failed send.
inline constexpr ULONG kCommandMessageTag = kernel::poolTag("TCmd");

}  // namespace device_commands
