// Bulk IN and OUT through TcpBus::startIO against the simulated box (bulk loopback device) on loopback,
// by transfer size, requests outstanding, the stream form of transfer messages and the stream a transfer
// runs on; automatic interrupt IN (reports per second); control round trips (GET_DESCRIPTOR on endpoint
// 0); the resident size over a long streaming run; and the same bytes over a plain loopback TCP pair as
// the baseline. The debug sink is off; the "dbg_lines/xfer" counter shows what the driver still prints
// per transfer. TETHRA_BENCH_STREAM_SECONDS sets the length of the streaming run (default 60);
// TETHRA_BENCH_ITERATIONS fixes the iterations of the bulk, control and raw rows (for counting).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus_throughput/raw_tcp_peer.h"
#include "platform/kernel/dispatcher.h"
#include "tests/data_path/data_path_support.h"

namespace bus_bench {
namespace {

using data_path_testing::kKeyboard;
using data_path_testing::kStick;
using data_path_testing::kStickIn;
using data_path_testing::kStickOut;
using data_path_testing::makeRequest;
using data_path_testing::Submitted;
using kernel::usb::UrbBuffer;

constexpr uint32_t kOptionsStreams = 0x5D7;    // the box's default mask: stream form agreed
constexpr uint32_t kOptionsNoStreams = 0x1D7;  // the same without the stream form
constexpr UCHAR kKeyboardIn = 0x81;

// One box with the stick as a loopback device and one bus to it, for the length of one benchmark run.
// The box keeps no per-transfer record, so a long run measures the transport, not the record.
class BusUnderTest : public data_path_testing::DataPathTest {
 public:
  explicit BusUnderTest(bool streamForm) {
    SetUp();
    kernel::setDebugPrintToStderr(false);
    auto config = boxConfig();
    config.optionMask = streamForm ? kOptionsStreams : kOptionsNoStreams;
    config.capturePayloads = false;
    config.recordTransfers = false;
    bus_ = &startBoxAndBus(std::move(config));
    linesAtStart_ = log.lines().size();
  }
  ~BusUnderTest() override {
    TearDown();
    kernel::setDebugPrintToStderr(false);
  }
  void TestBody() override {}

  TcpBus& bus() { return *bus_; }
  tethra::serverbox::ServerBox& serverBox() { return box(); }
  size_t debugLines() const { return log.lines().size() - linesAtStart_; }

 private:
  TcpBus* bus_ = nullptr;
  size_t linesAtStart_ = 0;
};

// The requests of one batch: URBs and their buffers made once, a fresh framework request per run, so
// no row pays for (or inherits the heap of) buffers of the rows before it.
class Batch {
 public:
  Batch(bool in, size_t size, int depth) : size_(size) {
    for (int i = 0; i < depth; ++i) {
      auto urb = in ? UrbBuffer::bulkOrInterruptIn(static_cast<ULONG>(size))
                    : UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t>(size, 0x5A));
      auto submitted = makeRequest(std::move(urb));
      if (submitted == nullptr) throw std::runtime_error("URB data not attached");
      slots_.push_back(std::move(submitted));
    }
  }

  // Starts every request and waits for all; false when one failed or moved the wrong number of bytes.
  bool run(TcpBus& bus, UCHAR devNO, UCHAR endpoint, UCHAR streamID = 0) {
    bool ok = true;
    for (auto& s : slots_) ok = (used_ == 0 || data_path_testing::rearm(*s)) && ok;
    if (!ok) return false;
    ++used_;
    for (auto& s : slots_) bus.startIO(devNO, endpoint, s->request->handle(), streamID);
    for (auto& s : slots_) {
      ok = s->wait() && s->status() == STATUS_SUCCESS && ok;
      if (ok && s->urb.transferred().size() != size_) ok = false;
    }
    return ok;
  }

 private:
  size_t size_;
  size_t used_ = 0;
  std::vector<std::unique_ptr<Submitted>> slots_;
};

// Every iteration also runs `depth` untimed transfers of the same kind (drain or fill), which print
// the same debug lines, so lines are counted over both.
void setCounters(benchmark::State& state, size_t size, int depth, size_t debugLines) {
  const auto timed = static_cast<double>(state.iterations()) * depth;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * depth));
  state.counters["xfers/s"] = benchmark::Counter(timed, benchmark::Counter::kIsRate);
  state.counters["dbg_lines/xfer"] = timed > 0 ? static_cast<double>(debugLines) / (2 * timed) : 0;
}

// Untimed OUT and IN batches before a bulk row's timed loop. A fresh fixture's first batches touch
// memory for the first time (the box's buffers, the sockets' queues) and meet TCP's start-up window:
// measured, the first 1 MiB x 16 batch took 50 times as long as the next ones, and every row that the
// benchmark library re-ran with a new fixture carried one such batch.
constexpr int kWarmUpBatches = 4;

