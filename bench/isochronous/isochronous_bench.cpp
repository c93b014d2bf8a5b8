// Isochronous transfers through TcpBus::startIO against the simulated box on loopback.
//   BM_IsocOut: one second of OUT at an offered rate (192 B per frame: 48
//   kHz 16-bit stereo audio; 3 KiB
//     per frame: video), 10-packet requests with 8 outstanding: the rate the box received, the ring's
//     high-water mark, messages dropped, and how late requests completed after their last frame.
//   BM_IsocIn: one second of IN from the counting source, per request (32-packet requests, 4
//     outstanding) or streamed by the box at one packet per millisecond: packets per second, completions
//     that found no request ("no irp"), and the time from submit to completion.
//   BM_TickJitter: the 1 ms timed wait the writer and completer threads tick on, over
//     TETHRA_BENCH_JITTER_SECONDS (default 60): mean, 99th percentile and worst interval.
// The debug sink is off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "driver/device_commands.h"
#include "driver/frame_counter.h"
#include "platform/kernel/dispatcher.h"
#include "testbed/serverbox/isoc_source_device.h"
#include "tests/data_path/data_path_support.h"

namespace isoc_bench {
namespace {

using data_path_testing::submit;
using data_path_testing::Submitted;
using kernel::usb::UrbBuffer;
using Clock = std::chrono::steady_clock;

constexpr UCHAR kSpeaker = 4;
constexpr UCHAR kSpeakerOut = 0x06;
constexpr UCHAR kSource = 6;
constexpr UCHAR kSourceIn = tethra::serverbox::kIsocSourceEndpoint;
constexpr uint32_t kPerRequestMask = 0x5D7;
constexpr uint32_t kStreamingMask = 0x5D7 & ~0x100u;

class IsocBusUnderTest : public data_path_testing::DataPathTest {
 public:
  explicit IsocBusUnderTest(uint32_t mask) {
    SetUp();
    kernel::setDebugPrintToStderr(false);
    auto config = boxConfig();
    config.optionMask = mask;
    config.capturePayloads = false;
    config.recordTransfers = false;
    config.devices.push_back(tethra::serverbox::isochronousSourceDevice(kSource));
    bus_ = &startBoxAndBus(std::move(config));
    if (bus_->_claimOccupiedDevice(kSpeaker) != device_commands::kClaimed)
      throw std::runtime_error("no claim");
  }
  ~IsocBusUnderTest() override { TearDown(); }
  void TestBody() override {}

  TcpBus& bus() { return *bus_; }
  tethra::serverbox::ConnectionFacts facts() { return *box().record().connection(1); }
  size_t logCount(const char* text) const { return log.count(text); }
  template <typename F>
  auto withQueue(UCHAR devNO, UCHAR endpoint, F read) {
    USBDevice* device = bus_->getAndIncRefUsbDeviceByNo(devNO, "bench", __LINE__);
    auto value = read(device->queue(endpoint));
    device->decRef("bench", __LINE__);
    return value;
  }

