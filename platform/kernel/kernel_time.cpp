#include "platform/kernel/kernel_time.h"

#include "platform/kernel/clock.h"

namespace {
constexpr ULONG kTimeIncrement = 156'250;
}

void KeQueryTickCount(LARGE_INTEGER* tickCount) {
  tickCount->QuadPart = kernel::clock().interruptTime() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement() {
  return kTimeIncrement;
}

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* performanceFrequency) {
  if (performanceFrequency != nullptr) performanceFrequency->QuadPart = kernel::kTicksPerSecond;
  LARGE_INTEGER counter;
  counter.QuadPart = kernel::clock().interruptTime();
  return counter;
}

void KeQuerySystemTime(LARGE_INTEGER* currentTime) {
  currentTime->QuadPart = kernel::clock().systemTime();
}

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
  return setResolution ? desiredTime : kTimeIncrement;
}
