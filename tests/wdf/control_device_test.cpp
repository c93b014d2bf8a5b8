#include "platform/kernel/control_device_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/wdf_dispatch_pool.h"
#include "platform/sysroot/control_frame.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "tests/wdf/socket_client.h"
#include "tests/wdf/test_driver.h"

namespace {

using kernel::wdf::ControlDeviceServer;
using tethra::sysroot::ControlKind;
using wdf_test::completeWith;
using wdf_test::Reply;
using wdf_test::Signal;
using wdf_test::SocketClient;
using wdf_test::TestDriver;

constexpr GUID kControlGuid = {0xC18CFD1D, 0x1B44, 0x4368, {0x87, 0xA6, 0x48, 0x61, 0x36, 0x3D, 0xD9, 0x8C}};
constexpr const char* kControlGuidText = "{C18CFD1D-1B44-4368-87A6-4861363DD98C}";

constexpr uint32_t kEcho = 0x222000;      // output = input bytes inverted, information = outLen
constexpr uint32_t kOversize = 0x222004;  // information beyond outLen
constexpr uint32_t kFail = 0x222008;      // STATUS_INVALID_BUFFER_SIZE
constexpr uint32_t kBlock = 0x22200C;     // waits until the test releases it
constexpr uint32_t kCaller = 0x222010;    // answers the requestor's process id
constexpr uint32_t kHold = 0x222014;      // kept by the driver until the test completes it

uint32_t statusBits(NTSTATUS status) {
  return static_cast<uint32_t>(status);
}

// What the test driver saw; the callbacks reach it through a global, as driver code reaches its globals.
struct Observed {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<WDFREQUEST> reads;
  std::vector<WDFREQUEST> held;
  int cancels = 0;
  size_t readLength = 0;
  ULONG callerProcess = 0;
  uint32_t callerUser = 0;
  Signal release;

  template <typename Condition>
  bool waitUntil(Condition condition) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), condition);
  }
};
Observed* gObserved = nullptr;

void readCancelled(WDFREQUEST request) {
  {
    std::lock_guard guard(gObserved->lock);
    ++gObserved->cancels;
    gObserved->changed.notify_all();
  }
  WdfRequestComplete(request, STATUS_CANCELLED);
}

void onControl(WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  PVOID buffer = nullptr;
  switch (code) {
    case kEcho: {
      if (inputLength > 0) {
        ASSERT_EQ(WdfRequestRetrieveInputBuffer(request, 1, &buffer, nullptr), STATUS_SUCCESS);
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < inputLength; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
      }
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, outputLength);
      return;
    }
    case kOversize:
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, outputLength + 100);
      return;
    case kFail:
      WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
      return;
    case kBlock:
      gObserved->release.wait();
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kCaller: {
      const ULONG process = WdfRequestGetRequestorProcessId(request);
      {
        std::lock_guard guard(gObserved->lock);
        gObserved->callerProcess = process;
        gObserved->callerUser = kernel::wdf::requestorUserId(request);
      }
      std::vector<uint8_t> answer(4);
      std::memcpy(answer.data(), &process, 4);
      completeWith(request, STATUS_SUCCESS, answer);
      return;
    }
    case kHold: {
      std::lock_guard guard(gObserved->lock);
      gObserved->held.push_back(request);
      gObserved->changed.notify_all();
      return;
    }
    default:
      WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// The event read: held, cancelable, until the test posts something or the handle goes.
void onRead(WDFQUEUE, WDFREQUEST request, size_t length) {
  if (WdfRequestMarkCancelableEx(request, readCancelled) != STATUS_SUCCESS) {
    WdfRequestComplete(request, STATUS_CANCELLED);
    return;
  }
  std::lock_guard guard(gObserved->lock);
  gObserved->readLength = length;
  gObserved->reads.push_back(request);
  gObserved->changed.notify_all();
}

class ControlDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::poolResetAccounting();
    gObserved = &observed_;
  }
  void TearDown() override {
    observed_.release.set();
    server_->stop();
    driver_.reset();
    gObserved = nullptr;
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }

  void loadDriver() {
    TestDriver::Options options;
    options.behaviour.deviceControl = onControl;
    options.behaviour.read = onRead;
    options.interfaces = {kControlGuid};
    driver_ = std::make_unique<TestDriver>(options);
    ASSERT_EQ(driver_->addStatus(), STATUS_SUCCESS);
  }
  void startAll(kernel::wdf::ControlDeviceLimits limits = {}) {
    server_.emplace(limits);
    ASSERT_EQ(server_->start(), STATUS_SUCCESS);
    loadDriver();
  }

  static std::filesystem::path socketPath() {
    return tethra::sysroot::deviceInterfaceSocket(kControlGuidText, 0);
  }

  // The driver finishes the oldest held read with `data`, as when an event is posted.
  void finishRead(size_t index, std::vector<uint8_t> data) {
    WDFREQUEST request = nullptr;
    {
      std::lock_guard guard(observed_.lock);
      request = observed_.reads.at(index);
    }
    ASSERT_EQ(WdfRequestUnmarkCancelable(request), STATUS_SUCCESS);
    completeWith(request, STATUS_SUCCESS, data);
  }

  tethra::sysroot::ScopedSysroot sysroot_;  // first made, last gone: threads end before it does
  Observed observed_;
  std::unique_ptr<TestDriver> driver_;
  std::optional<ControlDeviceServer> server_{std::in_place};
};

TEST_F(ControlDeviceTest, IoControlRequestsMakeTheRoundTripWithBufferedMethodRules) {
  startAll();
  SocketClient client(socketPath());
  ASSERT_TRUE(client.connected());

  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outLen;
    NTSTATUS status;
    std::vector<uint8_t> data;
  };
  const std::vector<uint8_t> abc{0x0A, 0x0B, 0x0C};
  const std::vector<uint8_t> six{1, 2, 3, 4, 5, 6};
  std::vector<Case> cases{
      {kEcho, abc, 5, STATUS_SUCCESS, {0xF5, 0xF4, 0xF3, 0, 0}},  // the rest of the buffer is zero
      {kEcho, six, 2, STATUS_SUCCESS, {0xFE, 0xFD}},              // output written over the input
      {kEcho, {}, 0, STATUS_SUCCESS, {}},
      {kOversize, abc, 4, STATUS_SUCCESS, {0x0A, 0x0B, 0x0C, 0}},  // never more than outLen
      {kFail, abc, 8, STATUS_INVALID_BUFFER_SIZE, {}},
      {0x222FFC, {}, 4, STATUS_INVALID_DEVICE_REQUEST, {}},
  };
  for (uint32_t id = 0; id < cases.size(); ++id)
    client.ioctl(100 + id, cases[id].code, cases[id].input, cases[id].outLen);

  std::map<uint32_t, Reply> replies;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto reply = client.nextReply();
    ASSERT_TRUE(reply);
    replies[reply->id] = *reply;
  }
  for (uint32_t id = 0; id < cases.size(); ++id) {
    ASSERT_EQ(replies.count(100 + id), 1u) << id;
    EXPECT_EQ(replies[100 + id].status, statusBits(cases[id].status)) << id;
    EXPECT_EQ(replies[100 + id].data, cases[id].data) << id;
  }
}

TEST_F(ControlDeviceTest, APendingReadCompletesLaterWhileOtherRequestsAreAnswered) {
  startAll();
  SocketClient client(socketPath());
  client.read(1, 4096);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == 1; }));

  client.ioctl(2, kEcho, {0x01}, 1);
  auto first = client.nextReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 2u);
  EXPECT_EQ(first->data, std::vector<uint8_t>{0xFE});

  finishRead(0, {0x02});
  auto second = client.nextReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 1u);
  EXPECT_EQ(second->status, statusBits(STATUS_SUCCESS));
  EXPECT_EQ(second->data, std::vector<uint8_t>{0x02});
}

