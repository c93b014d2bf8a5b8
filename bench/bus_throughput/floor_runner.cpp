// The driver against its fair floor. The simulated box runs in a child process (forked before any
// thread exists), so that getrusage tells the box's CPU time from the driver host's. In each round the
// bus (TcpBus::startIO to completion, as bus_throughput_bench drives it) and the one-thread wire client
// (floor_client.h) take turns on the same box, first one then the other, and a plain loopback pair
// gives the raw round trip. Per row and round: the wall time per batch (bulk) or the median round trip
// (control), and the CPU time per transfer of the driver host (or the floor client) and of the box,
// user plus system, counted over the timed transfers and their untimed drain or fill. At the end: the
// medians over the rounds, with the interquartile range of each ratio.
//
//   floor_runner [--rounds N] [--seconds S] [--tsv FILE]   measure (default 10 rounds, 0.3 s a row)
//   floor_runner --summary FILE                            medians of the rows a run wrote to FILE
//
// --tsv appends one line per row and round, so that rounds of two builds run in turn (see
// run_floor.sh) can be summarised per build.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus_throughput/floor_client.h"
#include "bench/bus_throughput/raw_tcp_peer.h"
#include "driver/bus_list.h"
#include "platform/kernel/ws2def.h"
#include "tests/data_path/data_path_support.h"

namespace bus_bench {
namespace {

using Clock = std::chrono::steady_clock;
using data_path_testing::kStick;
using data_path_testing::kStickIn;
using data_path_testing::kStickOut;
using data_path_testing::Submitted;
using kernel::usb::UrbBuffer;

constexpr uint32_t kOptionsNoStreams = 0x1D7;  // the rows of the docs: without the stream form
// Each warm-up round is an OUT batch followed by an IN batch, so the loopback device holds no
// leftover data when timing starts.
constexpr int kWarmUpBatches = 4;
// The setup packet as it goes on the wire, with 16-bit fields low byte first: value 0x0100 is
// 0x00, 0x01 and length 18 is 18, 0. It is the same request that BusMover::makeControl builds from
// fields.
const uint8_t kGetDeviceDescriptor[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};

// RUSAGE_SELF covers all threads of the calling process but not its child. The parent and the box
// host both use this function, each for itself. User time of 1 s 250000 us plus system time of
// 500000 us gives 1750000.
int64_t ownCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1'000'000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1'000'000LL +
         usage.ru_stime.tv_usec;
}

// The bus's fixture; also names the box's configuration for the child.
class BusFixture : public data_path_testing::DataPathTest {
 public:
  // Static because the child needs it without a fixture. Port 0 lets the kernel choose a free
  // port, which the child then reports over the link.
  static tethra::serverbox::ServerBoxConfig config() {
    auto config = boxConfig();
    config.optionMask = kOptionsNoStreams;
    config.capturePayloads = false;
    config.recordTransfers = false;
    config.address = "127.0.0.1";
    config.port = 0;
    return config;
  }

