// The requesting computer of the device-request test: Hub Desk's core on a driver host of its own, both
// in the sysroot TETHRA_SYSROOT names, under its own computer name. One process holds one Hub Desk core,
// so the other computer runs in the test process and this one runs here.
//
//   hubdesk_request_peer DRIVER COMPUTER-NAME BOX-IP ANNOUNCEMENT-HEX
//
// Lines on stdin: "request N" (what the request window sends: a request, then the retrying connect),
// "withdraw N" (the window's Cancel while waiting: the retries stop, the request is withdrawn), "quit".
// Lines on stdout: "ready" once the model holds the box's devices, "connected N" when the retrying connect
// took device N, "rejected" when the request window is told that no device is coming, "error TEXT".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/device_io.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "testbed/announce/box_datagram.h"
#include "tests/hubdesk_driver/driver_host_process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // a road across two computers and their driver hosts, on a loaded machine
constexpr char kControlGuid[] = "{C18CFD1D-1B44-4368-87A6-4861363DD98C}";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  say("error " + why);
  return 1;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

bool announce(const std::string& boxIp, const std::vector<uint8_t>& datagram) {
  auto framed = tethra::announce::frameForDriver(ipValue(boxIp), datagram);
  DWORD bytes = 0;
  return DeviceIoControl(masterBusHandle, USBUS_UDP_PACKET_CODE, framed.data(),
                         static_cast<DWORD>(framed.size()), nullptr, 0, &bytes, nullptr) != FALSE;
}

size_t modelDevices(const std::string& ip) {
  std::lock_guard lock(g_csServerList);
  const CServer* server = FindServerByIp(ip);
  return server == nullptr ? 0 : server->devices.size();
}

void freeRecord(const MSG& m) {
  if (m.message == WM_USER_REMOTE_REQUEST) delete reinterpret_cast<CRemoteRequestInfo*>(m.lParam);
  if (m.message == WM_USER_CMD_RESULT) delete reinterpret_cast<CCmdResult*>(m.lParam);
  if (m.message >= WM_USER + 19 && m.message <= WM_USER + 23)
    delete reinterpret_cast<CTreeNodeInfo*>(m.lParam);
}

// Reports what reached the main window and the request window.
void reportMessages() {
  for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) {
    if (m.message == WM_USER_CMD_RESULT && m.wParam == CMD_OK && m.lParam != 0) {
      const auto* result = reinterpret_cast<const CCmdResult*>(m.lParam);
      if (result->kind == DEVICE_CONNECTED) say("connected " + result->deviceNo);
    }
    freeRecord(m);
  }
  for (MSG m; PeekMessageW(&m, g_hSendRequestWnd, 0, 0, PM_REMOVE);) {
    if (m.message == WM_USER_REQUEST_RESULT && m.wParam == 0) say("rejected");
  }
}

// Runs one line from the test; false on "quit" or an unknown line.
bool runLine(const std::string& line, const std::string& boxIp) {
  std::istringstream words(line);
  std::string verb, deviceNo;
  words >> verb >> deviceNo;
  if (verb == "request") {
    PostCommand(new CRequestDeviceCmd(boxIp, deviceNo, 1, "", WM_USER_CMD_RESULT));
    return true;
  }
  if (verb == "withdraw") {
    {
      std::lock_guard lock(g_csServerList);
      SetDeviceRequestStopped(boxIp, deviceNo, 1);
    }
    PostCommand(new CRequestDeviceCmd(boxIp, deviceNo, 3, "", WM_USER_CMD_RESULT));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: hubdesk_request_peer DRIVER COMPUTER-NAME BOX-IP ANNOUNCEMENT-HEX");
  const std::string driver = argv[1], computerName = argv[2], boxIp = argv[3];
  const std::vector<uint8_t> datagram = fromHex(argv[4]);

  // The driver names this computer to the box by the registry's computer name.
  if (tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(),
                                           "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveCom"
                                           "puterName | ComputerName | REG_SZ | " +
                                               computerName) != tethra::sysroot::RegistryResult::Ok)
    return fail("registry");
  const pid_t host = StartDriverHost(driver, (tethra::sysroot::root() / "driver.log").string(), kLimit);
  if (host <= 0) return fail("driver host");
  MasterBusGUID = *win32::guidFromString(kControlGuid);
  masterBusHandle = INVALID_HANDLE_VALUE;
  if (!DriverAPI::GetMasterBus()) return fail("control device");

  g_hMainWnd = win32::createWindow();
  g_hSendRequestWnd = win32::createWindow();
  g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
  auto execute = std::make_unique<CExecuteThread>();
  execute->completionPort = g_hCommandPort;
  execute->thread = CreateThread(nullptr, 0, ExecuteThread, execute.get(), 0, nullptr);
  auto listener = std::make_unique<CDriverListenerThread>();
  listener->thread = CreateThread(nullptr, 0, DriverListenerThread, listener.get(), 0, nullptr);

  // The driver takes announcements once the listener's read reached it: the box is announced again, as
  // a real one does every few seconds, until the model holds its devices.
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int pass = 0; !ready && std::chrono::steady_clock::now() < deadline; ++pass) {
    if (pass % 10 == 0) {
      announce(boxIp, datagram);
      PostCommand(new CUpdateDeviceListCmd(boxIp));
    }
    std::this_thread::sleep_for(50ms);
    reportMessages();
    ready = modelDevices(boxIp) > 0;
  }
  say(ready ? "ready" : "error no devices");

  bool running = ready;
  std::string pending;
  while (running) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
        running = runLine(pending.substr(0, end), boxIp);
        pending.erase(0, end + 1);
      }
    }
    reportMessages();
  }

  // Hub Desk's shut-down order: the listener stops as the client leaves, then the execute thread.
  listener->run = 0;
  DriverAPI::Abort();
  WaitForSingleObject(listener->thread, INFINITE);
  PostCommand(new CQuitThreadCmd(&execute->run));
  execute.reset();
  listener.reset();
  for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) freeRecord(m);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  return ready ? 0 : 1;
}