TEST_F(ControlDeviceTest, AClosedHandleCancelsItsPendingReadAndDropsLaterCompletions) {
  startAll();
  auto client = std::make_unique<SocketClient>(socketPath());
  client->ioctl(1, kBlock, {}, 0);
  client->read(2, 4096);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == 1; }));

  client.reset();
  EXPECT_TRUE(observed_.waitUntil([&] { return observed_.cancels == 1; }));
  observed_.release.set();  // the blocked request finishes for a handle that is gone

  SocketClient other(socketPath());
  other.ioctl(3, kEcho, {}, 0);
  auto reply = other.nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 3u);
}

struct Malformed {
  const char* name;
  std::vector<uint8_t> frame;
};

void PrintTo(const Malformed& m, std::ostream* os) {
  *os << m.name;
}

class MalformedFrameTest : public ControlDeviceTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedFrameTest, ClosesThatConnectionOnly) {
  startAll();
  SocketClient good(socketPath());
  SocketClient bad(socketPath());
  bad.read(7, 4096);  // outstanding when the bad frame comes: it is cancelled with the connection
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == 1; }));

  bad.sendBytes(GetParam().frame);
  EXPECT_TRUE(bad.closedByServer());
  EXPECT_TRUE(observed_.waitUntil([&] { return observed_.cancels == 1; }));

  good.ioctl(1, kEcho, {0x10}, 1);
  auto reply = good.nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, std::vector<uint8_t>{0xEF});
}

std::vector<uint8_t> readWithInput() {
  const std::vector<uint8_t> input{1};
  return tethra::sysroot::encodeControlRequest(1, ControlKind::kRead, 0, input, 8);
}

