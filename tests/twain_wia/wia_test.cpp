/*
 * Takes a program's way to a scanner against a simulated WIA service: get the manager, create the
 * device, answer its dialog, set format and medium on the chosen item, then transfer to a file.
 * The fixture holds the simulation, a manual clock and a sysroot, and the tests script the
 * simulation before they make the calls. Helpers cover the steps of that path and pass ownership
 * of COM references to their callers. After each test the counts of live objects, strings and task
 * memory must be zero, so failure paths are checked for leaks as well.
 */
#include "platform/imaging/wia.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/imaging/bmp.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/win32/clock.h"

namespace {

// Counts progress and answers with a scripted value.
class Progress final : public win32::ComObject<IWiaDataCallback> {
 public:
  HRESULT BandedDataCallback(LONG message, LONG, LONG percent, LONG, LONG, LONG, LONG, BYTE*) override {
    if (message == IT_MSG_STATUS) percents.push_back(percent);
    // The answer steers the transfer: S_OK lets it go on, S_FALSE cancels it.
    return answer;
  }
  std::vector<LONG> percents;
  HRESULT answer = S_OK;
};

class WiaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    // The fixture's members still exist here, so the counts are read with the simulation in place.
    // They cover what the tests and the simulation handed to each other.
    CoUninitialize();
    EXPECT_EQ(win32::liveComObjects(), 0);
    EXPECT_EQ(win32::liveTaskMemoryBlocks(), 0);
    EXPECT_EQ(win32::liveStrings(), 0);
  }

  IWiaDevMgr* manager() {
    IWiaDevMgr* mgr = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &mgr), S_OK);
    return mgr;
  }

  HRESULT createDevice(IWiaDevMgr* mgr, const char16_t* id, IWiaItem** root) {
    BSTR text = SysAllocString(id);
    // The result is kept so that the string can be freed on every outcome, including an absent
    // device.
    const HRESULT hr = mgr->CreateDevice(text, root);
    SysFreeString(text);
    return hr;
  }

  // Opens the device, confirms the dialog and gives the chosen item (root released already).
  IWiaItem* chosenItem() {
    // Expects a device named scanner-1 that is already present, and no queued dialog answer, since
    // an empty queue confirms.
    IWiaDevMgr* mgr = manager();
    IWiaItem* root = nullptr;
    EXPECT_EQ(createDevice(mgr, u"scanner-1", &root), S_OK);
    LONG count = 0;
    IWiaItem** items = nullptr;
    EXPECT_EQ(root->DeviceDlg(nullptr, 0, 0, &count, &items), S_OK);
    // The array's reference to the item becomes the caller's. The item has to work after root and
    // manager are released, and the transfer tests rely on that.
    IWiaItem* item = items[0];
    CoTaskMemFree(items);
    root->Release();
    mgr->Release();
    return item;
  }

  // Returns the result of the write instead of expecting success, because one test makes the
  // property storage fail. The GUID is passed by address and lives until the write is done.
  static HRESULT setBmpFile(IWiaItem* item) {
    IWiaPropertyStorage* storage = nullptr;
    if (item->QueryInterface(IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)) != S_OK)
      return E_FAIL;
    GUID format = WiaImgFmt_BMP;
    PROPSPEC specs[2] = {{PRSPEC_PROPID, WIA_IPA_FORMAT}, {PRSPEC_PROPID, WIA_IPA_TYMED}};
    PROPVARIANT values[2]{};
    values[0].vt = VT_CLSID;
    values[0].puuid = &format;
    values[1].vt = VT_I4;
    values[1].lVal = TYMED_FILE;
    const HRESULT hr = storage->WriteMultiple(2, specs, values, WIA_IPA_FIRST);
    storage->Release();
    return hr;
  }

  static HRESULT transfer(IWiaItem* item, const char16_t* file, Progress* progress) {
    IWiaDataTransfer* data = nullptr;
    if (item->QueryInterface(IID_IWiaDataTransfer, reinterpret_cast<void**>(&data)) != S_OK) return E_FAIL;
    // The medium does not free its own file name here; this function allocates the string and
    // frees it after the transfer.
    STGMEDIUM medium{TYMED_FILE, SysAllocString(file), nullptr};
    const HRESULT hr = data->idtGetData(&medium, progress);
    SysFreeString(medium.lpszFileName);
    data->Release();
    return hr;
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  win32::ScopedManualClock clock_;
  wia::SimulatedWia wia_;
};