  explicit BusFixture(uint16_t port) {
    SetUp();
    kernel::setDebugPrintToStderr(false);
    // The bus is created for the address kServer, and this remapping leads its connection to the
    // child's box on loopback. It has to be in place before createBus starts connecting.
    SOCKADDR_IN from{};
    from.sin_family = AF_INET;
    from.sin_port = serverPortNetworkOrder();
    from.sin_addr.s_addr = kServer;
    kernel::wskRemap(from, kernel::ipv4SocketAddress(127, 0, 0, 1, port));
    // waitTunnelUp alone does not show that the devices can be used, so the loop below waits until
    // the device listed last in the configuration can be found, for up to 10 seconds.
    const UCHAR lastDevNO = static_cast<UCHAR>(config().devices.back().devNO);
    if (createBus(kServer) != STATUS_SUCCESS || !waitTunnelUp(kServer))
      throw std::runtime_error("bus not up");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && bus_ == nullptr) {
      // A bus found here comes with a reference. It is kept in bus_ once the device is found and
      // given back before the next try otherwise; the device's own reference is dropped at once,
      // since only its presence matters.
      TcpBus* bus = getBusByIp(kServer);
      if (bus != nullptr) {
        USBDevice* device = bus->getAndIncRefUsbDeviceByNo(lastDevNO, "floor", __LINE__);
        if (device != nullptr) {
          device->decRef("floor", __LINE__);
          bus_ = bus;
          break;
        }
        bus->decRef("floor", __LINE__);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (bus_ == nullptr) throw std::runtime_error("no bus with devices");
  }
  // The reference kept by the constructor is given back before TearDown takes the environment
  // apart.
  ~BusFixture() override {
    bus_->decRef("floor", __LINE__);
    TearDown();
    kernel::setDebugPrintToStderr(false);
  }
  void TestBody() override {}
  TcpBus& bus() { return *bus_; }

 private:
  // Not null in a constructed fixture, because the constructor throws when it finds no bus with
  // the device.
  TcpBus* bus_ = nullptr;
};

// The child: one box, and its own CPU time on request.
[[noreturn]] void runBoxHost(int link) {
  // Lives across commands: 'S' creates and starts the box, 'R' reports CPU time, and anything else
  // ends the process.
  std::unique_ptr<tethra::serverbox::ServerBox> box;
  for (;;) {
    char command = 0;
    // A closed link counts as 'Q', so the child does not outlive a parent that died without asking
    // it to quit.
    if (::read(link, &command, 1) != 1) command = 'Q';
    if (command == 'S') {
      box = std::make_unique<tethra::serverbox::ServerBox>(BusFixture::config());
      box->start();
      const uint16_t port = box->port();
      if (::write(link, &port, sizeof port) != sizeof port) std::_Exit(1);
    } else if (command == 'R') {
      const int64_t micros = ownCpuMicros();
      if (::write(link, &micros, sizeof micros) != sizeof micros) std::_Exit(1);
    } else {
      // _Exit runs no destructors, so the box is destroyed explicitly first. It also skips the
      // exit handlers and the stdio buffers that the child inherited by fork.
      box.reset();
      std::_Exit(0);
    }
  }
}

// Owns the child process and the parent's end of the link. Has to be constructed while the process
// has a single thread: fork copies only the calling thread, and a lock held by another one would
// stay locked in the child.
class BoxLink {
 public:
  BoxLink() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("socketpair");
    child_ = ::fork();
    // The child gives up the parent's end; holding a copy of it would keep the link open and hide
    // the parent's death from the child's read.
    if (child_ == 0) {
      ::close(pair[0]);
      // Does not return, so the child never goes on into the parent's code.
      runBoxHost(pair[1]);
    }
    ::close(pair[1]);
    link_ = pair[0];
  }
  // Waits for the child after asking it to quit, so that no zombie process is left.
  ~BoxLink() {
    const char quit = 'Q';
    if (::write(link_, &quit, 1) == 1) ::waitpid(child_, nullptr, 0);
    ::close(link_);
  }
  uint16_t start() {
    uint16_t port = 0;
    ask('S', &port, sizeof port);
    return port;
  }
  // The total since the child started; callers take the difference of two readings.
  int64_t cpuMicros() {
    int64_t micros = 0;
    ask('R', &micros, sizeof micros);
    return micros;
  }