std::vector<uint8_t> withByte(std::vector<uint8_t> frame, size_t offset, uint8_t value) {
  frame[offset] = value;
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Wdf, MalformedFrameTest,
    ::testing::Values(
        Malformed{
            "UnknownKind",
            withByte(tethra::sysroot::encodeControlRequest(1, ControlKind::kIoctl, kEcho, {}, 0), 4, 3)},
        Malformed{
            "InputLongerThanAnyBuffer",
            withByte(tethra::sysroot::encodeControlRequest(1, ControlKind::kIoctl, kEcho, {}, 0), 12, 0x10)},
        Malformed{
            "OutputLongerThanAnyBuffer",
            withByte(tethra::sysroot::encodeControlRequest(1, ControlKind::kIoctl, kEcho, {}, 0), 16, 0x10)},
        Malformed{"ReadCarryingInput", readWithInput()},
        Malformed{"IdStillOutstanding",
                  tethra::sysroot::encodeControlRequest(7, ControlKind::kIoctl, kEcho, {}, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlDeviceTest, SocketsFollowTheInterfacesAndTheServer) {
  ASSERT_EQ(server_->start(), STATUS_SUCCESS);
  loadDriver();  // registered while the server runs
  struct stat info;
  ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat(socketPath().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0770u);

  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  ASSERT_EQ(server_->start(), STATUS_SUCCESS);  // the interface registered earlier is served again
  EXPECT_TRUE(std::filesystem::exists(socketPath()));
  SocketClient client(socketPath());
  client.ioctl(1, kEcho, {}, 0);
  EXPECT_TRUE(client.nextReply());

  driver_->unload();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  client.ioctl(2, kEcho, {}, 0);
  auto reply = client.nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, statusBits(STATUS_DELETE_PENDING));
}

TEST_F(ControlDeviceTest, AStaleSocketIsReplacedButALiveOneOrAnotherFileIsLeftAlone) {
  loadDriver();
  const std::filesystem::path path = socketPath();
  std::filesystem::create_directories(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);

  {  // a socket left by a host that ended
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    ASSERT_EQ(server_->start(), STATUS_SUCCESS);
    SocketClient client(path);
    client.ioctl(1, kEcho, {}, 0);
    EXPECT_TRUE(client.nextReply());
    server_->stop();
  }
  {  // another host serves it
    const int live = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(live, 1), 0);
    EXPECT_EQ(server_->start(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_FALSE(server_->running());
    EXPECT_TRUE(std::filesystem::exists(path));
    ::close(live);
    std::filesystem::remove(path);
  }
  {  // not a socket at all
    std::ofstream(path) << "data";
    EXPECT_EQ(server_->start(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
  }
}

// The caller is who the kernel says is on the other end, whatever the process sends.
TEST_F(ControlDeviceTest, TheRequestorIsThePeerProcessFromTheSocket) {
  startAll();
  const std::string path = socketPath().string();
  const std::vector<uint8_t> frame =
      tethra::sysroot::encodeControlRequest(9, ControlKind::kIoctl, kCaller, {}, 4);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(3);
    uint8_t reply[4 + 16];  // the open status, then the reply
    size_t got = 0;
    while (got < sizeof(reply)) {
      const ssize_t n = ::read(fd, reply + got, sizeof(reply) - got);
      if (n <= 0) ::_exit(4);
      got += static_cast<size_t>(n);
    }
    ::_exit(reply[8] == 0 && reply[9] == 0 && reply[10] == 0 && reply[11] == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard guard(observed_.lock);
  EXPECT_EQ(observed_.callerProcess, static_cast<ULONG>(child));
  EXPECT_EQ(observed_.callerUser, static_cast<uint32_t>(::getuid()));
}

TEST_F(ControlDeviceTest, ShutdownWithHandlesOpenCancelsTheirRequestsAndLeavesNothingBehind) {
  startAll();
  SocketClient reader(socketPath());
  SocketClient halfway(socketPath());
  reader.read(1, 4096);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == 1; }));
  const std::vector<uint8_t> input{1, 2, 3};
  std::vector<uint8_t> frame = tethra::sysroot::encodeControlRequest(2, ControlKind::kIoctl, kEcho, input, 3);
  frame.resize(frame.size() - 2);
  halfway.sendBytes(frame);

  server_->stop();
  EXPECT_EQ(observed_.cancels, 1);
  EXPECT_TRUE(reader.closedByServer());
  EXPECT_TRUE(halfway.closedByServer());
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  driver_.reset();
  EXPECT_EQ(kernel::poolUsage(kernel::wdf::kObjectTag).blocks, 0u);
}

TEST_F(ControlDeviceTest, AConnectionWithTooManyRequestsOutstandingIsReadNoFurther) {
  startAll();
  SocketClient client(socketPath());
  const size_t limit = kernel::wdf::ControlDeviceConnection::kMaxOutstanding;
  for (uint32_t id = 0; id <= limit; ++id) client.ioctl(id, kHold, {}, 0);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.held.size() == limit; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong delivery to show
  {
    std::lock_guard guard(observed_.lock);
    EXPECT_EQ(observed_.held.size(), limit);
  }

  for (size_t answered = 0; answered <= limit; ++answered) {
    ASSERT_TRUE(observed_.waitUntil([&] { return observed_.held.size() > answered; }));
    WDFREQUEST request = nullptr;
    {
      std::lock_guard guard(observed_.lock);
      request = observed_.held[answered];
    }
    WdfRequestComplete(request, STATUS_SUCCESS);
    ASSERT_TRUE(client.nextReply());
  }
}

// Another user, for the per-user shares: only root can run a process as someone else. That process keeps
// the group, which the sysroot's folders give access to.
constexpr uid_t kOtherUser = 4242;

bool canActAsAnotherUser(const std::filesystem::path& sysroot) {
  return ::geteuid() == 0 && ::chmod(sysroot.c_str(), 0750) == 0;
}

// In a child of the test: becomes `user` (0: stays who it is). Raw system calls: the child is a copy of
// a threaded process, and only its own credentials change.
bool becomeUser(uid_t user) {
  return user == 0 || (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setuid, user) == 0);
}

// A connected socket whose receives end after 20 s, so a child never waits for ever; -1 when it fails.
int connectWithLimit(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const timeval limit{20, 0};
  if (fd < 0) return -1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A process of its own (of `user`, see becomeUser) connects and reports its open status in its exit code
// (0 admitted, 1 refused, 2 no answer). Only system calls run between fork and exit, as the parent has
// threads.
int openStatusOfAnotherProcess(const std::filesystem::path& path, uid_t user = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!becomeUser(user)) ::_exit(3);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = connectWithLimit(address);
    uint8_t status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (fd < 0 || ::recv(fd, status, sizeof(status), MSG_WAITALL) != 4) ::_exit(2);
    ::_exit(status[0] == 0 && status[1] == 0 && status[2] == 0 && status[3] == 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ControlDeviceTest, OneProcessCannotTakeEveryHandleAndARefusedOpenFailsVisibly) {
  kernel::ScopedManualClock clock;  // the refusal log's period does not pass
  kernel::DebugPrintCapture log;
  kernel::wdf::ControlDeviceLimits limits;
  limits.maxConnections = 3;
  limits.maxConnectionsPerProcess = 2;
  startAll(limits);
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<SocketClient>(socketPath()));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int i = 0; i < 2; ++i) {
    SocketClient refused(socketPath());
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.openStatus(), statusBits(STATUS_TOO_MANY_OPENED_FILES));
  }
  EXPECT_EQ(log.count("a handle was refused"), 1u) << "the refusals share one line per period";

  EXPECT_EQ(openStatusOfAnotherProcess(socketPath()), 0) << "another process still gets a handle";

  // A handle that closes frees its place for the same process.
  clients.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 1000 && !admitted; ++attempt) {
    SocketClient again(socketPath());
    admitted = again.connected();
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(admitted);
  clients.back()->ioctl(1, kEcho, {1, 2}, 2);
  const auto reply = clients.back()->nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, statusBits(STATUS_SUCCESS));
}