 private:
  TcpBus* bus_ = nullptr;
};

void BM_IsocOut(benchmark::State& state) {
  const auto packetBytes = static_cast<ULONG>(state.range(0));
  constexpr ULONG kPackets = 10;
  constexpr int kRequests = 100;  // one second of frames
  constexpr size_t kOutstanding = 8;
  IsocBusUnderTest fixture(kPerRequestMask);
  double lateFrames = 0;
  double worstLate = 0;
  int completed = 0;
  for (auto _ : state) {
    std::deque<std::unique_ptr<Submitted>> inFlight;
    auto finishOldest = [&] {
      auto& s = inFlight.front();
      s->wait();
      const auto& iso = s->urb.urb().UrbIsochronousTransfer;
      const double late =
          static_cast<double>(static_cast<LONG>(updateFrameCounter() - (iso.StartFrame + kPackets)));
      lateFrames += late;
      worstLate = std::max(worstLate, late);
      ++completed;
      inFlight.pop_front();
    };
    for (int i = 0; i < kRequests; ++i) {
      if (inFlight.size() == kOutstanding) finishOldest();
      inFlight.push_back(
          submit(fixture.bus(), kSpeaker, kSpeakerOut,
                 UrbBuffer::isochronousOut(kPackets, packetBytes,
                                           std::vector<uint8_t>(kPackets * packetBytes, 0x5A))));
    }
    while (!inFlight.empty()) finishOldest();
  }
  // Let the writer's last tick reach the box.
  const uint64_t offered = uint64_t{kPackets} * kRequests * packetBytes * state.iterations();
  for (int i = 0; i < 100 && fixture.facts().isocOut[kSpeaker].bytes < offered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto out = fixture.facts().isocOut[kSpeaker];
  const double spanMs =
      std::max(1.0, std::chrono::duration<double, std::milli>(out.last - out.first).count());
  state.counters["offered_B/ms"] = packetBytes;
  state.counters["achieved_B/ms"] = static_cast<double>(out.bytes) / spanMs;
  state.counters["box_bytes/offered"] = static_cast<double>(out.bytes) / static_cast<double>(offered);
  state.counters["ring_high_water_B"] = fixture.withQueue(
      kSpeaker, kSpeakerOut, [](EpQueue& q) { return static_cast<double>(q.isoc.highWater); });
  state.counters["dropped_msgs"] = fixture.withQueue(
      kSpeaker, kSpeakerOut, [](EpQueue& q) { return static_cast<double>(q.isoc.droppedMessages); });
  state.counters["late_frames_mean"] = completed > 0 ? lateFrames / completed : 0;
  state.counters["late_frames_max"] = worstLate;
}

void BM_IsocIn(benchmark::State& state) {
  const bool perRequest = state.range(0) != 0;
  constexpr ULONG kPackets = 32;
  constexpr ULONG kPacketBytes = 192;
  constexpr size_t kOutstanding = 4;
  IsocBusUnderTest fixture(perRequest ? kPerRequestMask : kStreamingMask);
  uint64_t packets = 0;
  double latencyUs = 0;
  int requests = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    std::deque<std::pair<std::unique_ptr<Submitted>, Clock::time_point>> inFlight;
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end || !inFlight.empty()) {
      if (inFlight.size() == kOutstanding || Clock::now() >= end) {
        auto& [s, at] = inFlight.front();
        s->wait();
        latencyUs += std::chrono::duration<double, std::micro>(Clock::now() - at).count();
        ++requests;
        const auto& iso = s->urb.urb().UrbIsochronousTransfer;
        for (ULONG k = 0; k < iso.NumberOfPackets; ++k) packets += iso.IsoPacket[k].Length != 0 ? 1 : 0;
        inFlight.pop_front();
        continue;
      }
      inFlight.emplace_back(
          submit(fixture.bus(), kSource, kSourceIn, UrbBuffer::isochronousIn(kPackets, kPacketBytes)),
          Clock::now());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["packets/s"] = static_cast<double>(packets) / seconds;
  state.counters["no_irp"] = static_cast<double>(fixture.logCount("processIsocInData no irp!"));
  state.counters["latency_us"] = requests > 0 ? latencyUs / requests : 0;
}

void BM_TickJitter(benchmark::State& state) {
  const char* env = std::getenv("TETHRA_BENCH_JITTER_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE_B);
  LARGE_INTEGER tick;
  tick.QuadPart = -10'000;  // 1 ms
  std::vector<double> intervals;
  for (auto _ : state) {
    auto last = Clock::now();
    const auto end = last + std::chrono::seconds(seconds);
    while (last < end) {
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE_B, &tick);
      const auto now = Clock::now();
      intervals.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      last = now;
    }
  }
  std::sort(intervals.begin(), intervals.end());
  double sum = 0;
  for (double v : intervals) sum += v;
  state.counters["ticks"] = static_cast<double>(intervals.size());
  state.counters["mean_us"] = intervals.empty() ? 0 : sum / static_cast<double>(intervals.size());
  state.counters["p99_us"] = intervals.empty() ? 0 : intervals[intervals.size() * 99 / 100];
  state.counters["max_us"] = intervals.empty() ? 0 : intervals.back();
}

BENCHMARK(BM_IsocOut)
    ->ArgName("bytes_per_frame")
    ->Arg(192)
    ->Arg(3072)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsocIn)
    ->ArgName("per_request")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickJitter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace isoc_bench

BENCHMARK_MAIN();