 private:
  // One command, one answer. The size has to equal what runBoxHost writes for that command: a
  // uint16_t for 'S' and an int64_t for 'R'. A child that has gone shows as a short count and
  // throws.
  void ask(char command, void* answer, size_t size) {
    if (::write(link_, &command, 1) != 1 || ::recv(link_, answer, size, MSG_WAITALL) != static_cast<ssize_t>(size))
      throw std::runtime_error("box host gone");
  }
  pid_t child_ = -1;
  int link_ = -1;
};

// The bus's requests of one batch, made once and re-armed per run (as in bus_throughput_bench).
class Batch {
 public:
  Batch(bool in, size_t size, int depth) : size_(size) {
    for (int i = 0; i < depth; ++i) {
      auto urb = in ? UrbBuffer::bulkOrInterruptIn(static_cast<ULONG>(size))
                    : UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t>(size, 0x5A));
      slots_.push_back(data_path_testing::makeRequest(std::move(urb)));
      if (slots_.back() == nullptr) throw std::runtime_error("URB data not attached");
    }
  }
  bool run(TcpBus& bus, UCHAR endpoint) {
    bool ok = true;
    // A new request is ready for its first run and needs rearming only from the second on. rearm
    // stands left of && so that it is still called for the remaining slots after one has failed.
    for (auto& s : slots_) ok = (used_ == 0 || data_path_testing::rearm(*s)) && ok;
    if (!ok) return false;
    ++used_;
    // All requests are started before the first wait, which is what puts depth transfers in flight
    // together.
    for (auto& s : slots_) bus.startIO(kStick, endpoint, s->request->handle(), 0);
    for (auto& s : slots_) {
      // wait comes first in the expression, so the remaining requests are still waited for after
      // one has failed.
      ok = s->wait() && s->status() == STATUS_SUCCESS && ok;
      if (ok && s->urb.transferred().size() != size_) ok = false;
    }
    return ok;
  }

 private:
  size_t size_;
  // Number of runs started; only the difference between zero and non-zero matters.
  size_t used_ = 0;
  std::vector<std::unique_ptr<Submitted>> slots_;
};

// Result of one mover on one row. The bus and the floor client run in the same process, so hostCpu
// belongs to whichever was working between the two readings. Control rows leave inMicros at 0.
struct Sample {
  double outMicros = 0;  // bulk: wall time per OUT batch; control: median round trip
  double inMicros = 0;   // bulk: per IN batch
  double hostCpu = 0;    // us per transfer, driver host or floor client
  double boxCpu = 0;     // us per transfer, box
};

// Something that moves bulk batches and control round trips: the bus or the floor client.
struct Mover {
  virtual ~Mover() = default;
  // Returns once all depth transfers are complete. The stick loops its data back, so an OUT batch
  // has to be followed by an IN batch of the same size and depth.
  virtual bool bulkOut(size_t size, int depth) = 0;
  virtual bool bulkIn(size_t size, int depth) = 0;
  virtual bool control() = 0;
};

class BusMover final : public Mover {
 public:
  explicit BusMover(uint16_t port) : fixture_(port), control_(makeControl()) {}
  bool bulkOut(size_t size, int depth) override { return batch(false, size, depth).run(fixture_.bus(), kStickOut); }
  bool bulkIn(size_t size, int depth) override { return batch(true, size, depth).run(fixture_.bus(), kStickIn); }
  bool control() override {
    // The single control request is reused: the first call takes it as made, later calls rearm it.
    if (usedControl_ && !data_path_testing::rearm(*control_)) return false;
    usedControl_ = true;
    fixture_.bus().startIO(kStick, 0x80, control_->request->handle());
    return control_->wait() && control_->status() == STATUS_SUCCESS && control_->urb.transferred().size() == 18;
  }

 private:
  static std::unique_ptr<Submitted> makeControl() {
    return data_path_testing::makeRequest(UrbBuffer::controlTransfer(USB_DEFAULT_PIPE_SETUP_PACKET{0x80, 6, 0x0100, 0, 18}));
  }
  // Batches are built on first use, which falls into the warm-up, and then kept. The key has no
  // depth, so a size must keep one depth across kBulkRows; a second row of the same size would get
  // the batch of the first.
  Batch& batch(bool in, size_t size, int depth) {
    auto& slot = batches_[{in, size}];
    if (!slot) slot = std::make_unique<Batch>(in, size, depth);
    return *slot;
  }
  // Declared first and therefore destroyed last: the requests below are gone before the fixture is
  // torn down.
  BusFixture fixture_;
  std::map<std::pair<bool, size_t>, std::unique_ptr<Batch>> batches_;
  std::unique_ptr<Submitted> control_;
  bool usedControl_ = false;
};

