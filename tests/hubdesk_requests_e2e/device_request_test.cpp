// A device request between two computers on one machine: one simulated box, two driver hosts with
// their own sysroots and computer names, so the box sees two clients. Computer A is Hub Desk's main
// window in this process on the real driver host; computer B is Hub Desk's core in a child process
// (request_peer.cpp), driven line by line. A holds the disk, B asks for it, and A's incoming-request
// window answers.
//
// Both driver hosts reach the box from the loopback's own address, so a rejection (which the box routes
// by the requester's address) reaches A as well as B. Only B's side of a rejection is asserted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/receive_request_dlg.h"
#include "hubdesk/ui/send_request_dlg.h"
#include "platform/mfc/controls.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/system_info.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "testbed/announce/box_datagram.h"
#include "testbed/serverbox/wire_format.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tethra::serverbox::ConnectionFacts;
using tethra::serverbox::wire::kOutClaimDeviceRequest;
using tethra::serverbox::wire::kOutRequestToUse;

constexpr auto kLimit = 120s;  // a road across two computers and their driver hosts, on a loaded machine
constexpr char kDisk[] = "1";
constexpr uint8_t kDiskNo = 1;
constexpr char kHostA[] = "HOST-A";
constexpr char kHostB[] = "HOST-B";

std::string computerNameFixture(const std::string& name) {
  return "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | REG_SZ "
         "| " +
         name;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// Computer A's workers: commands go to the real execute thread. The box is announced straight to the
// driver, so the LAN sockets are not opened.
class CoreQueueWorkers : public RecordingWorkers {
 public:
  bool QueueCommand(CCommand* command) override {
    if (dynamic_cast<CIntiSocketUDPListener*>(command) != nullptr) {
      delete command;
      return true;
    }
    return PostCommand(command);
  }
};

class DeviceRequestTest : public DriverHostTest {
 protected:
  void SetUp() override {
    // The driver names this computer to the box by the registry's computer name, read before its
    // first request.
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), computerNameFixture(kHostA)),
              tethra::sysroot::RegistryResult::Ok);
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    g_bMfpMode = false;
    g_strCompany.clear();
    win32::setModuleName(u"HubDesk.exe");
    win32::setUserDefaultUILanguage(0x0409);
    ASSERT_TRUE(InstallProgramResources());
    GetLanguageTexts().SetLanguage("EN");
    g_bStartMinimized = false;
    g_bAppListenerEnabled = false;
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    // As a real box does: the connections stay idle between the steps longer than the driver's
    // receive limit on a loaded machine.
    boxKeepAlive_ = 2s;
    box_ = &addBox("Office", {"msc-flash-kingston-dt20"});
    boxIp_ = box_->address();

    // A: the main window, then the workers that post to it.
    thread_ = std::make_unique<CWinThread>();
    dialog_ = std::make_unique<TestMainDialog>(workers_);
    ASSERT_TRUE(dialog_->Create(dialog_->GetWindowText(), dialog_->GetWindowRect(), nullptr, 0));
    dialog_->OnInitDialog();
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    execute_ = std::make_unique<CExecuteThread>();
    execute_->completionPort = g_hCommandPort;
    execute_->thread = CreateThread(nullptr, 0, ExecuteThread, execute_.get(), 0, nullptr);
    listener_ = std::make_unique<CDriverListenerThread>();
    listener_->thread = CreateThread(nullptr, 0, DriverListenerThread, listener_.get(), 0, nullptr);
    ASSERT_TRUE(waitForBuses(1));
    // The driver's device-list events may come before the model knows the box: A asks again, as the
    // road tests do, until its tree shows the disk.
    int passes = 0;
    ASSERT_TRUE(pumpUntil([&] {
      if (++passes % 100 == 0) PostCommand(new CUpdateDeviceListCmd(boxIp_));
      return diskOnA() != nullptr;
    })) << "A's tree never showed the disk";

    startPeer();
    ASSERT_TRUE(waitForLine("ready"));
    ASSERT_TRUE(
        box_->record().waitFor([](const auto& c) { return connectionOf(c, kHostB) != nullptr; }, kLimit));
  }

  void TearDown() override {
    stopPeer();
    if (listener_ != nullptr) {
      listener_->run = 0;
      DriverAPI::Abort();
      WaitForSingleObject(listener_->thread, INFINITE);
      PostCommand(new CQuitThreadCmd(&execute_->run));
      execute_.reset();
      listener_.reset();
    }
    if (dialog_ != nullptr) {
      pump();
      dialog_->RemoveTrayIcon();
      dialog_.reset();
    }
    thread_.reset();
    g_hCommandPort = nullptr;
    g_hMainWnd = nullptr;
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    DriverHostTest::TearDown();
    if (HasFailure()) {
      for (const std::string& line : ownLog_.lines()) std::fprintf(stderr, "A: %s\n", line.c_str());
    }
    if (!peerRoot_.empty()) {
      if (HasFailure()) dumpPeerLogs();
      std::filesystem::remove_all(peerRoot_);
    }
  }

  // B: the peer program in a sysroot of its own, with its own driver host and computer name.
  void startPeer() {
    char pattern[] = "/tmp/tethra-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    peerRoot_ = pattern;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).starts_with("TETHRA_SYSROOT=")) continue;
      env.emplace_back(*e);
    }
    env.push_back("TETHRA_SYSROOT=" + peerRoot_.string());
    std::vector<std::string> args = {TETHRA_REQUEST_PEER, TETHRA_CLIENT_DRIVER, kHostB, boxIp_,
                                     hex(tethra::announce::encodeAnnouncement(box_->config().announcement))};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = (peerRoot_ / "peer.log").string();

    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    peer_ = ::fork();
    if (peer_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    peerIn_ = in[1];
    peerOut_ = out[0];
  }

  void stopPeer() {
    if (peer_ <= 0) return;
    tell("quit");
    ::close(peerIn_);
    // The peer gives its device back and ends its driver host; a peer that hangs is ended.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (::waitpid(peer_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(peer_, SIGKILL);
        ::waitpid(peer_, &status, 0);
        ADD_FAILURE() << "the peer did not end";
        break;
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 20);
    }
    // A sanitizer's report in the peer shows as its exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
    ::close(peerOut_);
    peer_ = -1;
  }

  void dumpPeerLogs() {
    for (const char* name : {"peer.log", "driver.log"}) {
      std::ifstream log(peerRoot_ / name);
      std::string line;
      for (int lines = 0; std::getline(log, line) && ++lines <= 300;)
        std::fprintf(stderr, "peer %s: %s\n", name, line.c_str());
    }
  }

  void tell(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(peerIn_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void pump() { thread_->PumpPending(); }

  // Reads what the peer said so far, waiting at most `ms` for something.
  void readPeer(int ms) {
    pollfd pfd{peerOut_, POLLIN, 0};
    if (::poll(&pfd, 1, ms) <= 0) return;
    char buffer[256];
    const ssize_t n = ::read(peerOut_, buffer, sizeof buffer);
    if (n <= 0) return;
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
      lines_.push_back(partial_.substr(0, end));
  }

  // Runs A's window and listens to B until `done` holds; false when it did not in time.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (peer_ > 0) {
        readPeer(5);
      } else {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);
      }
    }
  }

  // Waits for the peer's line and takes it.
  bool waitForLine(const std::string& line) {
    return pumpUntil([&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (*it == line) {
          lines_.erase(it);
          return true;
        }
      }
      return false;
    });
  }

  // A's tree item of the disk.
  HTREEITEM diskOnA() {
    std::lock_guard lock(dialog_->m_treeLock);
    HTREEITEM server = dialog_->FindServerItem(boxIp_);
    return server == nullptr ? nullptr : dialog_->m_tree.GetChildItem(server);
  }

  // A takes the disk through its Connect command.
  void connectOnA() {
    {
      std::lock_guard lock(dialog_->m_treeLock);
      dialog_->m_tree.SelectItem(diskOnA());
    }
    dialog_->SendMessage(WM_COMMAND, IDC_BTN_CONNECT, 0);
    // The box's answer to the lock reaches it after the claim's.
    ASSERT_TRUE(pumpUntil([&] {
      const auto holding = box_->holding(kDiskNo);
      return holding.owner == kHostA && holding.lockType == 2;
    }));
    // A's window then handles its connect's result, which hides an incoming-request window: B asks only
    // after that, as B's person would once the disk shows as A's. (A request that came first was seen
    // hidden by it on a loaded machine, and never answered.)
    ASSERT_TRUE(WaitForQueuedCommands(static_cast<DWORD>(std::chrono::milliseconds(kLimit).count())));
    pump();
  }

  std::string ownerOnA() {
    std::lock_guard lock(g_csServerList);
    const CDevice* device = FindDevice(boxIp_, kDisk);
    return device == nullptr ? "" : device->owner;
  }

  static const ConnectionFacts* connectionOf(const std::vector<ConnectionFacts>& connections,
                                             const std::string& host) {
    for (const auto& c : connections) {
      if (!c.ended && c.deviceListSent && c.localID.starts_with(host)) return &c;
    }
    return nullptr;
  }

  // The requests to use the disk the box received from a computer, of one kind.
  size_t requestsFrom(const std::string& host, uint8_t kind) {
    size_t count = 0;
    const auto connections = box_->record().connections();
    if (const ConnectionFacts* c = connectionOf(connections, host)) {
      for (const auto& m : c->messages)
        count += m.op == kOutRequestToUse && m.cmd == kind && m.devNO == kDiskNo;
    }
    return count;
  }
  size_t claimsFrom(const std::string& host) {
    size_t count = 0;
    const auto connections = box_->record().connections();
    if (const ConnectionFacts* c = connectionOf(connections, host)) {
      for (const auto& m : c->messages) count += m.op == kOutClaimDeviceRequest && m.devNO == kDiskNo;
    }
    return count;
  }

  CRecieveRequestDlg& incoming() { return *dialog_->m_pReceiveRequestDlg; }
  bool incomingShown() { return incoming().IsWindowVisible(); }
  void answer(UINT button) {
    incoming().GetDlgItem(button)->PostMessage(BM_CLICK, 0, 0);
    pump();
  }

  // B asks for the disk and A's incoming-request window shows B's request.
  void requestFromB() {
    tell("request " + std::string(kDisk));
    ASSERT_TRUE(pumpUntil([&] { return incomingShown(); }))
        << "A never showed B's request; the box's owner of the disk: '" << box_->holding(kDiskNo).owner
        << "', B's requests at the box: " << requestsFrom(kHostB, 1);
    EXPECT_EQ(incoming().m_strDeviceNo, kDisk);
    EXPECT_EQ(incoming().m_strServerIp, boxIp_);
    const std::string requester = incoming().GetDlgItem(IDC_REQUEST_USER)->GetWindowText();
    EXPECT_TRUE(requester.starts_with(std::string(kHostB) + " (127.")) << requester;
  }

  win32::DebugOutputCapture ownLog_;  // A's own log, shown when a step fails
  tethra::serverbox::ServerBox* box_ = nullptr;
  std::string boxIp_;
  std::unique_ptr<CWinThread> thread_;
  CoreQueueWorkers workers_;
  std::unique_ptr<TestMainDialog> dialog_;
  std::unique_ptr<CExecuteThread> execute_;
  std::unique_ptr<CDriverListenerThread> listener_;

  std::filesystem::path peerRoot_;
  pid_t peer_ = -1;
  int peerIn_ = -1;
  int peerOut_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

