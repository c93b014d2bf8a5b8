// Bulk IN and OUT through TcpBus::startIO against the simulated box (bulk loopback device) on loopback,
// by transfer size, requests outstanding and the stream form of transfer messages; control round trips
// (GET_DESCRIPTOR on endpoint 0); and the same bytes over a plain loopback TCP pair as the baseline.
// The debug sink is off; the "dbg_lines/xfer" counter shows what the driver still prints per transfer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bus_throughput/raw_tcp_peer.h"
#include "tests/data_path/data_path_support.h"

namespace bus_bench {
namespace {

using data_path_testing::kStick;
using data_path_testing::kStickIn;
using data_path_testing::kStickOut;
using data_path_testing::makeRequest;
using data_path_testing::Submitted;
using kernel::usb::UrbBuffer;

constexpr uint32_t kOptionsStreams = 0x5D7;    // the box's default mask: stream form agreed
constexpr uint32_t kOptionsNoStreams = 0x1D7;  // the same without the stream form

// One box with the stick as a loopback device and one bus to it, for the length of one benchmark run.
class BusUnderTest : public data_path_testing::DataPathTest {
 public:
  explicit BusUnderTest(bool streams) {
    SetUp();
    kernel::setDebugPrintToStderr(false);
    auto config = boxConfig();
    config.optionMask = streams ? kOptionsStreams : kOptionsNoStreams;
    bus_ = &startBoxAndBus(std::move(config));
    linesAtStart_ = log.lines().size();
  }
  ~BusUnderTest() override {
    TearDown();
    kernel::setDebugPrintToStderr(false);
  }
  void TestBody() override {}

  TcpBus& bus() { return *bus_; }
  size_t debugLines() const { return log.lines().size() - linesAtStart_; }

 private:
  TcpBus* bus_ = nullptr;
  size_t linesAtStart_ = 0;
};

std::unique_ptr<Submitted> prepare(UrbBuffer urb) {
  auto submitted = makeRequest(std::move(urb));
  if (submitted == nullptr) throw std::runtime_error("URB data not attached");
  return submitted;
}

// Starts every request and waits for all; false when one failed or moved the wrong number of bytes.
bool runBatch(TcpBus& bus, UCHAR endpoint, std::vector<std::unique_ptr<Submitted>>& batch, size_t expected) {
  for (auto& s : batch) bus.startIO(kStick, endpoint, s->request->handle());
  bool ok = true;
  for (auto& s : batch) {
    ok = s->wait() && s->status() == STATUS_SUCCESS && ok;
    if (ok && s->urb.transferred().size() != expected) ok = false;
  }
  return ok;
}

std::vector<std::unique_ptr<Submitted>> outBatch(size_t size, int depth) {
  std::vector<std::unique_ptr<Submitted>> batch;
  for (int i = 0; i < depth; ++i)
    batch.push_back(prepare(UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t>(size, 0x5A))));
  return batch;
}

std::vector<std::unique_ptr<Submitted>> inBatch(size_t size, int depth) {
  std::vector<std::unique_ptr<Submitted>> batch;
  for (int i = 0; i < depth; ++i)
    batch.push_back(prepare(UrbBuffer::bulkOrInterruptIn(static_cast<ULONG>(size))));
  return batch;
}

// Every iteration also runs `depth` untimed transfers of the same kind (drain or fill), which print
// the same debug lines, so lines are counted over both.
void setCounters(benchmark::State& state, size_t size, int depth, size_t debugLines) {
  const auto timed = static_cast<double>(state.iterations()) * depth;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * depth));
  state.counters["xfers/s"] = benchmark::Counter(timed, benchmark::Counter::kIsRate);
  state.counters["dbg_lines/xfer"] = timed > 0 ? static_cast<double>(debugLines) / (2 * timed) : 0;
}

// Request building and the loopback drain are outside the timed part: only startIO to completion counts.
void BM_BusBulkOut(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  BusUnderTest fixture(state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = outBatch(size, depth);
    state.ResumeTiming();
    if (!runBatch(fixture.bus(), kStickOut, batch, size)) {
      state.SkipWithError("bulk OUT failed");
      break;
    }
    state.PauseTiming();
    auto drain = inBatch(size, depth);
    const bool drained = runBatch(fixture.bus(), kStickIn, drain, size);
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
  BusUnderTest fixture(state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto fill = outBatch(size, depth);
    const bool filled = runBatch(fixture.bus(), kStickOut, fill, size);
    auto batch = inBatch(size, depth);
    state.ResumeTiming();
    if (!filled || !runBatch(fixture.bus(), kStickIn, batch, size)) {
      state.SkipWithError("bulk IN failed");
      break;
    }
  }
  setCounters(state, size, depth, fixture.debugLines());
}

void BM_RawTcpOut(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  RawTcpPeer peer;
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
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    auto request = prepare(UrbBuffer::controlTransfer(USB_DEFAULT_PIPE_SETUP_PACKET{0x80, 6, 0x0100, 0, 18}));
    state.ResumeTiming();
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

void bulkArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"size", "depth", "streams"});
  for (int64_t streams : {0, 1})
    for (int64_t size : {512, 16 << 10, 64 << 10, 1 << 20})
      for (int64_t depth : {1, 4, 16}) b->Args({size, depth, streams});
}

void rawArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"size", "depth"});
  for (int64_t size : {512, 16 << 10, 64 << 10, 1 << 20})
    for (int64_t depth : {1, 4, 16}) b->Args({size, depth});
}

BENCHMARK(BM_BusBulkOut)->Apply(bulkArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusBulkIn)->Apply(bulkArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcpOut)->Apply(rawArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcpIn)->Apply(rawArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusControlRoundTrip)
    ->ArgName("streams")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcpRoundTrip)->ArgName("size")->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bus_bench

BENCHMARK_MAIN();
