/*
 * Runs a real UserClientServer and its clients in one process, connected by a Unix socket in a
 * temporary system root. IOServiceOpen makes the test service create a TestClient, whose small
 * method table answers, blocks or reverses data. Blocked calls wait on a Gate shared by all
 * clients, which also counts closes and deaths, so a test can hold calls inside the service and
 * see how a connection ended. Some tests speak the wire format through raw sockets, and one
 * replaces the server with a scripted one.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/iokit/io_connect.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_frame.h"
#include "platform/iokit/user_client_server.h"
#include "platform/sysroot/scoped_sysroot.h"

namespace {

// What the test service's clients share: a gate that selector 1 waits on and selector 2 or a death opens.
struct Gate {
  // Guards blocked, mostBlocked and open; the two counters are atomic so that tests can also read
  // them without it.
  std::mutex lock;
  std::condition_variable changed;
  int blocked = 0;
  int mostBlocked = 0;  // the most calls inside block at once
  // Stays true once set: later calls to block then return without waiting.
  bool open = false;
  std::atomic<int> deaths{0};
  std::atomic<int> closes{0};
  // A slow service: clientClose and clientDied take this long before they count.
  std::chrono::milliseconds goingTakes{0};
};

class TestClient final : public IOUserClient {
 public:
  explicit TestClient(Gate& gate) : IOUserClient("TestClient"), gate_(gate) {}

  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch*,
                          OSObject*, void*) override {
    // Each entry gives the method, then the exact scalar input count, structure input size, scalar
    // output count and structure output size. The position in the table is the selector.
    static IOExternalMethodDispatch table[] = {
        {&TestClient::echo, 1, 0, 1, 0},
        {&TestClient::block, 0, 0, 0, 0},
        {&TestClient::release, 0, 0, 0, 0},
        {&TestClient::reverse, 0, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize},
        {&TestClient::fixed, 0, 8, 0, 4},
    };
    // Must come before the table is indexed, because the selector comes from the caller.
    if (selector >= std::size(table)) return kIOReturnBadArgument;
    // The base class compares the arguments with the entry before it calls the method. Passing
    // this as target is what lets the static methods reach the gate.
    return IOUserClient::externalMethod(selector, arguments, &table[selector], this, nullptr);
  }

  IOReturn clientClose() override {
    std::this_thread::sleep_for(gate_.goingTakes);
    ++gate_.closes;
    // Notifying under the lock matters: a waiter that has just seen the old count is then already
    // waiting and gets the notification.
    std::lock_guard guard(gate_.lock);
    gate_.changed.notify_all();
    return kIOReturnSuccess;
  }

  IOReturn clientDied() override {
    std::this_thread::sleep_for(gate_.goingTakes);
    ++gate_.deaths;
    std::lock_guard guard(gate_.lock);
    // Lets the calls blocked in the service return; with the client gone, nobody else might open
    // the gate.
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
    // Recorded after the count went up, so it is the highest number of calls that were ever inside
    // together.
    gate.mostBlocked = std::max(gate.mostBlocked, gate.blocked);
    gate.changed.notify_all();
    gate.changed.wait(guard, [&] { return gate.open; });
    --gate.blocked;
    // A result of its own, so a test can tell this method's answer from the kIOReturnNoDevice of a
    // lost connection.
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
    // Stays within both buffers. With less room than input, the result is the last n bytes
    // reversed; 1, 2, 3 with room for 5 gives 3, 2, 1 and a size of 3.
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
    // The type selects the verdict under test: 99 is always refused, 5 needs an administrator, and
    // others are accepted.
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
  // The server uses the service, so it is stopped and destroyed before the test gives up its
  // reference. The administrator list is global and goes back to root alone.
  void TearDown() override {
    server_->stop();
    server_.reset();
    service_->release();
    iokit::setAdministratorUids({0});
  }

  // Replaces the server by one with other limits on the same path. Service and gate stay, so the
  // counts carry on.
  void restart(iokit::UserClientLimits limits) {
    server_->stop();
    server_ = std::make_unique<iokit::UserClientServer>(service_, "TestService", limits);
    ASSERT_EQ(server_->start(), kIOReturnSuccess);
  }

  // A raw connection to the service's socket.
  int connectRaw() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied; the zeroed structure then keeps the path terminated.
    std::strncpy(address.sun_path, server_->path().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // What the server sends before it ends the connection (bounded in real time); nullopt when it stays open.
  static std::optional<std::vector<uint8_t>> untilClosed(
      int fd, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<uint8_t> got;
    // The limit covers the whole exchange, not each read, so a server that keeps sending cannot
    // extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the limit check above.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // End of stream and a read error both count as closed; bytes that came before are still
      // returned.
      if (n <= 0) return got;
      got.insert(got.end(), buffer, buffer + n);
    }
  }

  void waitBlocked(int n) {
    // Returns once n calls are inside block, which makes sure that a test's next step meets calls
    // already waiting.
    std::unique_lock guard(gate_.lock);
    ASSERT_TRUE(gate_.changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate_.blocked >= n; }));
  }

  // Declared first so that it is destroyed last: the server's socket lives under this root.
  tethra::sysroot::ScopedSysroot sysroot_;
  Gate gate_;
  TestService* service_ = nullptr;
  std::unique_ptr<iokit::UserClientServer> server_;
};

TEST_F(UserClientTransport, TheSocketIsForItsOwnerOnly) {
  struct stat info {};
  ASSERT_EQ(::stat(server_->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may connect, and the folder's 0700 below keeps others from reaching the socket
  // at all.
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
    // The call writes the sizes it returns into these, so each case needs fresh copies of its
    // capacities.
    uint32_t outCount = c.scalarsOut;
    size_t outSize = c.structOut;
    EXPECT_EQ(IOConnectCallMethod(connect, c.selector, in, c.scalarsIn, bytes, c.structIn, out, &outCount,
                                  back, &outSize),
              c.expected)
        << c.what;
  }
  uint32_t outCount = 1;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, 0, in, 1, out, &outCount), kIOReturnSuccess);
  // Echo adds one to its input of 41.
  EXPECT_EQ(out[0], 42u);
  // Room for 5 bytes; the call must shrink it to the 3 that were returned.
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
  // -1 stands for a call that has not returned.
  std::atomic<IOReturn> blockedResult{-1};
  std::thread blocked(
      [&] { blockedResult = IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr); });
  // The other calls must start only once this one is inside the service, or they would prove
  // nothing about waiting.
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
  // All eight answers came while the first call was still waiting, so calls on a connection are
  // not handled one after another.
  EXPECT_EQ(blockedResult.load(), -1);
  EXPECT_EQ(IOConnectCallScalarMethod(connect, 2, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);
  blocked.join();
  // The method's own result shows that the call was answered and not cut off.
  EXPECT_EQ(blockedResult.load(), kIOReturnAborted);
  IOServiceClose(connect);
}

// Whichever caller reads the socket hands every other its own reply: no answer goes to the wrong call.
TEST_F(UserClientTransport, ManyThreadsCallingOnOneConnectionEachGetTheirOwnAnswer) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  constexpr int kThreads = 12;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique across threads and calls, since i stays below 1000000. An answer given to the
        // wrong caller would therefore differ from the one expected.
        const uint64_t in = static_cast<uint64_t>(t) * 1000000 + static_cast<uint64_t>(i);
        if (i % 2 == 0) {
          uint64_t out = 0;
          uint32_t outCount = 1;
          ASSERT_EQ(IOConnectCallScalarMethod(connect, 0, &in, 1, &out, &outCount), kIOReturnSuccess);
          ASSERT_EQ(out, in + 1);
        } else {
          // A structure as long as the call's number, reversed: size and content are the caller's own.
          std::vector<uint8_t> bytes(1 + (in % 3000));
          for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(in + k);
          // The spare 16 bytes show that the returned size is that of the data and not of the
          // buffer.
          std::vector<uint8_t> back(bytes.size() + 16, 0xEE);
          size_t backSize = back.size();
          ASSERT_EQ(IOConnectCallStructMethod(connect, 3, bytes.data(), bytes.size(), back.data(), &backSize),
                    kIOReturnSuccess);
          ASSERT_EQ(backSize, bytes.size());
          ASSERT_TRUE(std::equal(bytes.rbegin(), bytes.rend(), back.begin()));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  IOServiceClose(connect);
  // Exactly one close for all the calls, as they shared one connection; IOServiceClose returns
  // only after it was counted.
  EXPECT_EQ(gate_.closes.load(), 1);
}

// The connection reads no further call once kMaxCallsPerConnection are inside the service; a client that
// dies meanwhile is still seen to die, which ends every call.
TEST_F(UserClientTransport, AtTheCallLimitNoFurtherCallRunsAndTheClientsDeathIsStillSeen) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  // Two callers more than the limit, whose calls have to stay outside the service.
  const size_t callers = iokit::kMaxCallsPerConnection + 2;
  std::vector<std::thread> threads;
  std::atomic<int> noDevice{0};
  for (size_t i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      if (IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr) == kIOReturnNoDevice)
        ++noDevice;
    });
  }
  // The limit is reached at this point and the gate is closed, so no place can come free.
  waitBlocked(static_cast<int>(iokit::kMaxCallsPerConnection));
  // Another connection is served meanwhile.
  io_connect_t other = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &other), kIOReturnSuccess);
  uint64_t in = 7, out = 0;
  uint32_t outCount = 1;
  EXPECT_EQ(IOConnectCallScalarMethod(other, 0, &in, 1, &out, &outCount), kIOReturnSuccess);
  IOServiceClose(other);
  // Ends the connection without the orderly close, which the service must see as a death. The
  // handle itself is still given back with IOServiceClose at the end.
  iokit::disconnect(connect);
  for (auto& thread : threads) thread.join();
  // Every caller gets the lost connection as its result, both those inside the service and the two
  // that never got in. None may see block's kIOReturnAborted.
  EXPECT_EQ(noDevice.load(), static_cast<int>(callers));
  {
    std::unique_lock guard(gate_.lock);
    EXPECT_TRUE(
        gate_.changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate_.deaths.load() == 1; }));
    // Exactly the limit: fewer would mean that the places were not all used, more that a further
    // call had run.
    EXPECT_EQ(gate_.mostBlocked, static_cast<int>(iokit::kMaxCallsPerConnection));
  }
  IOServiceClose(connect);
}

// A kernel side scripted by the test, to answer calls in an order of its choosing.
class ScriptedKernel {
 public:
  // Binds and listens before any client connects, so an open that comes before accept() waits in
  // the queue. The folder is created here because no server has done it for this path.
  explicit ScriptedKernel(const std::string& className) {
    const auto path = iokit::userClientSocketPath(className);
    std::filesystem::create_directories(path.parent_path());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listenFd_, 1), 0);
  }
  ~ScriptedKernel() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listenFd_);
  }
  // Takes the connection and answers its open.
  bool accept() {
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The open frame is 4 bytes long and so is its answer; four zero bytes mean success.
    std::array<uint8_t, 4> open{};
    return fd_ >= 0 && iokit::frame::readAll(fd_, open.data(), open.size()) &&
           iokit::frame::writeAll(fd_, "\0\0\0\0", 4);
  }
  std::optional<iokit::frame::Call> readCall() {
    // The header is read first because only it tells how long the body is. Both parts are then
    // joined, since decodeCall expects a whole frame.
    std::array<uint8_t, iokit::frame::kCallHeaderSize> header{};
    if (!iokit::frame::readAll(fd_, header.data(), header.size())) return std::nullopt;
    auto decoded = iokit::frame::decodeCallHeader(header);
    if (!decoded) return std::nullopt;
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.resize(header.size() + decoded->bodySize());
    if (!iokit::frame::readAll(fd_, bytes.data() + header.size(), decoded->bodySize())) return std::nullopt;
    return iokit::frame::decodeCall(bytes);
  }
  // Answers a call with its first scalar plus one.
  bool answer(const iokit::frame::Call& call) {
    iokit::frame::Reply reply;
    reply.id = call.id;
    // The same sum as the real service's echo. A call without scalars would throw here.
    reply.scalars = {call.scalars.at(0) + 1};
    const auto bytes = iokit::frame::encodeReply(reply);
    return iokit::frame::writeAll(fd_, bytes.data(), bytes.size());
  }
  int fd() const { return fd_; }

 private:
  int listenFd_ = -1;
  int fd_ = -1;
};

// The caller that reads the socket hands a reply for another caller to it and reads on; once its own
// reply came, a caller still waiting takes the reading over. Replies come in an order unlike the calls'.
TEST_F(UserClientTransport, RepliesReachTheirCallersWhicheverCallerReadsAndInAnyOrder) {
  ScriptedKernel kernel("ScriptedService");
  io_connect_t connect = nullptr;
  // IOServiceOpen waits for the answer to its open frame, so accept() has to run on another
  // thread.
  std::thread opener([&] { ASSERT_TRUE(kernel.accept()); });
  ASSERT_EQ(IOServiceOpen("ScriptedService", 0, &connect), kIOReturnSuccess);
  opener.join();
  constexpr size_t kCallers = 4;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::optional<uint64_t>> results(kCallers);
  std::vector<std::thread> callers;
  std::vector<iokit::frame::Call> calls;
  // One call at a time reaches the kernel side, so the first caller is most likely the first reader.
  for (size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const uint64_t in = 100 * static_cast<uint64_t>(i);
      uint64_t out = 0;
      uint32_t outCount = 1;
      const IOReturn result = IOConnectCallScalarMethod(connect, 0, &in, 1, &out, &outCount);
      std::lock_guard guard(lock);
      // A failed call stores the highest 64-bit value. The wait below then ends at once with a
      // wrong number, not after its time limit.
      results[i] = result == kIOReturnSuccess && outCount == 1 ? out : ~uint64_t{0};
      changed.notify_all();
    });
    // Taking the call off the socket before the next thread starts makes calls[i] the call of
    // caller i.
    auto call = kernel.readCall();
    ASSERT_TRUE(call.has_value());
    ASSERT_EQ(call->scalars.at(0), 100u * static_cast<uint64_t>(i));
    calls.push_back(*call);
  }
  // The first caller's reply first (it reads it, then passes the reading), then the others backwards,
  // each only once the one before has returned.
  for (size_t i : {size_t{0}, size_t{3}, size_t{2}, size_t{1}}) {
    ASSERT_TRUE(kernel.answer(calls[i]));
    std::unique_lock guard(lock);
    // Waits until this caller has stored its result, so the next reply is sent only after the
    // reading could pass on.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return results[i].has_value(); }))
        << "caller " << i;
    EXPECT_EQ(*results[i], 100u * static_cast<uint64_t>(i) + 1) << "caller " << i;
  }
  for (auto& caller : callers) caller.join();
  // A kernel side that ends the connection fails a waiting caller, and IOServiceClose returns at its end.
  std::atomic<IOReturn> late{-1};
  std::thread waiting([&] {
    const uint64_t in = 9;
    uint64_t out = 0;
    uint32_t outCount = 1;
    late = IOConnectCallScalarMethod(connect, 0, &in, 1, &out, &outCount);
  });
  // Once its frame has arrived, the caller has sent its call and can only be waiting for the reply
  // when the connection ends.
  ASSERT_TRUE(kernel.readCall().has_value());
  ::shutdown(kernel.fd(), SHUT_RDWR);
  waiting.join();
  EXPECT_EQ(late.load(), kIOReturnNoDevice);
  IOServiceClose(connect);
}

TEST_F(UserClientTransport, AClosedConnectionIsTheClientsDeathAndEndsItsWaitingCalls) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  std::atomic<IOReturn> blockedResult{-1};
  std::thread blocked(
      [&] { blockedResult = IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr); });
  waitBlocked(1);
  // Closing with a call still inside the service ends the connection instead of closing it in
  // order: the service counts a death, and the waiting call fails.
  IOServiceClose(connect);
  blocked.join();
  EXPECT_EQ(blockedResult.load(), kIOReturnNoDevice);
  std::unique_lock guard(gate_.lock);
  // Waits for the count, because here the death is allowed to arrive after the calls have ended.
  EXPECT_TRUE(
      gate_.changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate_.deaths.load() == 1; }));
}

TEST_F(UserClientTransport, AnIdleCloseIsACloseAndAConnectionThatJustEndsIsADeath) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  uint64_t in = 1, out = 0;
  uint32_t outCount = 1;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, 0, &in, 1, &out, &outCount), kIOReturnSuccess);
  // No call is outstanding, so this one must be counted as a close.
  IOServiceClose(connect);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server_->path().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Four zero bytes open the service with type 0.
  uint8_t open[4] = {};
  ASSERT_EQ(::write(fd, open, 4), 4);
  uint8_t answer[4];
  // Once the answer has been read, the service has created the client, so ending the connection
  // now must be reported to it.
  ASSERT_EQ(::read(fd, answer, 4), 4);
  ::close(fd);  // as a process that ends without closing
  std::unique_lock guard(gate_.lock);
  // One of each: neither ending may be counted as the other, or as both.
  EXPECT_TRUE(gate_.changed.wait_for(guard, std::chrono::seconds(60),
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
  // Offset 8 is the scalar count, and 1000 is far over the limit of 16. The header alone has to be
  // enough for the refusal, as no body is sent.
  iokit::frame::putLE32(&header[8], 1000);  // a thousand scalars
  ASSERT_EQ(::write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
  EXPECT_EQ(::read(fd, answer, 4), 0);  // closed by the host
  ::close(fd);
  uint64_t in = 1, out = 0;
  uint32_t outCount = 1;
  // A connection opened before the bad frame must still work.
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
  // stop() must end calls that are still blocked in the service and not wait for them to finish by
  // themselves. TearDown calls it once more, so a second call has to be harmless.
  server_->stop();
  blocked.join();
  EXPECT_EQ(blockedResult.load(), kIOReturnNoDevice);
  // Read without waiting: the death must have been reported by the time stop() has returned.
  EXPECT_EQ(gate_.deaths.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(sysroot_.path() / "run/iokit/TestService"));
  // The client's handle outlives the server and must still be given back.
  IOServiceClose(connect);
}

// The platform's IOServiceClose is synchronous: when it returns, the service has run clientClose (or
// clientDied for a connection that was ended first), however long that takes.
TEST_F(UserClientTransport, CloseReturnsOnceTheServiceHasSeenTheClientGo) {
  // Long enough that a close that returned early would find the count still at 0.
  gate_.goingTakes = std::chrono::milliseconds(300);
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  IOServiceClose(connect);
  EXPECT_EQ(gate_.closes.load(), 1);
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  iokit::disconnect(connect);
  // The connection has already ended, yet this must still wait until clientDied has run.
  IOServiceClose(connect);
  EXPECT_EQ(gate_.deaths.load(), 1);
}

TEST_F(UserClientTransport, ARefusedCallHandsBackNoOutputs) {
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  uint64_t in[2] = {41, 0};
  uint64_t out[4] = {};
  uint8_t back[64] = {};
  const struct {
    const char* what;
    uint32_t selector, scalarsIn;
  } cases[] = {
      {"a wrong scalar count", 0, 2},
      {"a selector beyond the table", 9, 0},
  };
  for (const auto& c : cases) {
    // Room is offered for outputs that the selector does not produce, so a size left untouched
    // would show as 4 or 64.
    uint32_t outCount = 4;
    size_t outSize = sizeof back;
    EXPECT_EQ(
        IOConnectCallMethod(connect, c.selector, in, c.scalarsIn, nullptr, 0, out, &outCount, back, &outSize),
        kIOReturnBadArgument)
        << c.what;
    // The caller may use these sizes without looking at the result first, so a refused call must
    // report nothing returned.
    EXPECT_EQ(outCount, 0u) << c.what;
    EXPECT_EQ(outSize, 0u) << c.what;
  }
  IOServiceClose(connect);
}

TEST_F(UserClientTransport, AConnectionThatSendsNoWholeOpenFrameIsClosedAtItsTimeOut) {
  restart({.maxConnections = 64, .openTimeout = std::chrono::milliseconds(100)});
  const int silent = connectRaw();
  const int half = connectRaw();
  // Two of the four bytes of an open frame: data that has started to arrive must not lift the time
  // limit.
  ASSERT_EQ(::write(half, "\0\0", 2), 2);
  // Closed without an answer, because no complete open was ever received.
  EXPECT_EQ(untilClosed(silent), std::vector<uint8_t>{});
  EXPECT_EQ(untilClosed(half), std::vector<uint8_t>{});
  ::close(silent);
  ::close(half);
  io_connect_t connect = nullptr;
  // The server must still accept clients after dropping those two, and they must not have been
  // counted as closes.
  ASSERT_EQ(IOServiceOpen("TestService", 0, &connect), kIOReturnSuccess);
  IOServiceClose(connect);
  EXPECT_EQ(gate_.closes.load(), 1);
}

TEST_F(UserClientTransport, BeyondItsConnectionLimitAnOpenIsRefusedUntilOneGoes) {
  // The long time-out keeps the silent connection below from being dropped, so it holds its place
  // throughout the test.
  restart({.maxConnections = 3, .openTimeout = std::chrono::seconds(600)});
  io_connect_t first = nullptr;
  io_connect_t second = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &first), kIOReturnSuccess);
  ASSERT_EQ(IOServiceOpen("TestService", 0, &second), kIOReturnSuccess);
  // Takes the third and last place without sending a byte; a connection counts from its start and
  // not from its open frame.
  const int silent = connectRaw();
  io_connect_t refused = nullptr;
  EXPECT_EQ(IOServiceOpen("TestService", 0, &refused), kIOReturnNoResources);
  // A raw connection beyond the limit gets the same answer and its end, whether or not it sent its type.
  const int late = connectRaw();
  std::vector<uint8_t> answer(4);
  // The answer to an open is the result code as four bytes, low byte first.
  iokit::frame::putLE32(answer.data(), static_cast<uint32_t>(kIOReturnNoResources));
  EXPECT_EQ(untilClosed(late), answer);
  ::close(late);
  // A close frees its place at once; a silent connection that goes frees its place when the server sees it.
  IOServiceClose(first);
  // Succeeds without a retry because IOServiceClose returns only after the server is done with the
  // old connection.
  ASSERT_EQ(IOServiceOpen("TestService", 0, &first), kIOReturnSuccess);
  ::close(silent);
  // Nothing tells the test when the server notices the closed socket, so it asks every 5 ms for up
  // to 60 s. The two open clients are the ones that remain.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       server_->connections() > 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server_->connections(), 2u);
  io_connect_t third = nullptr;
  ASSERT_EQ(IOServiceOpen("TestService", 0, &third), kIOReturnSuccess);
  IOServiceClose(third);
  IOServiceClose(second);
  IOServiceClose(first);
}

}  // namespace
