#include "platform/win32/device_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/sysroot/control_frame.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"
#include "tests/win32/fake_control_device.h"

namespace {

using tethra::sysroot::ControlKind;

constexpr char kGuid[] = "{6A1F0E2C-3B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr DWORD kGetVersion = 0x222020;
constexpr DWORD kClaimDevice = 0x222048;
constexpr DWORD kReleaseDevice = 0x22204C;
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusPending = 0x103;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusInvalidBufferSize = 0xC0000206;
constexpr uint32_t kStatusProcessIsTerminating = 0xC000010A;

struct CallResult {
  BOOL ok = FALSE;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
};

HANDLE open(const std::filesystem::path& path, DWORD flags) {
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(path.string());
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

CallResult ioctl(HANDLE handle, DWORD code, std::vector<uint8_t> input, uint8_t* output, DWORD outputLength) {
  CallResult r;
  r.ok = DeviceIoControl(handle, code, input.data(), static_cast<DWORD>(input.size()), output, outputLength,
                         &r.bytes, nullptr);
  r.error = GetLastError();
  return r;
}

CallResult overlappedResult(HANDLE handle, OVERLAPPED& overlapped, BOOL wait) {
  CallResult r;
  r.ok = GetOverlappedResult(handle, &overlapped, &r.bytes, wait);
  r.error = GetLastError();
  return r;
}

class DeviceIoTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<FakeControlDevice>(kGuid, 0);
    handle_ = open(device_->path(), FILE_FLAG_OVERLAPPED);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    overlapped_.hEvent = event_;
  }
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    CloseHandle(event_);
  }

  // A synchronous call running on its own thread, while the test plays the driver.
  std::future<CallResult> ioctlInBackground(DWORD code, std::vector<uint8_t> input, uint8_t* output,
                                            DWORD outputLength) {
    return std::async(std::launch::async,
                      [=, handle = handle_] { return ioctl(handle, code, input, output, outputLength); });
  }

  // Its result; a call that never returns fails the test, and closing the handle frees it.
  CallResult finished(std::future<CallResult>& call) {
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return";
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
    return call.get();
  }

  void startRead(uint8_t* buffer, DWORD length) {
    EXPECT_FALSE(ReadFile(handle_, buffer, length, nullptr, &overlapped_));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  std::unique_ptr<FakeControlDevice> device_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
};

TEST_F(DeviceIoTest, SynchronousIoctlSendsOneBufferAndCopiesBackWhatTheDriverWrote) {
  for (DWORD flags : {DWORD{0}, FILE_FLAG_OVERLAPPED}) {
    SCOPED_TRACE(flags);
    CloseHandle(handle_);
    handle_ = open(device_->path(), flags);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> buffer(64, 0xAA);
    buffer[0] = 1;
    buffer[1] = 2;
    auto call = ioctlInBackground(kGetVersion, {1, 2, 3}, buffer.data(), 64);
    const FakeControlDevice::Request request = device_->nextRequest();
    EXPECT_EQ(request.header.kind, ControlKind::kIoctl);
    EXPECT_EQ(request.header.code, kGetVersion);
    EXPECT_EQ(request.header.outLen, 64u);
    EXPECT_EQ(request.input, (std::vector<uint8_t>{1, 2, 3}));
    const uint8_t version[] = {7, 0, 0, 0, 2, 0, 16};
    device_->reply(request, kStatusSuccess, version);
    const CallResult result = finished(call);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, 7u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 7),
              std::vector<uint8_t>(std::begin(version), std::end(version)));
    EXPECT_EQ(buffer[7], 0xAA);  // beyond the returned bytes the caller's buffer is untouched
  }
}

TEST_F(DeviceIoTest, OverlappedIoctlCompletesTheOverlappedAndSetsItsEvent) {
  SetEvent(event_);  // starting a request resets its event
  uint8_t buffer[16] = {};
  EXPECT_FALSE(
      DeviceIoControl(handle_, kGetVersion, nullptr, 0, buffer, sizeof buffer, nullptr, &overlapped_));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  const CallResult early = overlappedResult(handle_, overlapped_, FALSE);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.error, ERROR_IO_INCOMPLETE);
  EXPECT_EQ(overlapped_.Internal, kStatusPending);

  const FakeControlDevice::Request request = device_->nextRequest();
  EXPECT_EQ(request.header.inLen, 0u);
  const uint8_t reply[] = {7, 0, 0, 0};
  device_->reply(request, kStatusSuccess, reply);
  EXPECT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(overlapped_.Internal, kStatusSuccess);
  EXPECT_EQ(overlapped_.InternalHigh, 4u);
  const CallResult done = overlappedResult(handle_, overlapped_, FALSE);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.bytes, 4u);
  EXPECT_EQ(buffer[0], 7);
}