class FloorMover final : public Mover {
 public:
  explicit FloorMover(uint16_t port) {
    if (!client_.connect(port)) throw std::runtime_error("floor client: handshake failed");
  }
  bool bulkOut(size_t size, int depth) override {
    // Refilled only when the size changes, so the warm-up pays for it and the timed batches do
    // not. All requests of a batch send these same bytes.
    if (data_.size() != size) data_.assign(size, 0x5A);
    return client_.bulkOut(kStick, kStickOut, data_, depth);
  }
  bool bulkIn(size_t size, int depth) override { return client_.bulkIn(kStick, kStickIn, size, depth); }
  bool control() override {
    return client_.controlIn(kStick, std::span<const uint8_t, 8>(kGetDeviceDescriptor), 18);
  }

 private:
  FloorClient client_;
  std::vector<uint8_t> data_;
};

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy because it sorts. For 4, 1, 3, 2 the middle pair is 2 and 3, giving 2.5; an empty
// list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Interpolates between the two nearest samples. For 10, 20, 30, 40 and q 0.25 the position is
// 0.75, so the result is 10 + 10 * 0.75 = 17.5. The min keeps high in range for a single sample or
// q 1.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

Sample measureBulk(Mover& mover, BoxLink& box, size_t size, int depth, double seconds) {
  for (int i = 0; i < kWarmUpBatches; ++i) {
    if (!mover.bulkOut(size, depth) || !mover.bulkIn(size, depth)) throw std::runtime_error("bulk warm-up failed");
  }
  Clock::duration out{};
  Clock::duration in{};
  int64_t iterations = 0;
  // Both CPU readings are taken after the warm-up, so its cost stays out of the figures.
  const int64_t host0 = ownCpuMicros();
  const int64_t box0 = box.cpuMicros();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // At least three iterations run even when large batches use up the time first.
  while (Clock::now() < end || iterations < 3) {
    const auto t0 = Clock::now();
    if (!mover.bulkOut(size, depth)) throw std::runtime_error("bulk OUT failed");
    const auto t1 = Clock::now();
    // This batch also empties the loopback device for the next OUT, and both directions are timed,
    // so no transfer of the loop goes uncounted.
    if (!mover.bulkIn(size, depth)) throw std::runtime_error("bulk IN failed");
    const auto t2 = Clock::now();
    out += t1 - t0;
    in += t2 - t1;
    ++iterations;
  }
  // CPU time is divided by transfers, wall time by batches: depth 4 and 50 iterations make 400
  // transfers, but 50 batches in each direction.
  const double transfers = 2.0 * depth * static_cast<double>(iterations);
  Sample s;
  s.hostCpu = static_cast<double>(ownCpuMicros() - host0) / transfers;
  s.boxCpu = static_cast<double>(box.cpuMicros() - box0) / transfers;
  s.outMicros = micros(out) / static_cast<double>(iterations);
  s.inMicros = micros(in) / static_cast<double>(iterations);
  return s;
}

// One transfer is outstanding at a time, so each sample is a full round trip. At least 10 samples
// are taken however short the time is.
Sample measureControl(Mover& mover, BoxLink& box, double seconds) {
  for (int i = 0; i < 100; ++i) {
    if (!mover.control()) throw std::runtime_error("control warm-up failed");
  }
  std::vector<double> trips;
  const int64_t host0 = ownCpuMicros();
  const int64_t box0 = box.cpuMicros();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end || trips.size() < 10) {
    const auto t0 = Clock::now();
    if (!mover.control()) throw std::runtime_error("control transfer failed");
    trips.push_back(micros(Clock::now() - t0));
  }
  Sample s;
  const auto count = static_cast<double>(trips.size());
  s.hostCpu = static_cast<double>(ownCpuMicros() - host0) / count;
  s.boxCpu = static_cast<double>(box.cpuMicros() - box0) / count;
  // The median keeps a few trips delayed by the scheduler from shifting the result, as they would
  // shift a mean.
  s.outMicros = median(trips);
  return s;
}

// Timed in the same way as measureControl, with 32 bytes echoed over the plain pair, so that x_raw
// compares two medians.
double rawRoundTrip(RawTcpPeer& peer, double seconds) {
  for (int i = 0; i < 100; ++i) peer.exchange(RawKind::kEcho, 32, 1);
  std::vector<double> trips;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end || trips.size() < 10) {
    const auto t0 = Clock::now();
    if (!peer.exchange(RawKind::kEcho, 32, 1)) throw std::runtime_error("raw exchange failed");
    trips.push_back(micros(Clock::now() - t0));
  }
  return median(trips);
}

