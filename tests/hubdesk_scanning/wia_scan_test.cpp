/*
 * Drives the scan manager and its worker thread against a simulated scanner, under a clock that
 * moves only when a test advances it. A job starts with StartWiaScan, which takes a request record
 * and hands it back through a WM_USER_CMD_RESULT message on the main window. Once the device is
 * open, BeginTransfer reports progress to a second window, and the end of the job arrives on the
 * main window as another result. Records travel as raw pointers in lParam, so whoever takes such a
 * message off the queue must also free its record. Teardown counts the live COM objects, strings
 * and task memory blocks to prove nothing was left behind.
 */
#include "hubdesk/ui/wia_scan.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "platform/mfc/folder_browser.h"
#include "platform/mfc/wnd.h"
#include "platform/win32/clock.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/failure_injection.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

using namespace std::chrono_literals;

class WiaScanTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    ASSERT_TRUE(InstallProgramResources());
    GetLanguageTexts().SetLanguage("EN");
    thread_ = std::make_unique<CWinThread>();
    g_hMainWnd = mainWindow_;
  }
  // The manager goes first, while both windows still exist, so a result posted up to its very end
  // can still be drained and deleted. The counts are read after the manager, windows and thread
  // object are gone.
  void TearDown() override {
    DestroyWiaScanManager();
    g_hMainWnd = nullptr;
    DrainAndDestroy(mainWindow_);
    DrainAndDestroy(progressWindow_);
    thread_.reset();
    EXPECT_EQ(win32::liveComObjects(), 0);
    EXPECT_EQ(win32::liveStrings(), 0);
    EXPECT_EQ(win32::liveTaskMemoryBlocks(), 0);
    HubDeskTest::TearDown();
  }

  // lParam holds the only pointer to an unread result's record, so destroying the window without
  // emptying its queue would leak the record. Progress messages carry plain numbers and need no
  // such care.
  static void DrainAndDestroy(HWND window) {
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_USER_CMD_RESULT) delete reinterpret_cast<CCmdResult*>(msg.lParam);
    }
    DestroyWindow(window);
  }

  // The next message of the window, waiting (bounded in real time) while the worker runs.
  static std::optional<MSG> Next(HWND window) {
    MSG msg;
    // 10000 polls with a 1 ms sleep give the worker at least ten seconds of real time. The manual
    // clock plays no part in this wait.
    for (int i = 0; i < 10000; ++i) {
      if (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) return msg;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // The next command result: its code and the record (taken).
  std::pair<WPARAM, std::unique_ptr<CCmdResult>> NextResult() {
    const auto msg = Next(mainWindow_);
    // On a timeout the code has all its bits set and the record is null.
    if (!msg) return {~WPARAM{0}, nullptr};
    EXPECT_EQ(msg->message, WM_USER_CMD_RESULT);
    return {msg->wParam, std::unique_ptr<CCmdResult>(reinterpret_cast<CCmdResult*>(msg->lParam))};
  }

  // Lets the worker's one-second waits before each device attempt pass.
  void PassDeviceWaits(int count) {
    for (int i = 0; i < count; ++i) {
      // The worker must already be inside its timed wait when the clock moves. Advancing earlier
      // would spend the second before the wait began, and the wait would then never run out.
      ASSERT_TRUE(clock_->waitForTimedWaiters(1));
      clock_->advance(1000ms);
    }
  }

  // Allocated with new because the pointer is given away: StartWiaScan takes it, and it comes back
  // through NextResult, whose unique_ptr deletes it.
  static CCmdResult* Request() {
    auto* record = new CCmdResult;
    record->kind = SCANNER_TRY_CONNECT;
    record->serverIp = "127.0.0.2";
    record->deviceNo = "3";
    return record;
  }

  // Opens the device as a scan job's first step; the record comes back with code 0.
  void OpenDevice() {
    CCmdResult* request = Request();
    GetWiaScanManager().StartWiaScan("wia-scanner", request);
    PassDeviceWaits(1);
    auto [code, record] = NextResult();
    ASSERT_EQ(code, static_cast<WPARAM>(CMD_OK));
    EXPECT_EQ(record.get(), request);  // the caller's record, handed over once
    EXPECT_TRUE(GetWiaScanManager().IsDeviceOpen());
  }

  // Members are built in this order and destroyed in reverse, so the manual clock is there before
  // the simulated scanner and outlives it.
  win32::ScopedManualClock clock_;
  wia::SimulatedWia wia_;
  std::unique_ptr<CWinThread> thread_;
  HWND mainWindow_ = win32::createWindow();
  HWND progressWindow_ = win32::createWindow();
};

TEST_F(WiaScanTest, DeviceThatAppearsLateIsOpenedOnALaterAttempt) {
  wia_.addDevice("wia-scanner", 2000);
  CCmdResult* request = Request();
  GetWiaScanManager().StartWiaScan("wia-scanner", request);
  // The first attempt, after 1000 ms, finds no device yet; the second, at 2000 ms, does. That
  // makes two CreateDevice calls but a single dialog, since the dialog needs an open device.
  PassDeviceWaits(2);
  auto [code, record] = NextResult();
  EXPECT_EQ(code, static_cast<WPARAM>(CMD_OK));
  EXPECT_EQ(record.get(), request);
  EXPECT_EQ(wia_.createDeviceCalls(), 2u);
  EXPECT_EQ(wia_.dialogsShown(), 1u);
}

TEST_F(WiaScanTest, JobsThatCannotOpenTheDeviceEndWithScanDone) {
  struct Case {
    const char* what;
    bool devicePresent;
    wia::DialogAnswer answer;
    const char* deviceId;
    // Also the number of attempts the case goes through: three for a device that never appears,
    // one when the dialog ends the job, and none for an empty identifier, which is answered
    // without waiting.
    int waits;
    bool logsCreateFailure;
  };
  for (const Case& c : {Case{"never shows up", false, wia::DialogAnswer::Confirm, "wia-scanner", 3, true},
                        Case{"dialog cancelled", true, wia::DialogAnswer::Cancel, "wia-scanner", 1, false},
                        Case{"dialog fails", true, wia::DialogAnswer::Fail, "wia-scanner", 1, false},
                        Case{"no device identifier", true, wia::DialogAnswer::Confirm, "", 0, false}}) {
    SCOPED_TRACE(c.what);
    // Hides the fixture's simulation for this case. The manager is destroyed at the end of the
    // loop body, before this object goes out of scope, so no worker outlives the scanner it uses.
    wia::SimulatedWia wia;
    if (c.devicePresent) wia.addDevice("wia-scanner");
    wia.queueDialogAnswer(c.answer);
    win32::DebugOutputCapture log;
    GetWiaScanManager().StartWiaScan(c.deviceId, Request());
    PassDeviceWaits(c.waits);
    auto [code, record] = NextResult();
    EXPECT_EQ(code, static_cast<WPARAM>(CMD_SCAN_DONE));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->serverIp, "127.0.0.2");
    EXPECT_EQ(record->deviceNo, "3");
    EXPECT_EQ(log.contains("CreateDevice Fail: hr : 00210006"), c.logsCreateFailure);
    EXPECT_FALSE(GetWiaScanManager().IsDeviceOpen());
    DestroyWiaScanManager();  // the manager of this case's world
  }
}