TEST_F(DeviceIoTest, APendingReadStaysWhileTwoIoctlsCompleteInReverseOrder) {
  uint8_t event[4096];
  std::memset(event, 0xAA, sizeof event);
  startRead(event, sizeof event);
  const FakeControlDevice::Request read = device_->nextRequest();
  EXPECT_EQ(read.header.kind, ControlKind::kRead);
  EXPECT_EQ(read.header.outLen, 4096u);

  uint8_t claimOut[5] = {};
  uint8_t releaseOut[5] = {};
  auto claim = ioctlInBackground(kClaimDevice, {10, 0, 0, 2, 3}, claimOut, 5);
  auto release = ioctlInBackground(kReleaseDevice, {10, 0, 0, 2, 4}, releaseOut, 5);
  FakeControlDevice::Request first = device_->nextRequest();
  FakeControlDevice::Request second = device_->nextRequest();
  if (first.header.code == kClaimDevice) std::swap(first, second);
  ASSERT_EQ(first.header.code, kReleaseDevice);
  ASSERT_EQ(second.header.code, kClaimDevice);
  EXPECT_NE(first.header.id, second.header.id);
  EXPECT_NE(first.header.id, read.header.id);
  EXPECT_NE(second.header.id, read.header.id);

  const uint8_t claimed[] = {'C'};
  const uint8_t released[] = {'R', 'R'};
  device_->reply(second, kStatusSuccess, claimed);
  const CallResult claimResult = finished(claim);
  EXPECT_TRUE(claimResult.ok);
  EXPECT_EQ(claimResult.bytes, 1u);
  EXPECT_EQ(claimOut[0], 'C');
  device_->reply(first, kStatusSuccess, released);
  const CallResult releaseResult = finished(release);
  EXPECT_TRUE(releaseResult.ok);
  EXPECT_EQ(releaseResult.bytes, 2u);
  EXPECT_EQ(releaseOut[1], 'R');

  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  EXPECT_EQ(event[0], 0xAA);
  const uint8_t busListChanged[] = {2};
  device_->reply(read, kStatusSuccess, busListChanged);
  const CallResult readResult = overlappedResult(handle_, overlapped_, TRUE);
  EXPECT_TRUE(readResult.ok);
  EXPECT_EQ(readResult.bytes, 1u);
  EXPECT_EQ(event[0], 2);
  EXPECT_EQ(event[1], 0xAA);
}

