#include "hubdesk/ui/print_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/core/settings_values.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/clock.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/file_path.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/spooler.h"
#include "platform/win32/window.h"
#include "tests/hubdesk_core/lan_support.h"
#include "tests/hubdesk_printers/printers_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kServer[] = "127.0.0.2";
constexpr char kMac[] = "00:11:22:33:44:55";
constexpr char kQueue[] = "Office Laser";
constexpr char kKey[] = "04B8-0005-AAA";

class PrintListenerTest : public PrintersTest {
 protected:
  void SetUp() override {
    PrintersTest::SetUp();
    ASSERT_TRUE(win32::spooler::addQueue(kQueue, "USB001", "Laser Driver"));
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    notice_ = win32::createWindow();
    g_hMainWnd = win32::createWindow();
    listener_ = std::make_unique<CPrintListener>();
    listener_->SetNoticeWindow(notice_);
    listener_->SetComputerName("THISPC");
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
    AddServer(kServer, "Box", "1", kMac, "1");
    auto devices = std::make_unique<CDeviceList>();
    devices->push_back(std::make_unique<CDevice>());
    devices->back()->deviceNo = "3";
    devices->back()->className = "PRINTER";
    devices->back()->manufacturer = "Acme";
    devices->back()->product = "Laser 9";
    DataUtility(kServer, std::move(devices));
  }

  void TearDown() override {
    listener_.reset();
    for (MSG m : messages(notice_)) freeNotice(m);
    mainMessages();
    for (CCommand* command : queuedCommands()) delete command;
    CloseHandle(g_hCommandPort);
    g_hCommandPort = nullptr;
    DestroyWindow(notice_);
    DestroyWindow(g_hMainWnd);
    g_hMainWnd = nullptr;
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    PrintersTest::TearDown();
  }

  // The messages the main window got, their tree records freed.
  static std::vector<UINT> mainMessages() {
    std::vector<UINT> numbers;
    for (const MSG& m : messages(g_hMainWnd)) {
      if (m.message >= WM_USER + 19 && m.message <= WM_USER + 23)
        delete reinterpret_cast<CTreeNodeInfo*>(m.lParam);
      numbers.push_back(m.message);
    }
    return numbers;
  }

  static void freeNotice(const MSG& m) {
    if (m.message == WM_USER_SHOW_PRINT_NOTICE) delete reinterpret_cast<PrintNoticeTexts*>(m.lParam);
  }

  static std::vector<MSG> messages(HWND window) {
    std::vector<MSG> all;
    for (MSG m; PeekMessageW(&m, window, 0, 0, PM_REMOVE);) all.push_back(m);
    return all;
  }

  // What reached the notice window: "show:<first>|<second>" or "close".
  std::vector<std::string> notices() {
    std::vector<std::string> seen;
    for (const MSG& m : messages(notice_)) {
      if (m.message == WM_USER_CLOSE_MESSAGE_BOX) seen.push_back("close");
      if (m.message == WM_USER_SHOW_PRINT_NOTICE) {
        auto* texts = reinterpret_cast<PrintNoticeTexts*>(m.lParam);
        seen.push_back("show:" + texts->first + "|" + texts->second);
        delete texts;
      }
    }
    return seen;
  }

  // The commands queued since the last look, as "connect ip dev lock result fail" or "disconnect ...",
  // taken off the queue as the execute thread would: the watcher's connects lock or fail.
  std::vector<std::string> commands(bool connectsLock = false) {
    std::vector<std::string> seen;
    for (CCommand* command : queuedCommands()) {
      if (auto* p = dynamic_cast<CPrintConnectCmd*>(command)) {
        const CConnectDeviceCmd* c = &p->connect;
        seen.push_back("connect " + c->serverIp + " " + c->deviceNo + " " + std::to_string(c->lockType) +
                       " " + std::to_string(c->resultMsg - WM_USER) + " " + std::to_string(c->failMode));
        p->outcome->value = connectsLock ? PrintConnectOutcome::kLocked : PrintConnectOutcome::kFailed;
      } else if (auto* d = dynamic_cast<CDisconnectDeviceCmd*>(command)) {
        seen.push_back("disconnect " + d->serverIp + " " + d->deviceNo + " " + std::to_string(d->lockType) +
                       " " + std::to_string(d->resultMsg - WM_USER));
      }
      delete command;
    }
    return seen;
  }