TEST_F(WiaTest, ManagerNeedsAnApartmentAndAnInstalledService) {
  IWiaDevMgr* mgr = nullptr;
  // The fixture's thread has an apartment, so a new thread is needed to ask without one. It is
  // joined before mgr is read.
  std::thread([&] {
    EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &mgr), CO_E_NOTINITIALIZED);
  }).join();
  EXPECT_EQ(mgr, nullptr);
  wia_.setManagerAvailable(false);
  EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &mgr), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(mgr, nullptr);
}

TEST_F(WiaTest, DeviceIsAbsentUntilItAppears) {
  // The device appears 2000 ms from now on the manual clock. It is absent at 0 and at 1999 ms and
  // present at exactly 2000, so the limit itself counts as present.
  wia_.addDevice("scanner-1", 2000);
  IWiaDevMgr* mgr = manager();
  IWiaItem* root = nullptr;
  EXPECT_EQ(createDevice(mgr, u"scanner-1", &root), WIA_S_NO_DEVICE_AVAILABLE);
  EXPECT_EQ(root, nullptr);
  clock_->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(createDevice(mgr, u"scanner-1", &root), WIA_S_NO_DEVICE_AVAILABLE);
  EXPECT_EQ(createDevice(mgr, u"other", &root), WIA_S_NO_DEVICE_AVAILABLE);
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(createDevice(mgr, u"scanner-1", &root), S_OK);
  // Requests for an absent device and for an unknown id are counted too: three refused and one
  // granted.
  EXPECT_EQ(wia_.createDeviceCalls(), 4u);
  root->Release();
  // A device behind a remote connection is there while the connection is.
  bool connected = false;
  // The condition captures connected by reference and is asked again at each CreateDevice, so the
  // device comes and goes without being added again.
  wia_.addDevice("scanner-2", [&] { return connected; });
  EXPECT_EQ(createDevice(mgr, u"scanner-2", &root), WIA_S_NO_DEVICE_AVAILABLE);
  connected = true;
  ASSERT_EQ(createDevice(mgr, u"scanner-2", &root), S_OK);
  root->Release();
  connected = false;
  EXPECT_EQ(createDevice(mgr, u"scanner-2", &root), WIA_S_NO_DEVICE_AVAILABLE);
  mgr->Release();
}

