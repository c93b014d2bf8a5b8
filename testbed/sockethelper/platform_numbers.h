#pragma once
// The kext speaks the numbers of the platform it was written for: its error codes in every status, its
// socket levels and options in SETSOCKOPT. These tables turn them into this host's and back.
#include <cstdint>
#include <optional>

namespace tethra::sockethelper {

// Platform error codes the kext reads in statuses.
inline constexpr uint32_t kPlatformEWOULDBLOCK = 35;  // a receive time-out
inline constexpr uint32_t kPlatformEINVAL = 22;
inline constexpr uint32_t kPlatformEBADF = 9;
inline constexpr uint32_t kPlatformETIMEDOUT = 60;

// This host's errno as the platform's error code; codes without a counterpart become EIO (5).
uint32_t platformError(int hostErrno);

// What a SETSOCKOPT becomes here.
struct HostOption {
  enum class Kind {
    kInteger,         // setsockopt(level, name, int)
    kSendTimeout,     // kept by the helper: seconds, 0 none
    kReceiveTimeout,  // kept by the helper: seconds, 0 none
    kIgnored,         // nothing to do on this host (the helper never raises SIGPIPE)
  };
  Kind kind = Kind::kInteger;
  int level = 0;
  int name = 0;
};

// The host form of the platform's (level, option), or none when it has no translation.
std::optional<HostOption> hostOption(uint32_t level, uint32_t option);

}  // namespace tethra::sockethelper