bool warmUp(BusUnderTest& fixture, Batch& out, Batch& in, UCHAR stream) {
  for (int i = 0; i < kWarmUpBatches; ++i) {
    if (!out.run(fixture.bus(), kStick, kStickOut, stream) ||
        !in.run(fixture.bus(), kStick, kStickIn, stream))
      return false;
  }
  return true;
}

// The loopback drain (OUT) or fill (IN) is outside the timed part: only startIO to completion counts.
void BM_BusBulkOut(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const auto stream = static_cast<UCHAR>(state.range(3));
  BusUnderTest fixture(state.range(2) != 0);
  Batch batch(false, size, depth);
  Batch drain(true, size, depth);
  if (!warmUp(fixture, batch, drain, stream)) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (!batch.run(fixture.bus(), kStick, kStickOut, stream)) {
      state.SkipWithError("bulk OUT failed");
      break;
    }
    state.PauseTiming();
    const bool drained = drain.run(fixture.bus(), kStick, kStickIn, stream);
    state.ResumeTiming();
    if (!drained) {
      state.SkipWithError("loopback drain failed");
      break;
    }
  }
  setCounters(state, size, depth, fixture.debugLines());
}

void BM_BusBulkIn(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const auto stream = static_cast<UCHAR>(state.range(3));
  BusUnderTest fixture(state.range(2) != 0);
  Batch fill(false, size, depth);
  Batch batch(true, size, depth);
  if (!warmUp(fixture, fill, batch, stream)) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    state.PauseTiming();
    const bool filled = fill.run(fixture.bus(), kStick, kStickOut, stream);
    state.ResumeTiming();
    if (!filled || !batch.run(fixture.bus(), kStick, kStickIn, stream)) {
      state.SkipWithError("bulk IN failed");
      break;
    }
  }
  setCounters(state, size, depth, fixture.debugLines());
}

// Automatic interrupt IN on the keyboard: the box repeats the one request it was sent for every report
// the device has; each iteration queues `depth` reports and takes them with `depth` URBs.
void BM_BusInterruptInAutomatic(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  BusUnderTest fixture(true);
  constexpr size_t kReportBytes = 8;
  const std::vector<uint8_t> report{0, 0, 4, 0, 0, 0, 0, 0};
  std::vector<std::unique_ptr<Submitted>> slots;
  for (int i = 0; i < depth; ++i) slots.push_back(makeRequest(UrbBuffer::bulkOrInterruptIn(kReportBytes)));
  bool first = true;
  for (auto _ : state) {
    bool ok = true;
    for (auto& s : slots) ok = (first || data_path_testing::rearm(*s)) && ok;
    if (!ok) {
      state.SkipWithError("URB data not attached");
      break;
    }
    for (auto& s : slots) fixture.bus().startIO(kKeyboard, kKeyboardIn, s->request->handle());
    first = false;
    for (int i = 0; i < depth; ++i)
      ok = fixture.serverBox().queueHidReport(kKeyboard, kKeyboardIn, report) && ok;
    for (auto& s : slots) ok = s->wait() && s->status() == STATUS_SUCCESS && ok;
    if (!ok) {
      state.SkipWithError("interrupt IN failed");
      break;
    }
  }
  state.counters["reports/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * depth, benchmark::Counter::kIsRate);
}

// Resident size in MiB, from /proc/self/statm.
double residentMiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0;
  long resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

std::chrono::seconds streamingLength() {
  const char* text = std::getenv("TETHRA_BENCH_STREAM_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 60;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// OUT and IN at 64 KiB x 4 for the whole streaming length; the resident size is read after the first
// second (everything warmed up) and at the end, so a leak or an ever-growing record shows as growth.
void BM_BusStreamingResidentSize(benchmark::State& state) {
  constexpr size_t kSize = 64 << 10;
  constexpr int kDepth = 4;
  BusUnderTest fixture(true);
  Batch out(false, kSize, kDepth);
  Batch in(true, kSize, kDepth);
  const auto length = streamingLength();
  double first = 0;
  double last = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool warmed = false;
    while (std::chrono::steady_clock::now() - start < length) {
      if (!out.run(fixture.bus(), kStick, kStickOut) || !in.run(fixture.bus(), kStick, kStickIn)) {
        state.SkipWithError("streaming failed");
        return;
      }
      ++rounds;
      if (!warmed && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
        warmed = true;
        first = residentMiB();
      }
    }
    last = residentMiB();
  }
  state.SetBytesProcessed(rounds * static_cast<int64_t>(2 * kSize * kDepth));
  state.counters["rss_first_MiB"] = first;
  state.counters["rss_last_MiB"] = last;
  state.counters["rss_growth_MiB"] = last - first;
}

// The baseline is warmed the same way as the bus.
bool warmUp(RawTcpPeer& peer, RawKind kind, uint32_t size, int depth) {
  for (int i = 0; i < kWarmUpBatches; ++i) {
    if (!peer.exchange(kind, size, depth)) return false;
  }
  return true;
}

void BM_RawTcpOut(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  RawTcpPeer peer;
  if (!warmUp(peer, RawKind::kSink, size, depth)) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (!peer.exchange(RawKind::kSink, size, depth)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * depth));
}

void BM_RawTcpIn(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  RawTcpPeer peer;
  if (!warmUp(peer, RawKind::kSource, size, depth)) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (!peer.exchange(RawKind::kSource, size, depth)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * depth));
}