TEST_F(WiaTest, DeviceDialogAnswersAsScripted) {
  wia_.addDevice("scanner-1");
  // Answers are used up in the order they were queued: cancel, then fail.
  wia_.queueDialogAnswer(wia::DialogAnswer::Cancel);
  wia_.queueDialogAnswer(wia::DialogAnswer::Fail);
  IWiaDevMgr* mgr = manager();
  IWiaItem* root = nullptr;
  ASSERT_EQ(createDevice(mgr, u"scanner-1", &root), S_OK);
  // Starting at -1 shows that a cancelled dialog really writes the count.
  LONG count = -1;
  IWiaItem** items = nullptr;
  EXPECT_EQ(root->DeviceDlg(nullptr, 0, 0, &count, &items), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(root->DeviceDlg(nullptr, 0, 0, &count, &items), E_FAIL);
  ASSERT_EQ(root->DeviceDlg(nullptr, 0, 0, &count, &items), S_OK);  // none left: confirm
  ASSERT_EQ(count, 1);
  EXPECT_EQ(wia_.dialogsShown(), 3u);
  // A pointer that is not null shows that a refused QueryInterface clears its output.
  void* unknown = reinterpret_cast<void*>(1);
  EXPECT_EQ(items[0]->QueryInterface(IID_IWiaDataCallback, &unknown), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(items[0]->QueryInterface(IID_IWiaItem, nullptr), E_POINTER);
  items[0]->Release();
  CoTaskMemFree(items);
  root->Release();
  mgr->Release();
}

TEST_F(WiaTest, TransferReportsProgressAndWritesTheFile) {
  wia_.addDevice("scanner-1");
  IWiaItem* item = chosenItem();
  auto* progress = new Progress;
  // The format and medium must be set first.
  EXPECT_EQ(transfer(item, u"C:\\scan.bmp", progress), E_INVALIDARG);
  ASSERT_EQ(setBmpFile(item), S_OK);
  // The writes are logged in the order given. The format, which is a GUID and has no LONG value,
  // is logged as 1.
  EXPECT_EQ(wia_.writtenProperties(),
            (std::vector<std::pair<PROPID, LONG>>{{WIA_IPA_FORMAT, 1}, {WIA_IPA_TYMED, TYMED_FILE}}));
  ASSERT_EQ(transfer(item, u"C:\\scan.bmp", progress), S_OK);
  EXPECT_EQ(progress->percents, (std::vector<LONG>{0, 25, 50, 75, 100}));
  EXPECT_EQ(wia_.lastTransferFile(), "C:\\scan.bmp");
  // The name C:\scan.bmp leads to the top of the sysroot, so the file can be read from there
  // directly.
  const auto picture = imaging::LoadBmpFile(sysroot_.path() / "scan.bmp");
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->header.biWidth, 40);
  EXPECT_EQ(picture->header.biBitCount, 24);
  progress->Release();
  item->Release();
}

TEST_F(WiaTest, TransferFailuresWriteNothing) {
  wia_.addDevice("scanner-1");
  struct Case {
    const char* what;
    wia::TransferScript script;
    HRESULT callbackAnswer;
    HRESULT result;
    size_t reports;
  };
  // Two reports are made, then the jam ends the transfer.
  wia::TransferScript jam;
  jam.failAfterReports = 2;
  wia::TransferScript hang;
  hang.hang = true;
  const std::vector<Case> cases = {
      {"paper jam mid-way", jam, S_OK, WIA_ERROR_PAPER_JAM, 2},
      {"cancelled by the callback", wia::TransferScript{}, S_FALSE, S_FALSE, 1},
      {"hung, then given up", hang, S_OK, WIA_ERROR_PAPER_JAM, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wia_.setTransfer(c.script);
    IWiaItem* item = chosenItem();
    ASSERT_EQ(setBmpFile(item), S_OK);
    auto* progress = new Progress;
    progress->answer = c.callbackAnswer;
    // A hung transfer blocks this thread, so another has to end it. The thread is started just for
    // that case, hence the joinable check below.
    std::thread releaser;
    if (c.script.hang) {
      releaser = std::thread([&] {
        // Waits until the transfer is really waiting on the clock, so that the release cannot come
        // before the hang.
        clock_->waitForWaiters(1);
        wia_.releaseHungTransfer();
      });
    }
    EXPECT_EQ(transfer(item, u"C:\\failed.bmp", progress), c.result);
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(progress->percents.size(), c.reports);
    EXPECT_FALSE(std::filesystem::exists(sysroot_.path() / "failed.bmp"));
    progress->Release();
    item->Release();
  }
}

TEST_F(WiaTest, PropertyStorageCanBeMadeToFail) {
  wia_.addDevice("scanner-1");
  // The failure is set before the item is chosen but strikes just the write: opening and the
  // dialog still succeed.
  wia_.setPropertyWriteFails(true);
  IWiaItem* item = chosenItem();
  EXPECT_EQ(setBmpFile(item), E_FAIL);
  item->Release();
}

}  // namespace