struct BulkRow {
  // Also the row's key in the TSV file. It must contain no white space, because summarise splits
  // lines there.
  const char* name;
  size_t size;
  int depth;
};
constexpr BulkRow kBulkRows[] = {{"64KiBx4", 64 << 10, 4}, {"1MiBx4", 1 << 20, 4}, {"512Bx16", 512, 16}};

// One line per row and round: round, row, then the named figures.
struct Line {
  // figures is a sorted map, so values are written and printed in alphabetical order of their
  // names.
  std::string row;
  std::map<std::string, double> figures;
};

// A line looks like "0", "control", "bus_p50_us=41.2000" and so on, separated by tabs; round
// counts from 0. The flush puts each finished row in the file even if a later one throws.
void emit(std::FILE* tsv, int round, const Line& line) {
  if (tsv == nullptr) return;
  std::fprintf(tsv, "%d\t%s", round, line.row.c_str());
  for (const auto& [name, value] : line.figures) std::fprintf(tsv, "\t%s=%.4f", name.c_str(), value);
  std::fprintf(tsv, "\n");
  std::fflush(tsv);
}

int measure(int rounds, double seconds, const char* tsvPath) {
  BoxLink box;  // forks now, while this process has one thread
  const uint16_t port = box.start();
  std::FILE* tsv = tsvPath != nullptr ? std::fopen(tsvPath, "a") : nullptr;
  // Row name, then figure name, then one value per round.
  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  {
    // Both movers stay connected to the one box for all rounds, and while one is measured the
    // other sits idle. The enclosing scope closes their connections before the results are
    // printed.
    BusMover bus(port);
    FloorMover floor(port);
    RawTcpPeer raw;
    for (int round = 0; round < rounds; ++round) {
      // The order alternates, so neither side always runs on the machine the other one left behind.
      Mover* first = round % 2 == 0 ? static_cast<Mover*>(&bus) : &floor;
      Mover* second = first == &bus ? static_cast<Mover*>(&floor) : &bus;
      for (const BulkRow& row : kBulkRows) {
        // The two sides run the same row directly after each other, so slow changes in the
        // machine's speed affect both figures of a ratio alike.
        const Sample a = measureBulk(*first, box, row.size, row.depth, seconds);
        const Sample b = measureBulk(*second, box, row.size, row.depth, seconds);
        // Turns the order of running back into who is who; a is the bus in even rounds and the
        // floor client in odd ones.
        const Sample& busSample = first == &bus ? a : b;
        const Sample& floorSample = first == &bus ? b : a;
        // The time ratios are floor over bus, which for equal bytes is the bus's throughput as a
        // share of the floor's: 80 us against 100 us gives 0.8. cpu_ratio is the other way round,
        // bus over floor, so there a higher value means more CPU spent by the driver.
        Line line{row.name,
                  {{"out_ratio", floorSample.outMicros / busSample.outMicros},
                   {"in_ratio", floorSample.inMicros / busSample.inMicros},
                   {"bus_out_us", busSample.outMicros},
                   {"bus_in_us", busSample.inMicros},
                   {"floor_out_us", floorSample.outMicros},
                   {"floor_in_us", floorSample.inMicros},
                   {"host_cpu_us", busSample.hostCpu},
                   {"floor_cpu_us", floorSample.hostCpu},
                   {"cpu_ratio", busSample.hostCpu / floorSample.hostCpu},
                   {"box_cpu_bus_us", busSample.boxCpu},
                   {"box_cpu_floor_us", floorSample.boxCpu}}};
        emit(tsv, round, line);
        for (const auto& [k, v] : line.figures) all[line.row][k].push_back(v);
      }
      const Sample a = measureControl(*first, box, seconds);
      const Sample b = measureControl(*second, box, seconds);
      const Sample& busSample = first == &bus ? a : b;
      const Sample& floorSample = first == &bus ? b : a;
      const double rawMicros = rawRoundTrip(raw, seconds);
      // Here the bus is on top: x_floor is 1.25 when the bus takes 50 us and the floor client 40
      // us, so higher means slower, unlike out_ratio and in_ratio.
      Line line{"control",
                {{"x_floor", busSample.outMicros / floorSample.outMicros},
                 {"x_raw", busSample.outMicros / rawMicros},
                 {"bus_p50_us", busSample.outMicros},
                 {"floor_p50_us", floorSample.outMicros},
                 {"raw_p50_us", rawMicros},
                 {"host_cpu_us", busSample.hostCpu},
                 {"floor_cpu_us", floorSample.hostCpu},
                 {"cpu_ratio", busSample.hostCpu / floorSample.hostCpu},
                 {"box_cpu_bus_us", busSample.boxCpu},
                 {"box_cpu_floor_us", floorSample.boxCpu}}};
      emit(tsv, round, line);
      for (const auto& [k, v] : line.figures) all[line.row][k].push_back(v);
      std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }
  }
  if (tsv != nullptr) std::fclose(tsv);
  for (const auto& [row, figures] : all) {
    std::printf("%s", row.c_str());
    for (const auto& [name, values] : figures) {
      // The median of the rounds, with the first and third quartile in brackets. A ratio is formed
      // within each round first, so its median need not equal the ratio of the two medians.
      std::printf("  %s %.3f (%.3f-%.3f)", name.c_str(), median(values), quantile(values, 0.25),
                  quantile(values, 0.75));
    }
    std::printf("\n");
  }
  return 0;
}

