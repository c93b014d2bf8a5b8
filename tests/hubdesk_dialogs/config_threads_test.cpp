// The configuration fetch, the restart wait and the address poll, each on its own thread.
#include "hubdesk/ui/config_threads.h"

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include "config_fixture.h"
#include "hubdesk/core/udp_sockets.h"
#include "hubdesk/ui/command_results.h"
#include "platform/win32/clock.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/event.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"

namespace {

using tethra::serverbox::BoxLanConfig;

class ConfigFetchTest : public ConfigBoxTest {
 protected:
  void SetUp() override {
    ConfigBoxTest::SetUp();
    ASSERT_TRUE(login_.Create("login", {}, nullptr, 1));
    ASSERT_TRUE(main_.Create("main", {}, nullptr, 2));
    ASSERT_TRUE(page_.Create("page", {}, nullptr, 3));
    ASSERT_TRUE(config_.Create("config", {}, nullptr, 4));
    g_hLoginWnd = login_.GetSafeHwnd();
    g_hMainWnd = main_.GetSafeHwnd();
    g_hGeneralConfigWnd = page_.GetSafeHwnd();
    g_hConfigWnd = config_.GetSafeHwnd();
  }
  void TearDown() override {
    CGetConfigThread::GetInstance().Join();
    g_hLoginWnd = g_hMainWnd = g_hGeneralConfigWnd = g_hConfigWnd = nullptr;
    ConfigBoxTest::TearDown();
  }

  // Runs one fetch to its end and takes what it posted.
  void fetch(CGetConfigThread::Mode mode, const std::string& identify) {
    ASSERT_TRUE(CGetConfigThread::GetInstance().StartThread(mode, identify));
    CGetConfigThread::GetInstance().Join();
    thread_.PumpPending();
  }
  void login(const std::string& user, const std::string& password) {
    g_strLoginServerIp = "127.0.0.1";
    g_strLoginUser = user;
    g_strLoginPassword = password;
    fetch(CGetConfigThread::Mode::Login, box_->identify());
  }
  const CServerConfigData& loginResult(int expectedCode) {
    EXPECT_EQ(login_.received.size(), 1u);
    EXPECT_EQ(main_.received.size(), 1u);
    if (main_.received.empty()) throw std::runtime_error("no result");
    EXPECT_EQ(static_cast<int>(main_.received[0].wParam), expectedCode);
    return *reinterpret_cast<const CServerConfigData*>(main_.received[0].lParam);
  }
  void forget() {
    login_.freeRecords();
    main_.freeRecords();
  }

