/*
 * Gives each test its own driver host process, opens the control device through DriverAPI and runs
 * simulated boxes that are announced through that device. The global masterBusHandle ties these
 * together: announcements and the reader thread both use it, and closing it is what ends the
 * reader's pending read. Events pass from the reader to waitForEvent through events_, guarded by
 * eventsLock_. The other waits poll DriverAPI until a list looks as expected or kLimit passes.
 */
#include "tests/hubdesk_driver/driver_host_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "hubdesk/core/driver_api.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/device_io.h"
#include "platform/win32/event.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"
#include "testbed/announce/box_datagram.h"
#include "tests/hubdesk_driver/driver_host_process.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 120s;
constexpr char kControlGuid[] = "{C18CFD1D-1B44-4368-87A6-4861363DD98C}";

}  // namespace

void DriverHostTest::SetUp() {
  win32::setDebugOutputToStderr(std::getenv("HUBDESK_TEST_LOG") != nullptr);
  host_ = StartDriverHost(TETHRA_CLIENT_DRIVER, (sysroot_.path() / "driver.log").string(), kLimit);
  ASSERT_GT(host_, 0) << "the driver host did not start";
  MasterBusGUID = *win32::guidFromString(kControlGuid);
  masterBusHandle = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(DriverAPI::GetMasterBus());
  // Spreads parallel test processes over the third octets 20 to 219: a sum of 1234 gives 34 + 20 =
  // 54, so the first box gets 127.0.54.10.
  thirdOctet_ = static_cast<int>((HUBDESK_TEST_OCTET + ::getpid()) % 200) + 20;
}

void DriverHostTest::TearDown() {
  // Closes the handle itself to end the pending read and leaves INVALID_HANDLE_VALUE, so the next
  // line closes it only if no reader ran.
  stopEventReader();
  if (masterBusHandle != INVALID_HANDLE_VALUE) CloseHandle(masterBusHandle);
  masterBusHandle = INVALID_HANDLE_VALUE;
  boxes_.clear();
  // Skipped when the host never started or the test already stopped it: with a pid of -1, kill
  // would signal every process this user may signal.
  if (host_ > 0) stopDriverHost();
  if (HasFailure()) {
    // The driver's side of a failure.
    std::ifstream log(sysroot_.path() / "driver.log");
    std::string line;
    int lines = 0;
    while (std::getline(log, line) && ++lines <= 400) std::fprintf(stderr, "driver: %s\n", line.c_str());
  }
  win32::setDebugOutputToStderr(true);
}

void DriverHostTest::stopDriverHost() {
  ::kill(host_, SIGTERM);
  int status = 0;
  ::waitpid(host_, &status, 0);
  host_ = -1;
}

void DriverHostTest::startEventReader() {
  readerRunning_ = true;
  reader_ = std::thread([this] { readEvents(); });
}

void DriverHostTest::stopEventReader() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard lock(eventsLock_);
    readerRunning_ = false;
  }
  // Ending the handle completes the pending read; the reader then sees the flag.
  CloseHandle(masterBusHandle);
  masterBusHandle = INVALID_HANDLE_VALUE;
  reader_.join();
}

void DriverHostTest::readEvents() {
  // A copy, because stopEventReader resets the global while this thread may still be running.
  HANDLE handle = masterBusHandle;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    {
      std::lock_guard lock(eventsLock_);
      if (!readerRunning_) break;
    }
    std::vector<uint8_t> buffer(4096, 0);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    BOOL ok = ReadFile(handle, buffer.data(), 4096, &bytes, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
      ok = GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    if (!ok) {
      std::this_thread::sleep_for(1ms);  // the handle is going: the loop sees the flag
      continue;
    }
    // Drops reads without a type byte, so a stored event has at least one byte, which waitForEvent
    // relies on.
    if (bytes == 0 || buffer[0] == 0) continue;
    buffer.resize(bytes);
    std::lock_guard lock(eventsLock_);
    events_.push_back(std::move(buffer));
    eventArrived_.notify_all();
  }
  CloseHandle(event);
}

