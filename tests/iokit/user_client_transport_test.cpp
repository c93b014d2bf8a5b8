#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/iokit/io_connect.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_frame.h"
#include "platform/iokit/user_client_server.h"
#include "platform/sysroot/scoped_sysroot.h"

namespace {

// What the test service's clients share: a gate that selector 1 waits on and selector 2 or a death opens.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int blocked = 0;
  bool open = false;
  std::atomic<int> deaths{0};
  std::atomic<int> closes{0};
};

class TestClient final : public IOUserClient {
 public:
  explicit TestClient(Gate& gate) : IOUserClient("TestClient"), gate_(gate) {}

  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch*,
                          OSObject*, void*) override {
    static IOExternalMethodDispatch table[] = {
        {&TestClient::echo, 1, 0, 1, 0},
        {&TestClient::block, 0, 0, 0, 0},
        {&TestClient::release, 0, 0, 0, 0},
        {&TestClient::reverse, 0, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize},
        {&TestClient::fixed, 0, 8, 0, 4},
    };
    if (selector >= std::size(table)) return kIOReturnBadArgument;
    return IOUserClient::externalMethod(selector, arguments, &table[selector], this, nullptr);
  }

  IOReturn clientClose() override {
    ++gate_.closes;
    std::lock_guard guard(gate_.lock);
    gate_.changed.notify_all();
    return kIOReturnSuccess;
  }

  IOReturn clientDied() override {
    ++gate_.deaths;
    std::lock_guard guard(gate_.lock);
    gate_.open = true;
    gate_.changed.notify_all();
    return kIOReturnSuccess;
  }

 private:
  static IOReturn echo(OSObject*, void*, IOExternalMethodArguments* a) {
    a->scalarOutput[0] = a->scalarInput[0] + 1;
    return kIOReturnSuccess;
  }
  static IOReturn block(OSObject* target, void*, IOExternalMethodArguments*) {
    Gate& gate = static_cast<TestClient*>(target)->gate_;
    std::unique_lock guard(gate.lock);
    ++gate.blocked;
    gate.changed.notify_all();
    gate.changed.wait(guard, [&] { return gate.open; });
    return kIOReturnAborted;
  }
  static IOReturn release(OSObject* target, void*, IOExternalMethodArguments*) {
    Gate& gate = static_cast<TestClient*>(target)->gate_;
    std::lock_guard guard(gate.lock);
    gate.open = true;
    gate.changed.notify_all();
    return kIOReturnSuccess;
  }
  static IOReturn reverse(OSObject*, void*, IOExternalMethodArguments* a) {
    const auto* in = static_cast<const uint8_t*>(a->structureInput);
    auto* out = static_cast<uint8_t*>(a->structureOutput);
    const uint32_t n = std::min(a->structureInputSize, a->structureOutputSize);
    for (uint32_t i = 0; i < n; ++i) out[i] = in[a->structureInputSize - 1 - i];
    a->structureOutputSize = n;
    return kIOReturnSuccess;
  }
  static IOReturn fixed(OSObject*, void*, IOExternalMethodArguments*) { return kIOReturnSuccess; }

  Gate& gate_;
};

class TestService final : public IOService {
 public:
  explicit TestService(Gate& gate) : IOService("TestService"), gate_(gate) {}

  IOReturn newUserClient(task_t task, void* securityID, UInt32 type, IOUserClient** handler) override {
    if (type == 99) return kIOReturnUnsupported;
    if (type == 5 &&
        IOUserClient::clientHasPrivilege(securityID, kIOClientPrivilegeAdministrator) != kIOReturnSuccess) {
      return kIOReturnNotPrivileged;
    }
    auto* client = new TestClient(gate_);
    client->initWithTask(task, securityID, type);
    client->attach(this);
    *handler = client;
    return kIOReturnSuccess;
  }

 private:
  Gate& gate_;
};

class UserClientTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = new TestService(gate_);
    server_ = std::make_unique<iokit::UserClientServer>(service_, "TestService");
    ASSERT_EQ(server_->start(), kIOReturnSuccess);
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    service_->release();
    iokit::setAdministratorUids({0});
  }

  void waitBlocked(int n) {
    std::unique_lock guard(gate_.lock);
    ASSERT_TRUE(gate_.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate_.blocked >= n; }));
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  Gate gate_;
  TestService* service_ = nullptr;
  std::unique_ptr<iokit::UserClientServer> server_;
};