// A process of its own (of `user`, see becomeUser): opens `count` handles and sends `reads` event reads
// on each, tells through a pipe how many handles were admitted and how many reads reached the driver
// (those not refused at once), keeps them until the parent closes its end of the other pipe (or goes),
// then exits. Only system calls run between fork and exit, as the parent has threads.
class HoldingProcess {
 public:
  HoldingProcess(const std::filesystem::path& path, int count, uint32_t reads = 0, uid_t user = 0) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    // Built before the fork: the child only sends them.
    std::vector<uint8_t> frames;
    for (uint32_t id = 0; id < reads; ++id) {
      const auto read = tethra::sysroot::encodeControlRequest(id, ControlKind::kRead, 0, {}, 4096);
      frames.insert(frames.end(), read.begin(), read.end());
    }
    // After the reads, a request whose reply says the host has taken or refused every one of them.
    const auto marker = tethra::sysroot::encodeControlRequest(reads, ControlKind::kIoctl, kEcho, {}, 0);
    frames.insert(frames.end(), marker.begin(), marker.end());
    child_ = ::fork();
    if (child_ == 0) {
      // Nothing of the parent's stays open here: another holder's pipe end would keep that one waiting.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != ready[1] && fd != hold[0]) ::close(fd);
      }
      if (!becomeUser(user)) ::_exit(3);
      uint8_t admitted[2] = {0, 0};  // handles, reads
      for (int i = 0; i < count; ++i) {
        const int fd = connectWithLimit(address);
        uint8_t status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (fd < 0 || ::recv(fd, status, sizeof(status), MSG_WAITALL) != 4 ||
            (status[0] | status[1] | status[2] | status[3]) != 0) {
          if (fd >= 0) ::close(fd);
          continue;
        }
        ++admitted[0];  // kept open
        if (reads == 0) continue;
        if (::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frames.size()))
          ::_exit(4);
        // Refused reads are answered at once; the reads the driver holds are not answered at all.
        uint32_t refused = 0;
        for (;;) {
          uint8_t header[12];
          if (::recv(fd, header, sizeof(header), MSG_WAITALL) != static_cast<ssize_t>(sizeof(header)))
            ::_exit(5);
          uint32_t id = 0;
          uint32_t information = 0;
          std::memcpy(&id, header, 4);
          std::memcpy(&information, header + 8, 4);
          uint8_t data[64];
          if (information > sizeof(data) || (information != 0 && ::recv(fd, data, information, MSG_WAITALL) !=
                                                                     static_cast<ssize_t>(information)))
            ::_exit(6);
          if (id == reads) break;
          ++refused;
        }
        admitted[1] = static_cast<uint8_t>(admitted[1] + reads - refused);
      }
      [[maybe_unused]] const ssize_t told = ::write(ready[1], admitted, sizeof(admitted));
      uint8_t byte = 0;
      [[maybe_unused]] const ssize_t ended = ::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = ready[0];
    hold_ = hold[1];
  }
  ~HoldingProcess() { exit(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  // Handles admitted; -1 when the process could not be had.
  int admitted() { return report() ? report_[0] : -1; }
  // Reads that reached the driver; -1 when the process could not be had.
  int readsAdmitted() { return report() ? report_[1] : -1; }
  void exit() {
    if (hold_ >= 0) ::close(hold_);
    if (ready_ >= 0) ::close(ready_);
    hold_ = ready_ = -1;
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  bool report() {
    if (!reported_ && ready_ >= 0)
      reported_ = ::read(ready_, report_, sizeof(report_)) == static_cast<ssize_t>(sizeof(report_));
    return reported_;
  }

  pid_t child_ = -1;
  int ready_ = -1;
  int hold_ = -1;
  bool reported_ = false;
  uint8_t report_[2] = {0, 0};
};

// Another program's first steps, in a process of its own (of `user`, see becomeUser): open, an event read
// (held by the driver) and a request; exit code 0 when all three were served.
int eventReadAndRequestOfAnotherProcess(const std::filesystem::path& path, uid_t user = 0) {
  const auto read = tethra::sysroot::encodeControlRequest(1, ControlKind::kRead, 0, {}, 4096);
  const std::vector<uint8_t> one{1};
  const auto echo = tethra::sysroot::encodeControlRequest(2, ControlKind::kIoctl, kEcho, one, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!becomeUser(user)) ::_exit(5);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = connectWithLimit(address);
    uint8_t status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (fd < 0 || ::recv(fd, status, sizeof(status), MSG_WAITALL) != 4 ||
        (status[0] | status[1] | status[2] | status[3]) != 0) {
      ::_exit(2);
    }
    if (::send(fd, read.data(), read.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(read.size()) ||
        ::send(fd, echo.data(), echo.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(echo.size())) {
      ::_exit(3);
    }
    // The read stays in the driver: the first reply is the request's, unless the read was refused.
    uint8_t reply[13] = {};
    if (::recv(fd, reply, sizeof(reply), MSG_WAITALL) != static_cast<ssize_t>(sizeof(reply))) ::_exit(4);
    const bool served = reply[0] == 2 && (reply[4] | reply[5] | reply[6] | reply[7]) == 0;
    ::_exit(served ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One process keeps 4 handles with 64 event reads on each: it gets its share of the driver's budget, the
// rest is refused (in one log line), and another program still gets its handle, its event read and its
// request. Once the hog is gone everything is free again.
TEST_F(ControlDeviceTest, AHoggingProcessGetsItsShareAndAnotherProgramIsServed) {
  kernel::ScopedManualClock clock;  // the refusal log's period does not pass
  kernel::DebugPrintCapture log;
  const kernel::wdf::ControlDeviceLimits limits;
  startAll(limits);
  std::vector<std::unique_ptr<SocketClient>> hog;
  uint32_t refused = 0;
  for (int h = 0; h < 4; ++h) {
    hog.push_back(std::make_unique<SocketClient>(socketPath()));
    ASSERT_TRUE(hog.back()->connected());
    for (uint32_t id = 0; id < 64; ++id) hog.back()->read(id, 4096);
  }
  const size_t share = limits.maxRequestsPerProcess;
  for (auto& client : hog) {
    while (refused < 4 * 64 - share) {
      const auto reply = client->nextReply(std::chrono::milliseconds(200));
      if (!reply) break;
      EXPECT_EQ(reply->status, statusBits(STATUS_INSUFFICIENT_RESOURCES));
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4 * 64 - share);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == share; }));
  EXPECT_EQ(log.count("request refused"), 1u) << "the refusals share one line per period";

  EXPECT_EQ(eventReadAndRequestOfAnotherProcess(socketPath()), 0);
  {
    std::lock_guard guard(observed_.lock);
    EXPECT_EQ(observed_.reads.size(), share + 1) << "the other program's event read reached the driver";
  }

  hog.clear();  // the hog exits: its reads are cancelled
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.cancels == static_cast<int>(share) + 1; }));
  // The budget is given back as each cancelled read's completion reaches the transport.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->requestsInDriver() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server_->requestsInDriver(), 0u);
  SocketClient next(socketPath());
  for (uint32_t id = 0; id < share; ++id) next.read(id, 4096);
  EXPECT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == 2 * share + 1; }));
}