TEST_F(WiaScanTest, TransferReportsProgressWritesThePictureAndEndsTheJob) {
  wia_.addDevice("wia-scanner");
  OpenDevice();
  const std::string pictures = PicturesFolder();
  GetWiaScanManager().BeginTransfer(pictures, "scan", progressWindow_);
  std::vector<std::pair<WPARAM, LPARAM>> progress;
  // wParam stays 0 while the transfer runs and becomes 1 in the closing message, which ends the
  // loop. The empty() test comes first because back() needs an element.
  while (progress.empty() || progress.back().first == 0) {
    const auto msg = Next(progressWindow_);
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(msg->message, WM_USER_SCAN_PROGRESS);
    progress.emplace_back(msg->wParam, msg->lParam);
  }
  EXPECT_EQ(progress,
            (std::vector<std::pair<WPARAM, LPARAM>>{{0, 0}, {0, 25}, {0, 50}, {0, 75}, {0, 100}, {1, 100}}));
  auto [code, record] = NextResult();
  EXPECT_EQ(code, static_cast<WPARAM>(CMD_SCAN_DONE));
  EXPECT_TRUE(std::filesystem::exists(sysroot_.path() / "Pictures" / "scan.bmp"));
  EXPECT_EQ(wia_.lastTransferFile(), "C:\\Pictures\\scan.bmp");
  EXPECT_FALSE(GetWiaScanManager().IsDeviceOpen());
  // The job's items were let go already, before the manager's teardown.
  DestroyWiaScanManager();
}

TEST_F(WiaScanTest, FailedTransferEndsWithScanFailedAndLeavesNoReservation) {
  wia_.addDevice("wia-scanner");
  wia::TransferScript jam;
  // Two reports go out before the failure. The test never reads them, so TearDown empties them
  // from the progress window.
  jam.failAfterReports = 2;
  wia_.setTransfer(jam);
  OpenDevice();
  const std::filesystem::path reserved = sysroot_.path() / "Pictures" / "scan.bmp";
  std::filesystem::create_directories(reserved.parent_path());
  std::ofstream(reserved).close();  // the scan page reserved the name
  GetWiaScanManager().BeginTransfer("C:\\Pictures", "scan", progressWindow_);
  auto [code, record] = NextResult();
  EXPECT_EQ(code, static_cast<WPARAM>(CMD_SCAN_FAILED));
  EXPECT_FALSE(std::filesystem::exists(reserved));
}