TEST_F(UserClientTransport, TheSocketIsForItsOwnerOnly) {
  struct stat info {};
  ASSERT_EQ(::stat(server_->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(server_->path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(server_->path(), sysroot_.path() / "run/iokit/TestService");
}

TEST_F(UserClientTransport, OpenAnswersTheProvidersVerdict) {
  io_connect_t connect = nullptr;
  EXPECT_EQ(IOServiceOpen("TestService", 99, &connect), kIOReturnUnsupported);
  EXPECT_EQ(IOServiceOpen("NoSuchService", 0, &connect), kIOReturnNotOpen);
  // The caller's user comes from the socket's peer credentials: this process is not an administrator now.
  iokit::setAdministratorUids({::getuid() + 1});
  EXPECT_EQ(IOServiceOpen("TestService", 5, &connect), kIOReturnNotPrivileged);
  iokit::setAdministratorUids({::getuid()});
  ASSERT_EQ(IOServiceOpen("TestService", 5, &connect), kIOReturnSuccess);
  IOServiceClose(connect);
}

TEST_F(UserClientTransport, DispatchEntriesCheckCountsAndSizesBeforeTheMethodRuns) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  uint64_t in[2] = {41, 0};
  uint64_t out[2] = {};
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t back[8] = {};
  struct Case {
    const char* what;
    uint32_t selector, scalarsIn, scalarsOut;
    size_t structIn, structOut;
    IOReturn expected;
  } cases[] = {
      {"echo as declared", 0, 1, 1, 0, 0, kIOReturnSuccess},
      {"echo with two scalars", 0, 2, 1, 0, 0, kIOReturnBadArgument},
      {"echo with no scalar out", 0, 1, 0, 0, 0, kIOReturnBadArgument},
      {"echo with a structure", 0, 1, 1, 4, 0, kIOReturnBadArgument},
      {"fixed sizes as declared", 4, 0, 0, 8, 4, kIOReturnSuccess},
      {"fixed with a short structure", 4, 0, 0, 7, 4, kIOReturnBadArgument},
      {"fixed with a long output", 4, 0, 0, 8, 8, kIOReturnBadArgument},
      {"selector beyond the table", 5, 0, 0, 0, 0, kIOReturnBadArgument},
  };
  for (const Case& c : cases) {
    uint32_t outCount = c.scalarsOut;
    size_t outSize = c.structOut;
    EXPECT_EQ(IOConnectCallMethod(connect, c.selector, in, c.scalarsIn, bytes, c.structIn, out, &outCount,
                                  back, &outSize),
              c.expected)
        << c.what;
  }
  uint32_t outCount = 1;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, 0, in, 1, out, &outCount), kIOReturnSuccess);
  EXPECT_EQ(out[0], 42u);
  size_t outSize = 5;
  ASSERT_EQ(IOConnectCallStructMethod(connect, 3, bytes, 3, back, &outSize), kIOReturnSuccess);
  EXPECT_EQ(outSize, 3u);
  EXPECT_EQ(back[0], 3);
  EXPECT_EQ(back[2], 1);
  IOServiceClose(connect);
}

TEST_F(UserClientTransport, CallsOnOneConnectionAreAnsweredWhileAnotherWaits) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  std::atomic<IOReturn> blockedResult{-1};
  std::thread blocked(
      [&] { blockedResult = IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr); });
  waitBlocked(1);
  std::vector<std::thread> others;
  for (uint64_t i = 0; i < 8; ++i) {
    others.emplace_back([&, i] {
      uint64_t out = 0;
      uint32_t outCount = 1;
      EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, &i, 1, &out, &outCount), kIOReturnSuccess);
      EXPECT_EQ(out, i + 1);
    });
  }
  for (auto& other : others) other.join();
  EXPECT_EQ(blockedResult.load(), -1);
  EXPECT_EQ(IOConnectCallScalarMethod(connect, 2, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);
  blocked.join();
  EXPECT_EQ(blockedResult.load(), kIOReturnAborted);
  IOServiceClose(connect);
}

TEST_F(UserClientTransport, AClosedConnectionIsTheClientsDeathAndEndsItsWaitingCalls) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  std::atomic<IOReturn> blockedResult{-1};
  std::thread blocked(
      [&] { blockedResult = IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr); });
  waitBlocked(1);
  IOServiceClose(connect);
  blocked.join();
  EXPECT_EQ(blockedResult.load(), kIOReturnNoDevice);
  std::unique_lock guard(gate_.lock);
  EXPECT_TRUE(
      gate_.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate_.deaths.load() == 1; }));
}

TEST_F(UserClientTransport, AnIdleCloseIsACloseAndAConnectionThatJustEndsIsADeath) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  uint64_t in = 1, out = 0;
  uint32_t outCount = 1;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, 0, &in, 1, &out, &outCount), kIOReturnSuccess);
  IOServiceClose(connect);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server_->path().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  uint8_t open[4] = {};
  ASSERT_EQ(::write(fd, open, 4), 4);
  uint8_t answer[4];
  ASSERT_EQ(::read(fd, answer, 4), 4);
  ::close(fd);  // as a process that ends without closing
  std::unique_lock guard(gate_.lock);
  EXPECT_TRUE(gate_.changed.wait_for(guard, std::chrono::seconds(10),
                                     [&] { return gate_.deaths.load() == 1 && gate_.closes.load() == 1; }));
}

TEST_F(UserClientTransport, AMalformedFrameClosesOnlyItsConnection) {
  io_connect_t good = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &good), kIOReturnSuccess);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server_->path().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  uint8_t open[4] = {};
  ASSERT_EQ(::write(fd, open, 4), 4);
  uint8_t answer[4];
  ASSERT_EQ(::read(fd, answer, 4), 4);
  uint8_t header[iokit::frame::kCallHeaderSize] = {};
  iokit::frame::putLE32(&header[8], 1000);  // a thousand scalars
  ASSERT_EQ(::write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
  EXPECT_EQ(::read(fd, answer, 4), 0);  // closed by the host
  ::close(fd);
  uint64_t in = 1, out = 0;
  uint32_t outCount = 1;
  EXPECT_EQ(IOConnectCallScalarMethod(good, 0, &in, 1, &out, &outCount), kIOReturnSuccess);
  IOServiceClose(good);
}

TEST_F(UserClientTransport, StopEndsEveryConnectionAndItsWaitingCalls) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  std::atomic<IOReturn> blockedResult{-1};
  std::thread blocked(
      [&] { blockedResult = IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr); });
  waitBlocked(1);
  server_->stop();
  blocked.join();
  EXPECT_EQ(blockedResult.load(), kIOReturnNoDevice);
  EXPECT_EQ(gate_.deaths.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(sysroot_.path() / "run/iokit/TestService"));
  IOServiceClose(connect);
}

}  // namespace