// Pools all lines of the file, including those appended by separate runs, and prints them in the
// same form as measure.
int summarise(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "floor_runner: cannot read %s\n", path);
    return 2;
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  std::string text;
  size_t rounds = 0;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    std::string round;
    std::string row;
    std::string field;
    // The round number is read only to get past it. Each run counts from 0 again, so it could not
    // tell the rounds of an appended file apart.
    fields >> round >> row;
    while (fields >> field) {
      const auto eq = field.find('=');
      // "out_ratio=0.8000" adds 0.8 to the row's out_ratio list; a field without '=' is ignored.
      if (eq != std::string::npos) all[row][field.substr(0, eq)].push_back(std::strtod(field.c_str() + eq + 1, nullptr));
    }
  }
  for (const auto& [row, figures] : all) {
    std::printf("%s", row.c_str());
    for (const auto& [name, values] : figures) {
      // The longest list of values found under any row and figure is reported as the number of
      // rounds.
      rounds = std::max(rounds, values.size());
      std::printf("  %s %.3f (%.3f-%.3f)", name.c_str(), median(values), quantile(values, 0.25),
                  quantile(values, 0.75));
    }
    std::printf("\n");
  }
  std::printf("rounds: %zu\n", rounds);
  return 0;
}

}  // namespace
}  // namespace bus_bench

int main(int argc, char** argv) {
  int rounds = 10;
  double seconds = 0.3;
  const char* tsv = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts at once and ignores the other arguments. An option given last without its value matches
    // no branch and ends in the usage message.
    if (arg == "--summary" && i + 1 < argc) return bus_bench::summarise(argv[i + 1]);
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--tsv" && i + 1 < argc) {
      tsv = argv[++i];
    } else {
      std::fprintf(stderr, "usage: floor_runner [--rounds N] [--seconds S] [--tsv FILE] | --summary FILE\n");
      return 2;
    }
  }
  try {
    // At least one round runs, even when --rounds is 0 or not a number, for which atoi gives 0.
    // With --seconds 0 the minimum counts in the measuring loops still apply.
    return bus_bench::measure(std::max(rounds, 1), seconds, tsv);
  } catch (const std::exception& e) {
    // A failed transfer or handshake arrives here as an exception. Catching it makes sure the
    // stack is unwound, so BoxLink's destructor tells the child to quit. The exit code is 1 here
    // and 2 for a usage error or an unreadable summary file.
    std::fprintf(stderr, "floor_runner: %s\n", e.what());
    return 1;
  }
}