TEST_F(DeviceIoTest, CloseHandleCancelsEveryPendingRequestAndEndsTheConnection) {
  uint8_t event[4096];
  std::memset(event, 0xAA, sizeof event);
  startRead(event, sizeof event);
  const HANDLE closed = handle_;
  auto waiter = std::async(std::launch::async, [&] { return overlappedResult(closed, overlapped_, TRUE); });
  uint8_t out[8] = {};
  auto claim = ioctlInBackground(kClaimDevice, {1, 2, 3, 4, 5}, out, sizeof out);
  const FakeControlDevice::Request a = device_->nextRequest();
  const FakeControlDevice::Request b = device_->nextRequest();

  EXPECT_TRUE(CloseHandle(handle_));
  handle_ = INVALID_HANDLE_VALUE;
  // Everything completed before CloseHandle returned.
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(overlapped_.Internal, 0xC0000120u);  // STATUS_CANCELLED
  const CallResult readResult = waiter.get();
  EXPECT_FALSE(readResult.ok);
  EXPECT_EQ(readResult.error, ERROR_OPERATION_ABORTED);
  const CallResult claimResult = claim.get();
  EXPECT_FALSE(claimResult.ok);
  EXPECT_EQ(claimResult.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(event[0], 0xAA);

  EXPECT_TRUE(device_->waitForClosedConnections(1));
  const uint8_t late[] = {9};
  device_->reply(a, kStatusSuccess, late);
  device_->reply(b, kStatusSuccess, late);
  EXPECT_EQ(event[0], 0xAA);

  uint8_t buffer[4];
  DWORD bytes = 0;
  EXPECT_FALSE(DeviceIoControl(closed, kGetVersion, nullptr, 0, buffer, 4, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(closed));
}

TEST_F(DeviceIoTest, CancelIoDropsTheLateReplyAndTheConnectionGoesOn) {
  uint8_t event[4096];
  std::memset(event, 0xAA, sizeof event);
  startRead(event, sizeof event);
  const FakeControlDevice::Request read = device_->nextRequest();
  // Another thread's request is not this thread's to cancel.
  uint8_t out[4] = {};
  auto claim = ioctlInBackground(kClaimDevice, {1, 2, 3, 4, 5}, out, sizeof out);
  const FakeControlDevice::Request claimRequest = device_->nextRequest();

  EXPECT_TRUE(CancelIo(handle_));
  const CallResult cancelled = overlappedResult(handle_, overlapped_, FALSE);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, ERROR_OPERATION_ABORTED);

  const uint8_t late[] = {4, 4, 4};
  device_->reply(read, kStatusSuccess, late);
  // An id the client never used is dropped the same way.
  device_->sendRaw(read.connection, tethra::sysroot::encodeControlReply(0xDEAD, kStatusSuccess, late));
  device_->reply(claimRequest, kStatusSuccess, {});
  const CallResult claimResult = finished(claim);
  EXPECT_TRUE(claimResult.ok);
  EXPECT_EQ(claimResult.bytes, 0u);
  EXPECT_EQ(event[0], 0xAA);
}

TEST_F(DeviceIoTest, TheDriversStatusReachesTheCallerThroughTheMappingTable) {
  struct Case {
    uint32_t status;
    std::vector<uint8_t> data;
    BOOL ok;
    DWORD error;
    DWORD bytes;
  };
  const std::vector<Case> cases = {
      {kStatusSuccess, {1, 2, 3}, TRUE, ERROR_SUCCESS, 3},
      {kStatusBufferOverflow, {8, 0, 0, 0}, FALSE, ERROR_MORE_DATA, 4},
      {kStatusInvalidBufferSize, {5, 5}, FALSE, ERROR_INVALID_USER_BUFFER, 0},
      {0xC0000010, {}, FALSE, ERROR_INVALID_FUNCTION, 0},  // STATUS_INVALID_DEVICE_REQUEST
      {0xC0000001, {}, FALSE, ERROR_GEN_FAILURE, 0},       // STATUS_UNSUCCESSFUL
      {0xFFFFFFE0, {}, FALSE, 0xFFFFFFE0, 0},              // a release answered -32
      {kStatusProcessIsTerminating, {}, FALSE, ERROR_ACCESS_DENIED, 0},
  };
  // The request's code names the case to answer with; a read is refused as for a dropped client.
  device_->setResponder([&](const FakeControlDevice::Request& request) {
    if (request.header.kind == ControlKind::kRead)
      return FakeControlDevice::Reply{kStatusProcessIsTerminating, {}};
    const Case& c = cases.at(request.header.code);
    return FakeControlDevice::Reply{c.status, c.data};
  });
  for (DWORD i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << std::hex << cases[i].status);
    std::vector<uint8_t> buffer(8, 0xAA);
    SetLastError(ERROR_SUCCESS);
    const CallResult result = ioctl(handle_, i, {}, buffer.data(), 8);
    EXPECT_EQ(result.ok, cases[i].ok);
    if (!result.ok) {
      EXPECT_EQ(result.error, cases[i].error);
    }
    EXPECT_EQ(result.bytes, cases[i].bytes);
    EXPECT_EQ(buffer[0], cases[i].bytes > 0 ? cases[i].data[0] : 0xAA);
  }
  // A read the driver refuses because it dropped this client.
  uint8_t event[4096];
  startRead(event, sizeof event);
  const CallResult read = overlappedResult(handle_, overlapped_, TRUE);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, ERROR_ACCESS_DENIED);
}

TEST_F(DeviceIoTest, AFaultyReplyFailsThatRequestOnly) {
  struct Case {
    const char* what;
    uint32_t status;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"more bytes than the output buffer holds", kStatusSuccess, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"pending as the final answer", kStatusPending, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    auto call = ioctlInBackground(kGetVersion, {}, out, sizeof out);
    device_->reply(device_->nextRequest(), c.status, c.data);
    const CallResult result = finished(call);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_GEN_FAILURE);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(out[0], 0xAA);

    auto next = ioctlInBackground(kGetVersion, {}, out, sizeof out);
    const uint8_t fits[] = {7, 0, 0, 0};
    device_->reply(device_->nextRequest(), kStatusSuccess, fits);
    const CallResult nextResult = finished(next);
    EXPECT_TRUE(nextResult.ok);
    EXPECT_EQ(out[0], 7);
  }
}