// Programs of one user that hog handles reach their user's share; a new program of the same user still
// gets its first handle from the few beyond the share, and once they are gone their places are free again.
TEST_F(ControlDeviceTest, OneUsersProgramsCannotTakeEveryHandle) {
  kernel::wdf::ControlDeviceLimits limits;
  limits.maxConnections = 12;
  limits.maxConnectionsPerProcess = 4;
  limits.maxConnectionsPerUser = 8;
  limits.connectionReservePerUser = 2;
  startAll(limits);
  std::vector<std::unique_ptr<HoldingProcess>> hogs;
  int admitted = 0;
  for (int i = 0; i < 3; ++i) {
    hogs.push_back(std::make_unique<HoldingProcess>(socketPath(), 4));
    admitted += hogs.back()->admitted();
  }
  EXPECT_EQ(admitted, 9) << "4 + 4, then only the third program's first handle";
  EXPECT_EQ(openStatusOfAnotherProcess(socketPath()), 0) << "a new program still gets its handle";

  hogs.clear();
  int again = -1;
  for (int attempt = 0; attempt < 1000 && again != 4; ++attempt) {
    HoldingProcess next(socketPath(), 4);
    again = next.admitted();
    if (again != 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // closes still on their way
  }
  EXPECT_EQ(again, 4);
}

// Many programs of one user with one handle each: first handles count against the user's share too, so
// handles are left for another user's program.
TEST_F(ControlDeviceTest, ManyProgramsOfOneUserLeaveHandlesForAnotherUser) {
  kernel::wdf::ControlDeviceLimits limits;
  limits.maxConnections = 12;
  limits.maxConnectionsPerUser = 8;
  limits.connectionReservePerUser = 2;
  startAll(limits);
  std::vector<std::unique_ptr<HoldingProcess>> programs;
  int admitted = 0;
  for (int i = 0; i < 14; ++i) {
    programs.push_back(std::make_unique<HoldingProcess>(socketPath(), 1));
    admitted += programs.back()->admitted();
  }
  EXPECT_EQ(admitted, 10) << "the user's share and the few first handles beyond it";
  if (!canActAsAnotherUser(sysroot_.path())) GTEST_SKIP() << "only root can open a handle as another user";
  EXPECT_EQ(openStatusOfAnotherProcess(socketPath(), kOtherUser), 0)
      << "another user's program gets a handle";
}

// 40 programs of one user keep 16 event reads each: the user gets its share of the requests, each further
// program its first few from the reserve. A new program of the same user still gets its event read and a
// request, and a program of another user all of its reads.
TEST_F(ControlDeviceTest, ManyProgramsOfOneUserCannotStarveAnotherProgramsRequests) {
  const kernel::wdf::ControlDeviceLimits limits;
  startAll(limits);
  constexpr int kPrograms = 40;
  constexpr uint32_t kReads = 16;
  std::vector<std::unique_ptr<HoldingProcess>> programs;
  size_t reads = 0;
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(std::make_unique<HoldingProcess>(socketPath(), 1, kReads));
    ASSERT_EQ(programs.back()->admitted(), 1) << i;
    reads += static_cast<size_t>(programs.back()->readsAdmitted());
  }
  const size_t withinShare = limits.maxRequestsPerUser / kReads;  // programs served in full
  EXPECT_EQ(reads, limits.maxRequestsPerUser + (kPrograms - withinShare) * limits.reservedRequestsPerProcess);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == reads; }));

  EXPECT_EQ(eventReadAndRequestOfAnotherProcess(socketPath()), 0) << "a new program of the same user";
  if (!canActAsAnotherUser(sysroot_.path())) GTEST_SKIP() << "only root can send requests as another user";
  HoldingProcess other(socketPath(), 1, kReads, kOtherUser);
  EXPECT_EQ(other.admitted(), 1);
  EXPECT_EQ(other.readsAdmitted(), static_cast<int>(kReads)) << "another user's program has its own share";
}

