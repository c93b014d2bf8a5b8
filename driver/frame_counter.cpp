#include "driver/frame_counter.h"

#include <atomic>

#include "driver/debug_log.h"
#include "driver/master_bus.h"
#include "platform/kernel/kernel_time.h"

namespace {

constexpr ULONG kOneMillisecond = 10'000;  // 100-ns units

std::atomic<ULONG> gFrameCounter{0};
// Performance-counter ticks per millisecond, found at the first update.
std::atomic<LONGLONG> gTicksPerFrame{0};

}  // namespace

ULONG updateFrameCounter() {
  LARGE_INTEGER frequency{};
  const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
  LONGLONG divisor = gTicksPerFrame.load(std::memory_order_relaxed);
  if (divisor == 0) {
    divisor = frequency.QuadPart / 1000;
    if (divisor <= 0) divisor = 1;
    gTicksPerFrame.store(divisor, std::memory_order_relaxed);
  }
  const auto frame = static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart / divisor));
  gFrameCounter.store(frame, std::memory_order_relaxed);
  return frame;
}

ULONG currentFrameCounter() {
  return gFrameCounter.load(std::memory_order_relaxed);
}

void _frameCountingThread(PVOID /*context*/) {
  ExSetTimerResolution(kOneMillisecond, TRUE_B);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(kOneMillisecond);
  for (;;) {
    const NTSTATUS status =
        KeWaitForSingleObject(&gMasterBusStopEvent, Executive, KernelMode, FALSE_B, &timeout);
    if (status != STATUS_TIMEOUT) break;
    updateFrameCounter();
  }
  printd("_frameCountingThread exit");
  ExSetTimerResolution(0, FALSE_B);
}