  // The one watcher connect queued since the last look, not yet run.
  std::unique_ptr<CPrintConnectCmd> pendingConnect() {
    std::unique_ptr<CPrintConnectCmd> connect;
    for (CCommand* command : queuedCommands()) {
      auto* c = dynamic_cast<CPrintConnectCmd*>(command);
      EXPECT_NE(c, nullptr);
      EXPECT_EQ(connect, nullptr) << "a second connect was queued";
      if (c == nullptr || connect != nullptr) {
        delete command;
        continue;
      }
      connect.reset(c);
    }
    return connect;
  }

  static void setDevice(const std::string& owner, int lockCounter) {
    std::lock_guard lock(g_csServerList);
    CDevice* device = FindDevice(kServer, "3");
    ASSERT_NE(device, nullptr);
    device->owner = owner;
    device->deviceLockCounter = lockCounter;
  }

  // One pass on a thread of its own, the manual clock moved whenever the pass waits. `duringFirstWait`
  // runs while the pass is in its first wait (after a connect was queued): what the execute thread and
  // the device-list update would do meanwhile.
  void runPass(const std::function<void()>& duringFirstWait = nullptr) {
    std::atomic<bool> done{false};
    std::thread pass([&] {
      listener_->CheckAll();
      done = true;
    });
    bool first = true;
    while (!done) {
      if (!clock_->waitForTimedWaiters(1, 20ms)) continue;
      if (first && duringFirstWait) duringFirstWait();
      first = false;
      clock_->advance(5000ms);
    }
    pass.join();
  }

  _PrintData entry(size_t index = 0) {
    const auto all = listener_->GetPrintData();
    return index < all.size() ? all[index] : _PrintData{};
  }

  win32::ScopedManualClock clock_;
  HWND notice_ = nullptr;
  std::unique_ptr<CPrintListener> listener_;
};

const std::string kSecondText =
    "Details\nServer: Box - 127.0.0.2\nPrinter: Acme - Laser 9\nDocument: report.pdf\n";

TEST_F(PrintListenerTest, LoadsOnlySharedSectionsWhateverTheirCase) {
  CSettingsFile& settings = GetSettings();
  settings.WriteAutoConnectPrinter("04B8-0005-AAA", "Shared", "30", kServer, "Laser 9", kQueue, kMac);
  settings.WriteAutoConnectPrinter("04B8-0006-BBB", "shared", "45s", "127.0.0.3", "Ink", "Inkjet", "66:55");
  settings.WriteAutoConnectPrinter("04B8-0007-CCC", "Manual", "30", kServer, "Other", "Other Queue", kMac);
  // A disconnect time whose milliseconds an int cannot hold is bounded, not overflowed.
  settings.WriteAutoConnectPrinter("04B8-0008-DDD", "Shared", "3000000", kServer, "Big", "Plotter", kMac);
  listener_->LoadPrintData();

  const auto all = listener_->GetPrintData();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].disconnectTime, std::numeric_limits<int>::max() / 1000 * 1000);
  EXPECT_EQ(all[0].deviceKey, "04B8-0005-AAA");
  EXPECT_EQ(all[0].printerName, kQueue);
  EXPECT_EQ(all[0].ip, kServer);
  EXPECT_EQ(all[0].serverMac, kMac);
  EXPECT_EQ(all[0].deviceNo, "-1");
  EXPECT_EQ(all[0].disconnectTime, 30000);
  EXPECT_EQ(all[1].printerName, "Inkjet");
  EXPECT_EQ(all[1].disconnectTime, 45000);
  for (const auto& data : all) {
    EXPECT_FALSE(data.bConnected);
    EXPECT_FALSE(data.noticeShown);
    EXPECT_EQ(data.jobCount, 0);
    EXPECT_EQ(data.lastNotice, -1);
  }
}