TEST_F(DeviceIoTest, ADriverHostThatGoesAwayFailsPendingAndLaterRequests) {
  uint8_t event[4096];
  startRead(event, sizeof event);
  uint8_t out[4] = {};
  auto claim = ioctlInBackground(kClaimDevice, {1, 2, 3, 4, 5}, out, sizeof out);
  device_->nextRequest();
  device_->nextRequest();
  device_->disconnectAll();

  const CallResult read = overlappedResult(handle_, overlapped_, TRUE);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, ERROR_GEN_FAILURE);
  const CallResult claimResult = finished(claim);
  EXPECT_FALSE(claimResult.ok);
  EXPECT_EQ(claimResult.error, ERROR_GEN_FAILURE);

  const CallResult later = ioctl(handle_, kGetVersion, {}, out, sizeof out);
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(later.error, ERROR_GEN_FAILURE);
  // An overlapped request fails at once too, with its OVERLAPPED completed.
  ResetEvent(event_);
  EXPECT_FALSE(ReadFile(handle_, event, sizeof event, nullptr, &overlapped_));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
}

TEST_F(DeviceIoTest, AReplyHeaderNoDriverSendsEndsTheConnection) {
  uint8_t event[4096];
  startRead(event, sizeof event);
  const FakeControlDevice::Request read = device_->nextRequest();
  std::vector<uint8_t> hostile = tethra::sysroot::encodeControlReply(read.header.id, kStatusSuccess, {});
  hostile[8] = hostile[9] = hostile[10] = hostile[11] = 0xFF;  // information 4 GiB
  device_->sendRaw(read.connection, hostile);
  const CallResult result = overlappedResult(handle_, overlapped_, TRUE);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, ERROR_GEN_FAILURE);
  EXPECT_TRUE(device_->waitForClosedConnections(1));
}

TEST_F(DeviceIoTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  uint8_t buffer[8] = {};
  DWORD bytes = 0;
  EXPECT_FALSE(DeviceIoControl(event_, kGetVersion, nullptr, 0, buffer, 8, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeviceIoControl(handle_, kGetVersion, nullptr, 0, buffer, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(handle_, kGetVersion, nullptr, 4, buffer, 8, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> huge(tethra::sysroot::kMaxControlBuffer + 1);
  EXPECT_FALSE(DeviceIoControl(handle_, kGetVersion, nullptr, 0, huge.data(), static_cast<DWORD>(huge.size()),
                               &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  OVERLAPPED badEvent{};
  badEvent.hEvent = reinterpret_cast<HANDLE>(uintptr_t{0x7FFF0000});
  EXPECT_FALSE(ReadFile(handle_, buffer, 8, nullptr, &badEvent));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The connection carries nothing of the above: the first request the device sees is this one.
  device_->setResponder([](const FakeControlDevice::Request& request) {
    return FakeControlDevice::Reply{request.header.code == 0x222004 ? kStatusSuccess : 0xC0000001, {}};
  });
  EXPECT_TRUE(ioctl(handle_, 0x222004, {}, buffer, 8).ok);
}

TEST(DeviceOpen, FailuresSayWhy) {
  tethra::sysroot::ScopedSysroot sysroot;
  const std::filesystem::path missing = sysroot.path() / "run" / "devices" / kGuid / "0";
  EXPECT_EQ(open(missing, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A socket left behind by a driver host that is gone.
  const std::filesystem::path stale = sysroot.path() / "stale";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(open(stale, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(open(sysroot.path() / std::string(200, 'x'), 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  EXPECT_EQ(CreateFileW(u"/tmp/x", GENERIC_READ, 0, nullptr, 2 /* CREATE_ALWAYS */, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A driver host with too many handles open refuses the open itself.
  FakeControlDevice crowded(kGuid, 0);
  crowded.setOpenStatus(0xC000011F);  // STATUS_TOO_MANY_OPENED_FILES
  EXPECT_EQ(open(crowded.path(), 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
}

}  // namespace