  CWinThread thread_;
  RecordingWnd login_{{WM_USER_LOGIN_DONE}};
  RecordingWnd main_{{WM_USER_SERVER_CONFIG_DATA}};
  RecordingWnd page_{{WM_USER_GENERAL_CONFIG_DATA}};
  RecordingWnd config_{{WM_USER_CONFIG_BUTTONS}};
};

TEST_F(ConfigFetchTest, LoginResultsReachTheMainDialogAndThePasswordIsWiped) {
  startBox();
  win32::DebugOutputCapture log;
  struct Case {
    std::string user, password;
    int code;
  };
  for (const Case& c : {Case{"admin", "admin", 0}, Case{"root", "admin", kLoginIncorrect},
                        Case{"admin", "sesame", kLoginIncorrect}}) {
    SCOPED_TRACE(c.user + "/" + c.password);
    login(c.user, c.password);
    EXPECT_TRUE(g_strLoginPassword.empty());
    const CServerConfigData& data = loginResult(c.code);
    EXPECT_EQ(data.serverIp, "127.0.0.1");
    EXPECT_EQ(data.identify, box_->identify());
    if (c.code == 0) {
      EXPECT_EQ(ServerNameOf(*data.general), "Office");
      EXPECT_EQ((*data.general)[84], 0);  // normalised on the way
      EXPECT_EQ((*data.general)[88], 0);
      EXPECT_EQ(DottedAddressOf(*data.tcpip, 0), "192.168.1.20");
      EXPECT_EQ((*data.tcpip)[24], 1);
      EXPECT_EQ((*data.tcpip)[25], 0);
    } else {
      EXPECT_EQ(*data.general, GeneralConfigBlock{});  // nothing read after a refused login
      EXPECT_EQ(*data.tcpip, TcpIpConfigBlock{});
    }
    forget();
  }
  EXPECT_EQ(log.count("CheckUserPassword OK"), 1u);
  EXPECT_EQ(log.count("CheckUserPassword FAIL"), 2u);
  EXPECT_FALSE(log.contains("sesame"));
}

TEST_F(ConfigFetchTest, AFailedReadAndASilentBoxAreReportedAsTheirCodes) {
  BoxLanConfig headerOnly;
  headerOnly.replyLimit = kConfigReplyHeaderSize;  // the check passes, the reads come back short
  startBox(headerOnly);
  login("admin", "admin");
  loginResult(kLoginReadFailed);
  forget();

  BoxLanConfig silent;
  silent.noReply = true;
  startBox(silent);
  login("admin", "admin");
  loginResult(-1);
  EXPECT_TRUE(g_strLoginPassword.empty());
}

// A box that never answers on a busy LAN: another box's announcement and a short junk datagram reach
// the discovery socket every 100 ms. Skipped datagrams must not extend a try, so the login still ends
// with its failure after the tries' one second each.
TEST_F(ConfigFetchTest, ALoginToASilentBoxEndsOnABusyNetwork) {
  BoxLanConfig silent;
  silent.noReply = true;
  startBox(silent);
  std::vector<uint8_t> announcement = box_->announcementDatagram();
  announcement[18] ^= 0x5A;  // another box's
  const std::vector<uint8_t> junk{1, 2, 3, 4, 5};
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
  sockaddr_in lan{};
  lan.sin_family = AF_INET;
  lan.sin_port = htons(g_discoveryPort);
  lan.sin_addr.s_addr = inet_addr("127.255.255.255");
  auto send = [&](const std::vector<uint8_t>& bytes) {
    return ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&lan),
                    sizeof(lan)) == static_cast<ssize_t>(bytes.size());
  };
  std::shared_ptr<InterfaceSocket> socket = DiscoverySocket(0);
  ASSERT_NE(socket, nullptr);
  auto pending = [&] {
    winsock::fd_set readable;
    winsock::fdZero(&readable);
    winsock::fdSet(socket->get(), &readable);
    const timeval now{0, 0};
    return winsock::select(0, &readable, nullptr, nullptr, &now) > 0;
  };

  {
    win32::ScopedManualClock clock;
    g_strLoginServerIp = "127.0.0.1";
    g_strLoginUser = "admin";
    g_strLoginPassword = "admin";
    ASSERT_TRUE(CGetConfigThread::GetInstance().StartThread(CGetConfigThread::Mode::Login, box_->identify()));
    // In steps of 100 ms on the clock, each step's datagrams taken by the exchange before the next step
    // (bounded in real time: only a hang reaches it), for at most a minute on the clock.
    int elapsedMs = 0;
    for (; elapsedMs < 60000; elapsedMs += 100) {
      thread_.PumpPending();
      if (!main_.received.empty()) break;
      clock->advance(std::chrono::milliseconds(100));
      ASSERT_TRUE(send(junk));
      ASSERT_TRUE(send(announcement));
      for (int i = 0; i < 10000 && pending(); ++i) {
        thread_.PumpPending();
        if (!main_.received.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    CGetConfigThread::GetInstance().Join();
    // One interface: five tries of one second from each send, and a step of slack for each.
    EXPECT_LE(elapsedMs, 5 * 1100) << "the login did not end while datagrams kept arriving";
  }
  ::close(peer);
  thread_.PumpPending();
  loginResult(-1);
  EXPECT_NE(LoginResultText(-1), nullptr);  // the main dialog's failure text
  EXPECT_TRUE(g_strLoginPassword.empty());
}

TEST_F(ConfigFetchTest, ARereadSkipsTheCheckAndGoesToThePage) {
  startBox();
  g_strLoginUser = "nobody";
  g_strLoginPassword.clear();
  fetch(CGetConfigThread::Mode::Reread, box_->identify());
  EXPECT_TRUE(main_.received.empty());
  EXPECT_TRUE(login_.received.empty());
  ASSERT_EQ(page_.received.size(), 1u);
  const auto& general = *reinterpret_cast<const GeneralConfigBlock*>(page_.received[0].wParam);
  const auto& tcpip = *reinterpret_cast<const TcpIpConfigBlock*>(page_.received[0].lParam);
  EXPECT_EQ(ServerNameOf(general), "Office");
  EXPECT_EQ(tcpip[25], 0);
  ASSERT_EQ(config_.received.size(), 1u);
  EXPECT_EQ(config_.received[0].wParam, 1u);  // Apply and Restore off
}

// A new login dialog sets the login globals while a Restore's re-read runs (a race under ThreadSanitizer
// when the thread read them): the re-read keeps the box it was started for.
TEST_F(ConfigFetchTest, ANewLoginDuringAReReadChangesNothingOfIt) {
  startBox();
  ASSERT_TRUE(CGetConfigThread::GetInstance().StartThread(CGetConfigThread::Mode::Reread, box_->identify()));
  g_strLoginIdentify = "OTHER1";
  g_strLoginServerIp = "127.0.0.9";
  g_strLoginUser = "someone";
  CGetConfigThread::GetInstance().Join();
  thread_.PumpPending();
  ASSERT_EQ(page_.received.size(), 1u);
  EXPECT_EQ(ServerNameOf(*reinterpret_cast<const GeneralConfigBlock*>(page_.received[0].wParam)), "Office");
}

// A login that ended joins its own fetch only, not a re-read still waiting (here: on an event that only
// the test sets, after the join returned; a join of every thread would never return).
TEST(WorkerThreadsTest, JoinOneWaitsForItsOwnThreadOnly) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WorkerThreads threads;
  uint64_t waiting = 0, quick = 0;
  ASSERT_TRUE(threads.start(
      [](void* event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }, release,
      &waiting));
  ASSERT_TRUE(threads.start([](void*) -> DWORD { return 0; }, nullptr, &quick));
  EXPECT_NE(waiting, quick);
  threads.joinOne(quick);
  threads.joinOne(quick);  // once joined it is gone
  SetEvent(release);
  threads.joinOne(waiting);
  threads.join();
  CloseHandle(release);
}

TEST_F(ConfigFetchTest, AThreadThatCannotStartIsLogged) {
  win32::DebugOutputCapture log;
  win32::failNext(win32::FailurePoint::CreateThread, 3);
  EXPECT_FALSE(CGetConfigThread::GetInstance().StartThread(CGetConfigThread::Mode::Login, "ABCDEF"));
  EXPECT_FALSE(CRestartThread::GetInstance().StartThread());
  g_nIpPollCount = 0;
  EXPECT_FALSE(CGetIPControlDataThread::GetInstance().StartThread());
  EXPECT_TRUE(log.contains("[174][CGetConfigThread] CreateThread Error : 8"));
  EXPECT_TRUE(log.contains("[115][RestartThread] CreateThread Error : 8"));
  EXPECT_TRUE(log.contains("[319][CGetIPControlDataThread] CreateThread Error : 8"));
}

class TimedThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page_.Create("page", {}, nullptr, 3));
    ASSERT_TRUE(restart_.Create("restart", {}, nullptr, 5));
    g_hGeneralConfigWnd = page_.GetSafeHwnd();
    g_hRestartWnd = restart_.GetSafeHwnd();
  }
  void TearDown() override {
    CGetIPControlDataThread::GetInstance().StopThread();
    CRestartThread::GetInstance().StopThreads();
    g_hGeneralConfigWnd = g_hRestartWnd = nullptr;
  }

  size_t taken(RecordingWnd& wnd) {
    thread_.PumpPending();
    const size_t n = wnd.received.size();
    wnd.freeRecords();
    return n;
  }

  // What a worker that woke up posts, pumped for a bounded real time.
  size_t postedWithin(RecordingWnd& wnd) {
    for (int i = 0; i < 1000 && wnd.received.empty(); ++i) {
      thread_.PumpPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return taken(wnd);
  }

  win32::ScopedManualClock clock_;
  CWinThread thread_;
  RecordingWnd page_{{WM_USER_GENERAL_COLLECT}};
  RecordingWnd restart_{{WM_USER_RESTART_FINISH}};
};

