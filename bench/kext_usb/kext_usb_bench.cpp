// Bulk through the kernel extension: a claimed disk of a simulated box read and written (64 KiB and 1 MiB
// commands) by the EHCI host driver's storage driver, through the emulated schedules, the extension's bus
// and the socket helper; next to it, the same sizes over a raw loopback TCP pair (one direction, a 13-byte
// answer back, as a command's status). And the register poller's CPU use while the disk is idle and while
// it is read without pause. Runs in a temporary sysroot.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kext/controller.h"
#include "kext/udp_receive.h"
#include "platform/ehci/ehci_host_driver.h"
#include "platform/ehci/hub_driver.h"
#include "platform/ehci/mass_storage_disk.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_server.h"
#include "testbed/serverbox/server_box.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char chunk[1024];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// CPU time (clock ticks) of each thread of this process.
std::map<int, uint64_t> threadTicks() {
  std::map<int, uint64_t> ticks;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ticks;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    ticks[std::atoi(entry->d_name)] = utime + stime;
  }
  ::closedir(dir);
  return ticks;
}

// The extension started with its user client, host driver and hub driver, a box with the default
// devices heard and connected, and its disk claimed and configured behind the virtual hub.
class Road {
 public:
  Road() {
    char pattern[] = "/tmp/tethra-usb-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("TETHRA_SYSROOT", root_.c_str(), 1);
    iokit::setIOLogToStderr(false);
    iokit::setAdministratorUids({0, ::getuid()});
    platform_ = new IOService("IOPlatformExpertDevice");
    platform_->registerService();
    provider_ = new IOService("IOResources");
    provider_->registerService();
    controller_ = new ov_uds_tethra_controller;
    if (!controller_->init()) return;
    controller_->attach(provider_);
    if (!controller_->start(provider_)) return;
    udpReceiveStart();  // as the extension's start brings it up on the platform
    server_ = std::make_unique<iokit::UserClientServer>(controller_, kControllerClassName);
    server_->start();
    nub_ = ehci::EhciHostDriver::findController();
    if (nub_ == nullptr || driver_.start(nub_) != kIOReturnSuccess) return;
    hubs_ = std::make_unique<ehci::HubDriver>(driver_, [](const std::string& line) {
      if (std::getenv("TETHRA_BENCH_VERBOSE") != nullptr) std::fprintf(stderr, "%s\n", line.c_str());
    });
    hubs_->start(20000);
    const uint16_t discovery = freeUdpPort();
    tethra::serverbox::ServerBoxConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.announceAddress = "127.0.0.1";
    config.announcePort = discovery;
    box_ = std::make_unique<tethra::serverbox::ServerBox>(config);
    box_->start();
    helper_ = ::fork();
    if (helper_ == 0) {
      const std::string connect = "20005=" + std::to_string(box_->port());
      const std::string bind = "7428=" + std::to_string(discovery);
      ::execl(TETHRA_SOCKETHELPER_PATH, TETHRA_SOCKETHELPER_PATH, "--connect-port", connect.c_str(),
              "--bind-port", bind.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (run({TETHRA_KEXTCTL_PATH, "buses"}).find("127.0.0.1") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      box_->sendAnnouncementNow();
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "bench: %s", run({TETHRA_KEXTCTL_PATH, "connect", "127.0.0.1"}).c_str());
    while (run({TETHRA_KEXTCTL_PATH, "devices", "127.0.0.1"}).find("devices: 5") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    std::fprintf(stderr, "bench: %s", run({TETHRA_KEXTCTL_PATH, "claim", "127.0.0.1", "2"}).c_str());
    auto device = hubs_->waitForDevice(
        [](const ehci::UsbDevice& d) { return ehci::MassStorageDisk::isDisk(d); }, 60000);
    if (device == nullptr) {
      std::fprintf(stderr, "bench: the disk did not appear behind the virtual hub (hub %s)\n",
                   hubs_->hubConfigured() ? "configured" : "not configured");
      return;
    }
    disk_ = std::make_unique<ehci::MassStorageDisk>(device);
    uint32_t blocks = 0;
    if (disk_->testUnitReady() != kIOReturnSuccess ||
        disk_->readCapacity(&blocks, nullptr) != kIOReturnSuccess)
      disk_.reset();
  }
  ~Road() {
    if (hubs_) hubs_->stop();
    driver_.stop();
    if (helper_ > 0) {
      ::kill(helper_, SIGTERM);
      ::waitpid(helper_, nullptr, 0);
    }
    if (box_) box_->stop();
    if (server_) server_->stop();
    if (nub_ != nullptr) nub_->release();
    controller_->stop(provider_);
    controller_->detach(provider_);
    controller_->release();
    provider_->release();
    platform_->release();
    std::filesystem::remove_all(root_);
  }
  ehci::MassStorageDisk* disk() { return disk_.get(); }

 private:
  std::string root_;
  IOService* platform_ = nullptr;
  IOService* provider_ = nullptr;
  ov_uds_tethra_controller* controller_ = nullptr;
  std::unique_ptr<iokit::UserClientServer> server_;
  IOPCIDevice* nub_ = nullptr;
  ehci::EhciHostDriver driver_;
  std::unique_ptr<ehci::HubDriver> hubs_;
  std::unique_ptr<tethra::serverbox::ServerBox> box_;
  pid_t helper_ = -1;
  std::unique_ptr<ehci::MassStorageDisk> disk_;
};

Road& road() {
  static Road& instance = *new Road;
  return instance;
}

void DiskWrite(benchmark::State& state) {
  ehci::MassStorageDisk* disk = road().disk();
  if (disk == nullptr) {
    state.SkipWithError("no disk on the virtual hub");
    return;
  }
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    if (disk->write(0, data) != kIOReturnSuccess) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void DiskRead(benchmark::State& state) {
  ehci::MassStorageDisk* disk = road().disk();
  if (disk == nullptr) {
    state.SkipWithError("no disk on the virtual hub");
    return;
  }
  const auto blocks = static_cast<uint32_t>(state.range(0) / 512);
  std::vector<uint8_t> data;
  for (auto _ : state) {
    if (disk->read(0, blocks, &data) != kIOReturnSuccess) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A raw loopback pair: the payload one way and a 13-byte answer back (OUT), or a 31-byte request one way
// and the payload back (IN).
class LoopbackPair {
 public:
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    ::listen(listener, 1);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    peer_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackPair() {
    ::close(client_);
    ::close(peer_);
  }
  int client_ = -1;
  int peer_ = -1;
};

bool sendAll(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawTcpOut(benchmark::State& state) {
  LoopbackPair pair;
  const auto size = static_cast<size_t>(state.range(0));
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    std::vector<uint8_t> in(size);
    const uint8_t answer[13] = {};
    while (receiveAll(pair.peer_, in.data(), size) && sendAll(pair.peer_, answer, sizeof answer)) {
    }
  });
  std::vector<uint8_t> out(size, 0xA5);
  uint8_t answer[13];
  for (auto _ : state) {
    if (!sendAll(pair.client_, out.data(), size) || !receiveAll(pair.client_, answer, sizeof answer)) break;
  }
  stop = true;
  ::shutdown(pair.client_, SHUT_RDWR);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawTcpIn(benchmark::State& state) {
  LoopbackPair pair;
  const auto size = static_cast<size_t>(state.range(0));
  std::thread peer([&] {
    std::vector<uint8_t> out(size, 0x5A);
    uint8_t request[31];
    while (receiveAll(pair.peer_, request, sizeof request) && sendAll(pair.peer_, out.data(), size)) {
    }
  });
  std::vector<uint8_t> in(size);
  const uint8_t request[31] = {};
  for (auto _ : state) {
    if (!sendAll(pair.client_, request, sizeof request) || !receiveAll(pair.client_, in.data(), size)) break;
  }
  ::shutdown(pair.client_, SHUT_RDWR);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The register poller is the thread that uses the most CPU while everything else waits.
int pollerThread() {
  const auto before = threadTicks();
  std::this_thread::sleep_for(500ms);
  const auto after = threadTicks();
  int busiest = 0;
  uint64_t most = 0;
  for (const auto& [tid, ticks] : after) {
    auto was = before.find(tid);
    const uint64_t used = ticks - (was == before.end() ? 0 : was->second);
    if (tid != static_cast<int>(::gettid()) && used >= most) {
      most = used;
      busiest = tid;
    }
  }
  return busiest;
}

void PollerCpu(benchmark::State& state) {
  ehci::MassStorageDisk* disk = road().disk();
  if (disk == nullptr) {
    state.SkipWithError("no disk on the virtual hub");
    return;
  }
  const bool streaming = state.range(0) != 0;
  const int poller = pollerThread();
  std::atomic<bool> stop{false};
  std::thread reader;
  if (streaming) {
    reader = std::thread([&] {
      std::vector<uint8_t> data;
      while (!stop.load() && disk->read(0, 128, &data) == kIOReturnSuccess) {
      }
    });
  }
  const long hertz = ::sysconf(_SC_CLK_TCK);
  double percent = 0;
  for (auto _ : state) {
    auto before = threadTicks();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto after = threadTicks();
    const uint64_t used = after[poller] - before[poller];
    percent = 100.0 * static_cast<double>(used) / static_cast<double>(hertz) / seconds;
  }
  stop = true;
  if (reader.joinable()) reader.join();
  state.counters["poller_cpu_percent"] = percent;
}

BENCHMARK(RawTcpOut)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(RawTcpIn)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(DiskWrite)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(DiskRead)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(PollerCpu)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