// Takes the oldest event of this type out of the queue, even one that arrived before the call, and
// leaves other types for later waits. Empty when the limit passes first.
std::vector<uint8_t> DriverHostTest::waitForEvent(uint8_t type) {
  std::unique_lock lock(eventsLock_);
  std::vector<uint8_t> found;
  // The predicate can remove the event itself because wait_for runs it with the lock held. It
  // returns right after the erase, which invalidates the iterator.
  eventArrived_.wait_for(lock, kLimit, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)[0] != type) continue;
      found = std::move(*it);
      events_.erase(it);
      return true;
    }
    return false;
  });
  return found;
}

tethra::serverbox::ServerBox& DriverHostTest::addBox(const std::string& name,
                                                     const std::vector<std::string>& devices,
                                                     bool announceNow) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    tethra::serverbox::ServerBoxConfig config;
    // The driver counts 127.0.0.0/16 as the local subnet; hosts from .10 on stay clear of the demo's.
    config.address = "127.0." + std::to_string(thirdOctet_) + "." + std::to_string(boxes_.size() + 10);
    config.devices = tethra::serverbox::buildDeviceSet(devices);
    config.announcement.serverName = name;
    // Counts from 1 while the host part counts from 10: the third box gets host .12 and a MAC
    // ending in 03.
    config.announcement.mac[5] = static_cast<uint8_t>(boxes_.size() + 1);
    config.keepAliveInterval = boxKeepAlive_;
    auto box = std::make_unique<tethra::serverbox::ServerBox>(std::move(config));
    try {
      box->start();
    } catch (const std::system_error&) {
      // The address is taken (another test process): all of this test's boxes move on.
      if (!boxes_.empty()) throw;
      // Only the first box can move, since boxes already running share the octet. The result stays
      // within 20 to 239: 54 becomes 75, and 219 becomes 20.
      thirdOctet_ = (thirdOctet_ + 1) % 220 + 20;
      continue;
    }
    // The vector holds pointers, so the returned reference stays valid when later boxes make it
    // grow.
    boxes_.push_back(std::move(box));
    if (announceNow) announce(*boxes_.back());
    return *boxes_.back();
  }
  throw std::runtime_error("no free loopback address for a box");
}

void DriverHostTest::announce(tethra::serverbox::ServerBox& box) {
  const auto datagram = tethra::announce::encodeAnnouncement(box.config().announcement);
  auto framed = tethra::announce::frameForDriver(ipValue(box.address()), datagram);
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(masterBusHandle, USBUS_UDP_PACKET_CODE, framed.data(),
                              static_cast<DWORD>(framed.size()), nullptr, 0, &bytes, nullptr));
}

bool DriverHostTest::waitForBuses(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Counting from 1 puts the first repeated announcement at pass 25, after about half a second of
  // 20 ms sleeps, not right after the first check.
  for (int pass = 1; std::chrono::steady_clock::now() < deadline; ++pass) {
    BusListTexts servers;
    if (DriverAPI::GetBusList(servers) == static_cast<int>(count)) return true;
    std::this_thread::sleep_for(20ms);
    // The driver takes announcements only once a client's read reached it: boxes announce again, as
    // real ones do every few seconds.
    if (pass % 25 == 0) {
      for (auto& box : boxes_) announce(*box);
    }
  }
  return false;
}

// On a timeout the last list comes back even though `ready` refused it, so callers must check its
// content again.
std::unique_ptr<CDeviceList> DriverHostTest::waitForDeviceList(
    const tethra::serverbox::ServerBox& box, const std::function<bool(const CDeviceList&)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::unique_ptr<CDeviceList> devices;
  while (std::chrono::steady_clock::now() < deadline) {
    devices = DriverAPI::GetDeviceList(ipValue(box.address()));
    if (devices != nullptr && ready(*devices)) break;
    std::this_thread::sleep_for(20ms);
  }
  return devices;
}

bool DriverHostTest::waitForDevices(const tethra::serverbox::ServerBox& box, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto devices = DriverAPI::GetDeviceList(ipValue(box.address()));
    if (devices != nullptr && devices->size() == count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
