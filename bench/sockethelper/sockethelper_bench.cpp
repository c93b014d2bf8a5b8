// Echo round trips of one message through the socket helper (SEND events from a scripted user client,
// the echo pushed back through selector 20) and, for comparison, over a raw loopback TCP pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "testbed/sockethelper/socket_helper.h"
#include "testbed/sockethelper/wire_format.h"
#include "tests/sockethelper/fake_user_client.h"
#include "tests/sockethelper/loopback_peers.h"

namespace {

using namespace tethra::sockethelper;
using namespace tethra::sockethelper::testing;

// One helper with one stream socket connected to an echo server, shared by the relayed runs.
struct RelayedStream {
  std::filesystem::path folder;
  EchoServer echo;
  std::unique_ptr<FakeUserClient> fake;
  std::unique_ptr<SocketHelper> helper;
  std::thread runner;
  uint32_t descriptor = 0;

  RelayedStream() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sockethelper-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    fake = std::make_unique<FakeUserClient>(folder / "user-client");
    HelperOptions options;
    options.socketPath = fake->path();
    options.interfaces = [] { return std::vector<Ipv4Interface>{}; };
    helper = std::make_unique<SocketHelper>(std::move(options));
    runner = std::thread([this] { helper->run(); });
    fake->pushEvent(eventBytes(16, {2, 1, 0}));
    FakeState state;
    fake->waitFor([&](const FakeState& s) {
      state = s;
      for (const RecordedCall& c : s.calls) {
        if (c.selector == kSelectorSocketCreate) return true;
      }
      return false;
    });
    for (const RecordedCall& c : state.calls) {
      if (c.selector == kSelectorSocketCreate) descriptor = static_cast<uint32_t>(c.scalars.at(0));
    }
    fake->pushEvent(eventBytes(23, {descriptor, addressField(127, 0, 0, 1), portField(echo.port()), 10}));
    fake->waitFor([&](const FakeState& s) {
      for (const RecordedCall& c : s.calls) {
        if (c.selector == kSelectorSocketStatus) return true;
      }
      return false;
    });
    fake->setRecording(false);
  }
  ~RelayedStream() {
    helper->stop();
    runner.join();
    helper.reset();
    fake.reset();
    std::filesystem::remove_all(folder);
  }
};

RelayedStream& relayed() {
  static RelayedStream stream;
  return stream;
}

void BM_RelayedEcho(benchmark::State& state) {
  RelayedStream& stream = relayed();
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> message(size, 0x5A);
  for (auto _ : state) {
    const uint64_t target = stream.fake->state().recvDataBytes + size;
    for (size_t at = 0; at < size; at += kMaxSendData) {
      const size_t n = std::min(kMaxSendData, size - at);
      stream.fake->pushEvent(eventBytes(
          24, {stream.descriptor}, std::vector<uint8_t>(message.begin() + at, message.begin() + at + n)));
    }
    if (!stream.fake->waitFor([&](const FakeState& s) { return s.recvDataBytes >= target; })) {
      state.SkipWithError("echo did not come back");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawLoopbackEcho(benchmark::State& state) {
  static EchoServer echo;
  const int fd = connectTo(echo.port());
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> message(size, 0x5A), back(size);
  for (auto _ : state) {
    if (::send(fd, message.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size) ||
        ::recv(fd, back.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) {
      state.SkipWithError("raw echo failed");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_RelayedEcho)->Arg(512)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawLoopbackEcho)->Arg(512)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
