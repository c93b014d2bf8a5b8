#pragma once
#include <chrono>

#include "platform/kernel/nt_types.h"

// Time-outs as the kernel takes them: negative 100-ns counts are relative.
inline LARGE_INTEGER relativeTimeout(std::chrono::nanoseconds span) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -(span.count() / 100);
  return timeout;
}

inline LARGE_INTEGER absoluteTimeout(LONGLONG systemTime) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = systemTime;
  return timeout;
}

inline const LARGE_INTEGER kPoll{.QuadPart = 0};