TEST_F(PrintListenerTest, AJobConnectsThePrinterOnceAndAnEmptyQueueReleasesIt) {
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);
  runPass();
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(notices().empty());

  const DWORD job = *win32::spooler::addJob(kQueue, "report.pdf");
  std::vector<std::string> ran;
  runPass([&] {
    ran = commands(true);
    setDevice("THISPC", 1);
  });
  EXPECT_EQ(ran, std::vector<std::string>{"connect 127.0.0.2 3 1 1 2"});
  EXPECT_EQ(notices(),
            std::vector<std::string>{"show:The printer is connected for your print jobs.|" + kSecondText});
  EXPECT_TRUE(entry().bConnected);
  EXPECT_EQ(entry().jobCount, 1);
  EXPECT_EQ(entry().lastNotice, kNoticePrinting);

  // Jobs remain: later passes leave everything as it is.
  win32::spooler::addJob(kQueue, "second.pdf");
  runPass();
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(entry().jobCount, 2);

  win32::spooler::removeJobs(kQueue);
  (void)job;
  runPass();
  EXPECT_EQ(commands(), std::vector<std::string>{"disconnect 127.0.0.2 3 1 1"});
  EXPECT_EQ(notices(), std::vector<std::string>{"close"});
  EXPECT_FALSE(entry().bConnected);
  EXPECT_FALSE(entry().noticeShown);
  EXPECT_EQ(entry().lastNotice, -1);
  runPass();
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(PrintListenerTest, OneConnectAtATimeAndOnlyALockedOneIsGivenBack) {
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);
  win32::spooler::addJob(kQueue, "report.pdf");
  // A slow execute thread: passes go by while the connect waits in the queue, and ask for no other.
  runPass();
  runPass();
  runPass();
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(commands(), std::vector<std::string>{"connect 127.0.0.2 3 1 1 2"});  // it failed
  EXPECT_FALSE(entry().bConnected);

  // Failed with the device still free: the next pass asks again.
  runPass();
  std::unique_ptr<CPrintConnectCmd> connect = pendingConnect();
  ASSERT_NE(connect, nullptr);
  // The queue empties while that connect waits: nothing to give back yet.
  win32::spooler::removeJobs(kQueue);
  runPass();
  EXPECT_TRUE(commands().empty());
  // It runs and locks: the next pass gives the printer back, once.
  connect->outcome->value = PrintConnectOutcome::kLocked;
  connect.reset();
  runPass();
  EXPECT_EQ(commands(), std::vector<std::string>{"disconnect 127.0.0.2 3 1 1"});
  runPass();
  EXPECT_TRUE(commands().empty());
}

TEST_F(PrintListenerTest, AConnectThatLostTheRaceSendsNoUnlock) {
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);
  win32::spooler::addJob(kQueue, "report.pdf");
  std::vector<std::string> ran;
  // Another computer takes the device first; this one's connect then fails.
  runPass([&] {
    setDevice("OTHERPC", 1);
    ran = commands(false);
  });
  EXPECT_EQ(ran, std::vector<std::string>{"connect 127.0.0.2 3 1 1 2"});
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(entry().lastNotice, kNoticeUsedByOthers);
  win32::spooler::removeJobs(kQueue);
  runPass();
  runPass();
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(entry().bConnected);
}

TEST_F(PrintListenerTest, EveryJobAfterTheFirstLocksThePrinterAgain) {
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    win32::spooler::addJob(kQueue, "report.pdf");
    std::vector<std::string> ran;
    runPass([&] {
      ran = commands(true);
      setDevice("THISPC", 1);
    });
    EXPECT_EQ(ran, std::vector<std::string>{"connect 127.0.0.2 3 1 1 2"});
    EXPECT_TRUE(entry().bConnected);
    win32::spooler::removeJobs(kQueue);
    runPass();
    EXPECT_EQ(commands(), std::vector<std::string>{"disconnect 127.0.0.2 3 1 1"});
    // Unlocked, the device still names this computer as its last user.
    setDevice("THISPC", 0);
    notices();
  }
}

TEST_F(PrintListenerTest, APrinterUsedElsewhereIsNamedOnceAndTakenWhenReleased) {
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);
  setDevice("OTHERPC", 1);
  win32::spooler::addJob(kQueue, "report.pdf");
  runPass();
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(notices(),
            std::vector<std::string>{
                "show:The printer is in use by OTHERPC. Your jobs are printed when OTHERPC releases it.|" +
                kSecondText});
  runPass();
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(entry().bConnected);

  setDevice("", 0);
  std::vector<std::string> ran;
  runPass([&] {
    ran = commands(true);
    setDevice("THISPC", 1);
  });
  EXPECT_EQ(ran, std::vector<std::string>{"connect 127.0.0.2 3 1 1 2"});
  const auto seen = notices();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "close");
  EXPECT_EQ(seen[1].rfind("show:The printer is connected", 0), 0u);
}