TEST_F(WiaScanTest, HungTransferIsGivenUpOnceAndItsLateResultDropped) {
  wia_.addDevice("wia-scanner");
  wia::TransferScript hang;
  hang.hang = true;
  wia_.setTransfer(hang);
  OpenDevice();
  GetWiaScanManager().BeginTransfer("C:\\Pictures", "scan", progressWindow_);
  GetWiaScanManager().AbandonTransfer();
  // The second call must add no second result; the empty queue at the end of the test proves it.
  GetWiaScanManager().AbandonTransfer();
  auto [code, record] = NextResult();
  EXPECT_EQ(code, static_cast<WPARAM>(CMD_SCAN_FAILED));
  // The transfer is released before the manager is destroyed, so the worker can finish and be
  // joined. The other way round, teardown would sit in a timed wait on a clock nobody advances.
  wia_.releaseHungTransfer();
  DestroyWiaScanManager();  // joins the worker after its late result
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, mainWindow_, 0, 0, PM_REMOVE));
}

TEST_F(WiaScanTest, TeardownAfterAGivenUpTransferIsBounded) {
  wia_.addDevice("wia-scanner");
  wia::TransferScript hang;
  hang.hang = true;
  wia_.setTransfer(hang);
  OpenDevice();
  GetWiaScanManager().BeginTransfer("C:\\Pictures", "scan", progressWindow_);
  GetWiaScanManager().AbandonTransfer();
  auto [code, record] = NextResult();
  EXPECT_EQ(code, static_cast<WPARAM>(CMD_SCAN_FAILED));

  // Exit while the worker still sits in the transfer: the teardown waits its bound, then goes on.
  win32::DebugOutputCapture log;
  std::atomic<bool> ended{false};
  // Teardown blocks on the manual clock, so it needs a thread of its own while this one advances
  // the time.
  std::thread teardown([&] {
    DestroyWiaScanManager();
    ended = true;
  });
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  clock_->advance(std::chrono::milliseconds(kWorkerEndTimeoutMs));
  // Polls instead of joining, so a teardown that overruns its bound fails the check below and does
  // not hang the test.
  for (int i = 0; i < 10000 && !ended; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.contains("the scan worker did not end"));
  // The hung call returns at last; the worker it belonged to ends on its own, into live memory.
  wia_.releaseHungTransfer();
  teardown.join();
  // The worker is no longer joined by anyone, so the test waits for its COM objects to go;
  // otherwise TearDown could count them too early.
  for (int i = 0; i < 10000 && win32::liveComObjects() != 0; ++i) std::this_thread::sleep_for(1ms);
}

TEST_F(WiaScanTest, WithoutAWorkerRequestsAreAnsweredAtOnceAndTeardownDoesNotWait) {
  // Armed before the first GetWiaScanManager call, because that call creates the manager and tries
  // to start its worker.
  win32::failNext(win32::FailurePoint::CreateThread);
  win32::DebugOutputCapture log;
  WiaScanManager& manager = GetWiaScanManager();
  EXPECT_FALSE(manager.HasWorker());
  EXPECT_TRUE(log.contains("[WIAUtility] CreateThread Error"));
  manager.StartWiaScan("wia-scanner", Request());
  auto [code, record] = NextResult();
  EXPECT_EQ(code, static_cast<WPARAM>(CMD_SCAN_DONE));
  EXPECT_EQ(record->deviceNo, "3");
  // Runs on the test's own thread with nobody to advance the clock, so a teardown that waited for
  // a worker would block here.
  DestroyWiaScanManager();
}

TEST_F(WiaScanTest, ProgressCallbackClampsPercentAndCountsReferences) {
  auto* callback = new ScannerAPI::CWiaDataCallback(progressWindow_);
  IWiaDataCallback* asCallback = nullptr;
  EXPECT_EQ(callback->QueryInterface(IID_IWiaDataCallback, reinterpret_cast<void**>(&asCallback)), S_OK);
  // Starts as a non-null value so that the check can tell whether a refused interface really
  // clears the output pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(callback->QueryInterface(IID_IWiaItem, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(callback->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // -5 becomes 0, 40 passes unchanged and 250 becomes 100.
  for (LONG percent : {-5L, 40L, 250L}) {
    EXPECT_EQ(asCallback->BandedDataCallback(IT_MSG_STATUS, 0, percent, 0, 0, 0, 0, nullptr), S_OK);
  }
  EXPECT_EQ(asCallback->BandedDataCallback(2, 0, 77, 0, 0, 0, 0, nullptr), S_OK);  // data, not status
  std::vector<LPARAM> percents;
  MSG msg;
  while (PeekMessageW(&msg, progressWindow_, 0, 0, PM_REMOVE)) percents.push_back(msg.lParam);
  EXPECT_EQ(percents, (std::vector<LPARAM>{0, 40, 100}));
  // The object holds two references here, one from its creation and one from the successful
  // QueryInterface. The refused queries added none, so the releases return 1 and then 0.
  EXPECT_EQ(asCallback->Release(), 1u);
  EXPECT_EQ(callback->Release(), 0u);
}

}  // namespace
