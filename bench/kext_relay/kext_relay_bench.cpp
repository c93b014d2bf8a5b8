// Round trips of 512 B and 64 KiB messages to a loopback echo peer: relayed (tcpClient -> socket relay ->
// socket helper -> loopback TCP -> echo, and back) and over a raw loopback TCP pair, in the same run; and
// calls per second of the user-client transport (selector 0). Runs in a temporary sysroot.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "kext/controller.h"
#include "kext/tcp_client.h"
#include "platform/iokit/io_connect.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_server.h"

namespace {

// A loopback echo server on its own thread, one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buffer(65536);
        ssize_t got;
        while ((got = ::recv(c, buffer.data(), buffer.size(), 0)) > 0) {
          ssize_t done = 0;
          while (done < got) done += ::send(c, buffer.data() + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The extension loaded with its user client served and the real socket helper running.
class Extension {
 public:
  Extension() {
    char pattern[] = "/tmp/tethra-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("TETHRA_SYSROOT", root_.c_str(), 1);
    iokit::setIOLogToStderr(false);
    iokit::setAdministratorUids({0, ::getuid()});
    provider_ = new IOService("IOResources");
    controller_ = new ov_uds_tethra_controller;
    controller_->init();
    controller_->attach(provider_);
    server_ = std::make_unique<iokit::UserClientServer>(controller_, kControllerClassName);
    server_->start();
    helper_ = ::fork();
    if (helper_ == 0) {
      ::execl(TETHRA_SOCKETHELPER_PATH, TETHRA_SOCKETHELPER_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Extension() {
    ::kill(helper_, SIGTERM);
    ::waitpid(helper_, nullptr, 0);
    server_->stop();
    controller_->detach(provider_);
    controller_->release();
    provider_->release();
    std::filesystem::remove_all(root_);
  }

 private:
  std::string root_;
  IOService* provider_ = nullptr;
  ov_uds_tethra_controller* controller_ = nullptr;
  std::unique_ptr<iokit::UserClientServer> server_;
  pid_t helper_ = -1;
};

Extension& extension() {
  static Extension& instance = *new Extension;
  return instance;
}

void RelayedRoundTrip(benchmark::State& state) {
  extension();
  EchoServer echo;
  tcpClient* client = tcpClient::newTcpClient(htonl(INADDR_LOOPBACK), echo.port());
  if (client->state() != tcpClient::TCP_CONNECT) {
    state.SkipWithError("no relayed connection");
    tcpClient::deleteTcpClient(client);
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(size, 0x5A), in(size);
  for (auto _ : state) {
    if (client->writeSize(out.data(), static_cast<uint32_t>(size)) != 0 ||
        client->readSize(in.data(), static_cast<uint32_t>(size)) != 0) {
      state.SkipWithError("relay failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
  tcpClient::deleteTcpClient(client);
}

void RawRoundTrip(benchmark::State& state) {
  EchoServer echo;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(echo.port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(size, 0x5A), in(size);
  for (auto _ : state) {
    size_t done = 0;
    while (done < size) done += static_cast<size_t>(::send(fd, out.data() + done, size - done, MSG_NOSIGNAL));
    done = 0;
    while (done < size) {
      const ssize_t got = ::recv(fd, in.data() + done, size - done, 0);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
  ::close(fd);
}

void UserClientCalls(benchmark::State& state) {
  extension();
  io_connect_t connect = nullptr;
  if (IOServiceOpen(kControllerClassName, 0, &connect) != kIOReturnSuccess) {
    state.SkipWithError("no user client");
    return;
  }
  uint8_t out[8];
  for (auto _ : state) {
    size_t size = sizeof out;
    benchmark::DoNotOptimize(IOConnectCallStructMethod(connect, 0, nullptr, 0, out, &size));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  IOServiceClose(connect);
}

BENCHMARK(RawRoundTrip)->Arg(512)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(RelayedRoundTrip)->Arg(512)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(UserClientCalls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