TEST_F(PrintListenerTest, UnknownServerOrDeviceGivesItsNoticeOnceWithoutDetails) {
  struct Case {
    const char* ip;
    const char* deviceNo;
    std::string notice;
    int kind;
  };
  const Case cases[] = {
      {"127.0.0.9", "3",
       "show:The server cannot be found.\n\nPlease check that the server is switched on and connected to the "
       "network.|",
       kNoticeServerUnknown},
      {kServer, "-1",
       "show:The printer cannot be found on its server.\n\nPlease check that the printer is switched on and "
       "plugged into the server.|",
       kNoticeDeviceUnknown},
      {kServer, "8", "", kNoticeDeviceUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceNo);
    listener_ = std::make_unique<CPrintListener>();
    listener_->SetNoticeWindow(notice_);
    listener_->SetComputerName("THISPC");
    listener_->AddPrintData(kKey, kMac, c.deviceNo, kQueue, kServer, 30);
    listener_->UpdatePrintData(kMac, c.deviceNo, kQueue, c.ip, false);
    win32::spooler::addJob(kQueue, "report.pdf");
    runPass();
    runPass();
    const auto seen = notices();
    ASSERT_EQ(seen.size(), 1u);
    if (!c.notice.empty()) {
      EXPECT_EQ(seen[0], c.notice);
    }
    EXPECT_EQ(entry().lastNotice, c.kind);
    EXPECT_EQ(entry().deviceNo, c.kind == kNoticeDeviceUnknown ? "-1" : c.deviceNo);
    EXPECT_TRUE(commands().empty());
    win32::spooler::removeJobs(kQueue);
  }
}

TEST_F(PrintListenerTest, AQueueThatCannotBeOpenedIsSkippedAndLogged) {
  win32::DebugOutputCapture log;
  listener_->AddPrintData(kKey, kMac, "3", "Gone Queue", kServer, 30);
  runPass();
  EXPECT_TRUE(log.contains("Open Printer Fail! Gone Queue Error: 1801"));
  EXPECT_EQ(entry().jobCount, 0);
  EXPECT_TRUE(commands().empty());
}

TEST_F(PrintListenerTest, UnbindingDropsEveryEntryOfThePrintersSection) {
  listener_->AddPrintData(kKey, kMac, "-1", kQueue, kServer, 30);         // loaded at start
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);          // bound again
  listener_->AddPrintData(kKey, kMac, "3", "Label Writer", kServer, 30);  // bound to another queue
  listener_->AddPrintData("04B8-0006-BBB", kMac, "-1", kQueue, kServer, 30);
  listener_->RemovePrintData("04B8-0007-CCC");
  ASSERT_EQ(listener_->GetPrintData().size(), 4u);
  listener_->RemovePrintData(kKey);
  ASSERT_EQ(listener_->GetPrintData().size(), 1u);
  EXPECT_EQ(entry().deviceKey, "04B8-0006-BBB");
}

TEST_F(PrintListenerTest, ListCallsDuringAPassNeitherWaitNorGetOverwritten) {
  listener_->AddPrintData(kKey, kMac, "3", kQueue, kServer, 30);
  win32::spooler::addJob(kQueue, "report.pdf");
  runPass([this] {
    // The pass waits after its connect: the user interface's calls go through at once.
    listener_->UpdatePrintData(kMac, "5", kQueue, kServer, false);
    listener_->AddPrintData(kKey, kMac, "-1", "Label Writer", kServer, 30);
    setDevice("THISPC", 1);
  });
  EXPECT_EQ(entry().deviceNo, "5");
  EXPECT_FALSE(entry().bConnected);
  EXPECT_NE(entry().connect, nullptr);
  EXPECT_EQ(listener_->GetPrintData().size(), 2u);
}