TEST_F(ControlDeviceTest, RequestsBeyondTheBudgetAreRefusedAndTheNextClientIsServed) {
  kernel::wdf::ControlDeviceLimits limits;
  limits.maxRequests = 4;
  limits.maxBufferBytes = 64 * 1024;
  startAll(limits);
  SocketClient flood(socketPath());
  for (uint32_t id = 0; id < 6; ++id) flood.ioctl(id, kHold, {}, 16);
  std::map<uint32_t, uint32_t> refused;
  for (int i = 0; i < 2; ++i) {
    const auto reply = flood.nextReply();
    ASSERT_TRUE(reply);
    refused[reply->id] = reply->status;
  }
  EXPECT_EQ(refused, (std::map<uint32_t, uint32_t>{{4, statusBits(STATUS_INSUFFICIENT_RESOURCES)},
                                                   {5, statusBits(STATUS_INSUFFICIENT_RESOURCES)}}));
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.held.size() == 4; }));
  EXPECT_EQ(server_->requestsInDriver(), 4u);

  for (WDFREQUEST request : observed_.held) WdfRequestComplete(request, STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(flood.nextReply());
  EXPECT_EQ(server_->requestsInDriver(), 0u);
  EXPECT_EQ(server_->bytesInDriver(), 0u);

  // Buffer bytes count as well: one request larger than the whole budget is refused, a small one is not.
  SocketClient next(socketPath());
  next.ioctl(7, kEcho, {}, 64 * 1024 + 1);
  next.ioctl(8, kEcho, {1}, 1);
  const auto large = next.nextReply();
  const auto small = next.nextReply();
  ASSERT_TRUE(large && small);
  EXPECT_EQ(large->status, statusBits(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_EQ(small->status, statusBits(STATUS_SUCCESS));
}

TEST_F(ControlDeviceTest, AReadIsCutToTheLengthTheDriverCanUse) {
  kernel::wdf::ControlDeviceLimits limits;
  limits.maxReadLength = 4096;
  startAll(limits);
  SocketClient client(socketPath());
  client.read(1, tethra::sysroot::kMaxControlBuffer);
  ASSERT_TRUE(observed_.waitUntil([&] { return observed_.reads.size() == 1; }));
  EXPECT_EQ(observed_.readLength, 4096u);
  EXPECT_EQ(server_->bytesInDriver(), 4096u);
  finishRead(0, {2});
  const auto reply = client.nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, (std::vector<uint8_t>{2}));
}

TEST_F(ControlDeviceTest, ARequestWithoutAThreadToRunOnFailsAndTheNextIsServed) {
  startAll();
  SocketClient client(socketPath());
  kernel::wdf::DispatchPool::failNextThreadStarts(1000);
  client.ioctl(1, kEcho, {1}, 1);
  auto reply = client.nextReply();
  kernel::wdf::DispatchPool::failNextThreadStarts(0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, statusBits(STATUS_INSUFFICIENT_RESOURCES));
  client.ioctl(2, kEcho, {1}, 1);
  reply = client.nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, statusBits(STATUS_SUCCESS));
  EXPECT_EQ(server_->requestsInDriver(), 0u);
}

}  // namespace