double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  const auto index = static_cast<size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return samples[index];
}

void reportLatency(benchmark::State& state, std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

// GET_DESCRIPTOR (device, 18 bytes) goes to the box; the configuration descriptor would come from the
// driver's cache and never reach the wire.
void BM_BusControlRoundTrip(benchmark::State& state) {
  BusUnderTest fixture(state.range(0) != 0);
  auto request =
      makeRequest(UrbBuffer::controlTransfer(USB_DEFAULT_PIPE_SETUP_PACKET{0x80, 6, 0x0100, 0, 18}));
  std::vector<double> micros;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    const bool armed = first || data_path_testing::rearm(*request);
    first = false;
    state.ResumeTiming();
    if (!armed) {
      state.SkipWithError("URB data not attached");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    fixture.bus().startIO(kStick, 0x80, request->request->handle());
    if (!request->wait() || request->status() != STATUS_SUCCESS || request->urb.transferred().size() != 18) {
      state.SkipWithError("GET_DESCRIPTOR failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  reportLatency(state, micros);
  state.counters["dbg_lines/xfer"] = state.iterations() > 0 ? static_cast<double>(fixture.debugLines()) /
                                                                  static_cast<double>(state.iterations())
                                                            : 0;
}

// About the bytes of one control request and its answer on the wire.
void BM_RawTcpRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  RawTcpPeer peer;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!peer.exchange(RawKind::kEcho, size, 1)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  reportLatency(state, micros);
}

// Two threads hand a turn back and forth through two synchronization events: the cost of one kernel
// wake-up from a signal to the waiter running, which every pending WSK call and send-lock hand-over
// pays. Reported per round trip (two wake-ups).
void BM_DispatcherEventPingPong(benchmark::State& state) {
  KEVENT ping;
  KEVENT pong;
  KeInitializeEvent(&ping, SynchronizationEvent, 0);
  KeInitializeEvent(&pong, SynchronizationEvent, 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, 0, nullptr);
      if (stop.load()) return;
      KeSetEvent(&pong, 0, 0);
    }
  });
  for (auto _ : state) {
    KeSetEvent(&ping, 0, 0);
    KeWaitForSingleObject(&pong, Executive, KernelMode, 0, nullptr);
  }
  stop.store(true);
  KeSetEvent(&ping, 0, 0);
  peer.join();
}

// "streams" is the stream form of transfer messages; "stream" the stream a transfer runs on (it needs
// the stream form).
void bulkArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"size", "depth", "streams", "stream"});
  for (auto [form, stream] : {std::pair<int64_t, int64_t>{0, 0}, {1, 0}, {1, 1}})
    for (int64_t size : {512, 16 << 10, 64 << 10, 1 << 20})
      for (int64_t depth : {1, 4, 16}) b->Args({size, depth, form, stream});
}

void rawArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"size", "depth"});
  for (int64_t size : {512, 16 << 10, 64 << 10, 1 << 20})
    for (int64_t depth : {1, 4, 16}) b->Args({size, depth});
}

// TETHRA_BENCH_ITERATIONS runs every row for exactly that many iterations, so that counts taken over
// the whole run (perf stat: system calls, context switches) divide by a known number.
void fixedIterations(benchmark::internal::Benchmark* b) {
  const char* text = std::getenv("TETHRA_BENCH_ITERATIONS");
  const long iterations = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  if (iterations > 0) b->Iterations(iterations);
}

BENCHMARK(BM_BusBulkOut)
    ->Apply(bulkArgs)
    ->Apply(fixedIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusBulkIn)
    ->Apply(bulkArgs)
    ->Apply(fixedIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusInterruptInAutomatic)
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusStreamingResidentSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpOut)->Apply(rawArgs)->Apply(fixedIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcpIn)->Apply(rawArgs)->Apply(fixedIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusControlRoundTrip)
    ->ArgName("streams")
    ->Arg(0)
    ->Arg(1)
    ->Apply(fixedIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatcherEventPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcpRoundTrip)
    ->ArgName("size")
    ->Arg(32)
    ->Apply(fixedIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bus_bench

BENCHMARK_MAIN();