// A large settings file (5,000 bound printers, some 700 KB): the list is read from it in one go with
// what the per-value reads would give, and a stop ends the loading between sections.
class LargeSettingsTest : public PrintListenerTest {
 protected:
  void SetUp() override {
    PrintListenerTest::SetUp();
    // The sections the program's copy brings (no printer among them), read while the file is small.
    while (!GetSettings().GetSectionName(static_cast<int>(installed_) + 1).empty()) ++installed_;
    const auto path = win32::hostPath(tethra::sysroot::utf8ToUtf16(GetSettings().GetIniPath()));
    ASSERT_TRUE(path.has_value());
    std::ofstream file(*path, std::ios::app | std::ios::binary);
    for (int i = 0; i < 5000; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "04B8-%04X-AAA", i);
      file << "[" << key << "]\r\n"
           << "ConnectType="
           << (i % 3 == 2   ? "Manual"
               : i % 3 == 1 ? " shared "
                            : "Shared")
           << "\r\n"
           << "; a comment=not a key\r\n"
           << "DisconnectTime=\"" << 30 + i << "\"\r\n"
           << "IP=127.0.0." << i % 250 << "\r\n"
           << "Product=Printer " << i << "\r\n"
           << "PrinterDriver=Queue " << i << "\r\n"
           << "serverMAC=00:11:22:33:" << i % 100 << "\r\n"
           << "IP=not the first\r\n";
      if (i == 7) file << "[04b8-0003-aaa]\r\nConnectType=Manual\r\n";  // a second section of a name
    }
  }
  size_t installed_ = 0;  // sections after the first one, before the printers
};

TEST_F(LargeSettingsTest, TheListHoldsWhatTheReadsGiveAndAStopEndsTheLoad) {
  listener_->Stop();
  listener_->LoadPrintData();
  EXPECT_TRUE(listener_->GetPrintData().empty()) << "the load went on after the stop";

  listener_ = std::make_unique<CPrintListener>();  // a fresh watcher, not stopped
  listener_->LoadPrintData();
  const auto all = listener_->GetPrintData();
  // Sections 1 to 127 are read: the printers 0 to 8 (with the second section of printer 3's name,
  // which reads as printer 3 and so comes in again) and on; every third one is not shared.
  std::vector<int> expected;
  for (int i = 0, position = static_cast<int>(installed_) + 1; position <= 127; ++i, ++position) {
    if (i % 3 != 2) expected.push_back(i);
    if (i == 7 && ++position <= 127) expected.push_back(3);
  }
  ASSERT_EQ(all.size(), expected.size());
  CSettingsFile& settings = GetSettings();
  for (size_t n : {size_t{0}, size_t{1}, size_t{6}, expected.size() - 1}) {
    char key[32];
    std::snprintf(key, sizeof key, "04B8-%04X-AAA", expected[n]);
    SCOPED_TRACE(key);
    EXPECT_EQ(all[n].deviceKey, n == 6 ? "04b8-0003-aaa" : key);
    // What the per-value reads give for the same section.
    EXPECT_EQ(all[n].ip, settings.GetString("IP", key));
    EXPECT_EQ(all[n].serverMac, settings.GetString("ServerMac", key));
    EXPECT_EQ(all[n].printerName, settings.GetString("PrinterDriver", key));
    EXPECT_EQ(all[n].disconnectTime, SettingNumber(settings.GetString("DisconnectTime", key)) * 1000);
  }
  EXPECT_EQ(all[0].ip, "127.0.0.0");
  EXPECT_EQ(all[0].disconnectTime, 30000);
}

TEST_F(PrintListenerTest, TheThreadLoadsItsListAndStopsAtOnceFromAnyWait) {
  GetSettings().WriteAutoConnectPrinter("04B8-0005-AAA", "Shared", "30", kServer, "Laser 9", kQueue, kMac);
  win32::spooler::addJob(kQueue, "report.pdf");
  setDevice("OTHERPC", 1);
  ASSERT_TRUE(listener_->Start());
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  clock_->advance(5000ms);  // the start-up wait: a pass follows, which shows its notice and waits 5 s
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  listener_->Stop();
  listener_->Join();
  EXPECT_EQ(listener_->GetPrintData().size(), 1u);
  EXPECT_EQ(notices().size(), 1u);
  const auto posted = mainMessages();
  EXPECT_NE(std::find(posted.begin(), posted.end(), WM_USER_THREAD_END), posted.end());
}

}  // namespace