TEST_F(DeviceRequestTest, AnAcceptedRequestHandsTheDiskToTheRequester) {
  ASSERT_NO_FATAL_FAILURE(connectOnA());
  ASSERT_NO_FATAL_FAILURE(requestFromB());

  answer(IDC_RECEIVE_ACCEPT);
  EXPECT_FALSE(incomingShown());
  // A gave the disk back; B's retrying connect took it.
  ASSERT_TRUE(waitForLine("connected " + std::string(kDisk)));
  EXPECT_EQ(box_->holding(kDiskNo).owner, kHostB);
  EXPECT_TRUE(pumpUntil([&] { return box_->holding(kDiskNo).lockType == 2; }));
  EXPECT_TRUE(pumpUntil([&] { return ownerOnA() == kHostB; })) << "A's model never showed B as the holder";
  EXPECT_EQ(requestsFrom(kHostA, 2), 0u);  // accepting sends no rejection
}

TEST_F(DeviceRequestTest, ARejectedRequestStopsTheRequestersRetries) {
  ASSERT_NO_FATAL_FAILURE(connectOnA());
  ASSERT_NO_FATAL_FAILURE(requestFromB());

  answer(IDC_RECEIVE_REJECT);
  EXPECT_FALSE(incomingShown());
  ASSERT_TRUE(pumpUntil([&] { return requestsFrom(kHostA, 2) == 1; }));
  ASSERT_TRUE(waitForLine("rejected"));
  EXPECT_EQ(box_->holding(kDiskNo).owner, kHostA);
  // B's retries stopped with the rejection: no claim follows within a few retry periods.
  const size_t claims = claimsFrom(kHostB);
  EXPECT_GE(claims, 1u);
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(claimsFrom(kHostB), claims);
  EXPECT_EQ(box_->holding(kDiskNo).owner, kHostA);
}

TEST_F(DeviceRequestTest, AWithdrawnRequestHidesTheOwnersWindowWithoutAnAnswer) {
  ASSERT_NO_FATAL_FAILURE(connectOnA());
  ASSERT_NO_FATAL_FAILURE(requestFromB());

  tell("withdraw " + std::string(kDisk));
  ASSERT_TRUE(pumpUntil([&] { return !incomingShown(); })) << "A's window stayed after the withdrawal";
  // B's retries end at their next turn; the request window is told nothing is coming.
  ASSERT_TRUE(waitForLine("rejected"));
  EXPECT_EQ(box_->holding(kDiskNo).owner, kHostA);

  // A request after the withdrawal is answered as usual, and A sent no rejection in between: A's
  // release comes after anything the withdrawal could have made A send.
  ASSERT_NO_FATAL_FAILURE(requestFromB());
  answer(IDC_RECEIVE_ACCEPT);
  ASSERT_TRUE(waitForLine("connected " + std::string(kDisk)));
  EXPECT_EQ(box_->holding(kDiskNo).owner, kHostB);
  EXPECT_EQ(requestsFrom(kHostA, 2), 0u);
}

}  // namespace