TEST_F(TimedThreadTest, ThePollAsksThePageTwiceASecondAndStopsAtOnce) {
  g_nIpPollCount = 0;
  ASSERT_TRUE(CGetIPControlDataThread::GetInstance().StartThread());
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(clock_->waitForTimedWaiters(1));
    EXPECT_EQ(g_nIpPollCount, tick);
    thread_.PumpPending();
    ASSERT_EQ(page_.received.size(), 1u);
    EXPECT_EQ(page_.received[0].lParam, 1);  // collect for the poll
    page_.freeRecords();
    clock_->advance(std::chrono::milliseconds(kIpPollPeriodMs));
  }
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  EXPECT_EQ(g_nIpPollCount, 3);
  // Stopped in the middle of a sleep: joined without the clock moving, and the stop stays.
  CGetIPControlDataThread::GetInstance().StopThread();
  EXPECT_EQ(g_nIpPollCount, -1);
  EXPECT_EQ(taken(page_), 1u);  // the ask before the last sleep

  // A poll told to stop before it ran asks nothing.
  ASSERT_TRUE(CGetIPControlDataThread::GetInstance().StartThread());
  CGetIPControlDataThread::GetInstance().StopThread();
  EXPECT_EQ(taken(page_), 0u);
}

TEST_F(TimedThreadTest, EachRestartWaitEndsAfterThirtyFiveSeconds) {
  ASSERT_TRUE(CRestartThread::GetInstance().StartThread());
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  clock_->advance(std::chrono::milliseconds(20000));
  ASSERT_TRUE(CRestartThread::GetInstance().StartThread());  // a second wait beside the first
  ASSERT_TRUE(clock_->waitForTimedWaiters(2));
  clock_->advance(std::chrono::milliseconds(kRestartWaitMs - 20000 - 1));
  EXPECT_EQ(taken(restart_), 0u);
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(postedWithin(restart_), 1u);
  clock_->advance(std::chrono::milliseconds(20000));
  EXPECT_EQ(postedWithin(restart_), 1u);  // the second wait ends in turn

  // A wait stopped at exit posts nothing.
  ASSERT_TRUE(CRestartThread::GetInstance().StartThread());
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  CRestartThread::GetInstance().StopThreads();
  EXPECT_EQ(taken(restart_), 0u);
}

}  // namespace
