// The platform's own scanners: a still-image device the USB stack enumerated is offered by the device
// manager while its records are in the registry, its device dialog is a window the person answers, and
// its transfer writes what lies on the glass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/imaging/codecs.h"
#include "platform/imaging/wia.h"
#include "platform/mfc/dialog.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/usbstack/device_node.h"

namespace {

using namespace std::chrono_literals;
using tethra::sysroot::Hive;
using tethra::sysroot::hiveKey;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

// 03F0:3611 with a serial: the device descriptor; bDeviceClass 0 (its interfaces tell).
std::vector<uint8_t> deviceDescriptor() {
  // The ids are stored low byte first: 0xF0, 0x03 is vendor 03F0 and 0x11, 0x36 is product 3611.
  // The registry path and the dialog title expected below are spelled with these two ids, so they
  // change together.
  return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xF0,
          0x03, 0x11, 0x36, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
}

// A configuration of these interfaces (class, subclass, protocol), each with no endpoints.
std::vector<uint8_t> configuration(const std::vector<std::array<uint8_t, 3>>& interfaces) {
  // Bytes 2 and 3 are the total length, low byte first. They start at zero because the length is
  // known only once the interfaces are appended.
  std::vector<uint8_t> bytes{0x09, 0x02, 0,    0,   static_cast<uint8_t>(interfaces.size()),
                             0x01, 0x00, 0xC0, 0x01};
  // Interfaces are numbered from 0 in list order, so the second entry of a composite device is
  // interface 1, the MI_01 of its registry node.
  uint8_t number = 0;
  for (const auto& [cls, sub, protocol] : interfaces)
    bytes.insert(bytes.end(), {0x09, 0x04, number++, 0x00, 0x00, cls, sub, protocol, 0x00});
  // Header and interface descriptors are 9 bytes long, so three interfaces give 9 + 27 = 36. The
  // high byte stays zero, which holds up to 27 interfaces (252 bytes).
  bytes[2] = static_cast<uint8_t>(bytes.size());
  return bytes;
}

// Keeps the percentages of a transfer for comparison. It is reference counted: a test creates it
// with new and gives up its own reference with Release, or the count of live objects in TearDown
// fails.
class Progress final : public win32::ComObject<IWiaDataCallback> {
 public:
  HRESULT BandedDataCallback(LONG message, LONG, LONG percent, LONG, LONG, LONG, LONG, BYTE*) override {
    // Messages other than status ones are passed over, so their percent argument never mixes with
    // the reported progress.
    if (message == IT_MSG_STATUS) percents.push_back(percent);
    return S_OK;
  }
  std::vector<LONG> percents;
};

// Writes USB devices into the registry as the stack would and lets the platform's own manager find
// them. The devices are remembered in devices_ so that TearDown can take back what a test left
// plugged in; sysroot_ is a member and still exists at that time.
class WiaPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    // A device that went through unplug has an empty key list and an empty node name here, because
    // unplug exchanged them out. One that lost just its device node still has its still-image keys
    // to remove.
    for (const auto& device : devices_) {
      usbstack::removeStillImageRecords(device.stillImageKeys);
      usbstack::removeDeviceNode(device.deviceNode);
    }
    // The apartment is closed before the counts are read. An item, string or task memory block the
    // test forgot to free then fails that very test.
    CoUninitialize();
    EXPECT_EQ(win32::liveComObjects(), 0);
    EXPECT_EQ(win32::liveTaskMemoryBlocks(), 0);
    EXPECT_EQ(win32::liveStrings(), 0);
  }

  // Enumerates a device as the USB stack does: its device node, then its still-image records.
  usbstack::EnumeratedDevice& enumerate(const std::vector<std::array<uint8_t, 3>>& interfaces,
                                        const std::string& serial = "MY39JD24SC06") {
    // The port is taken from the number of devices so far: the first gets hub port 1, the second
    // 2. Unplugged devices stay in the list, so a port is not used twice within a test.
    usbstack::EnumeratedDevice device;
    device.rootPort = 1;
    device.hubPort = static_cast<ULONG>(devices_.size() + 1);
    device.deviceDescriptor = deviceDescriptor();
    device.configurationDescriptor = configuration(interfaces);
    // The node comes first: its name is stored in the device that writeStillImageRecords is then
    // given.
    device.deviceNode = usbstack::writeDeviceNode(device, serial);
    EXPECT_FALSE(device.deviceNode.empty());
    device.stillImageKeys = usbstack::writeStillImageRecords(device);
    devices_.push_back(device);
    // The reference points into the vector. Another call of enumerate can move the elements, so
    // read what you need from one device before adding the next.
    return devices_.back();
  }
  static void unplug(usbstack::EnumeratedDevice& device) {
    // Exchanging the names for empty ones keeps TearDown from removing the same records twice. It
    // also means that a caller who wants to look at the keys afterwards must copy them first.
    usbstack::removeStillImageRecords(std::exchange(device.stillImageKeys, {}));
    usbstack::removeDeviceNode(std::exchange(device.deviceNode, {}));
  }

  // The id the image-acquisition service knows the device's scanner by, from its still-image driver key.
  static std::string scannerId(const usbstack::EnumeratedDevice& device) {
    // The first key that opens and has a DeviceID decides. A device without still-image keys, or
    // with a value that is not a string, gives the empty string.
    for (const std::string& key : device.stillImageKeys) {
      KeyId id = 0;
      RegistryValue value;
      if (tethra::sysroot::registry()->openKey(hiveKey(Hive::LocalMachine), key, id) == RegistryResult::Ok &&
          tethra::sysroot::registry()->getValue(id, "DeviceID", value) == RegistryResult::Ok)
        return value.asString().value_or("");
    }
    return {};
  }
  static bool keyExists(const std::string& path) {
    // Any result other than Ok counts as absent, not just a missing key.
    KeyId id = 0;
    return tethra::sysroot::registry()->openKey(hiveKey(Hive::LocalMachine), path, id) == RegistryResult::Ok;
  }

  // Asks a fresh manager for the device on every call, so the answer reflects the registry as it
  // is now. The root item outlives the manager, which is released before returning; on success the
  // caller owns the root.
  static HRESULT open(const std::string& id, IWiaItem** root) {
    IWiaDevMgr* manager = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &manager), S_OK)
        << "no simulation installed: the platform's manager answers";
    // EXPECT_EQ does not leave the function, so a failed creation must be caught here before the
    // pointer is used.
    if (manager == nullptr) return E_FAIL;
    const std::u16string wide = tethra::sysroot::utf8ToUtf16(id);
    BSTR text = SysAllocString(wide.c_str());
    const HRESULT hr = manager->CreateDevice(text, root);
    // The string belongs to the caller of CreateDevice, whatever the result, and is counted by the
    // live string check.
    SysFreeString(text);
    manager->Release();
    return hr;
  }

  // The device dialog answered on this thread: the chosen item, or nothing.
  static HRESULT dialog(IWiaItem* root, IWiaItem** item) {
    // With count starting at 0 and items at null, a cancelled or failed dialog yields a null item.
    LONG count = 0;
    IWiaItem** items = nullptr;
    const HRESULT hr = root->DeviceDlg(nullptr, 0, 0, &count, &items);
    *item = count > 0 ? items[0] : nullptr;
    // This frees the array alone. The reference to the item inside it passes to the caller, who
    // must release it. Freeing a null array does nothing.
    CoTaskMemFree(items);
    return hr;
  }

  // Sets format and medium on the item, then transfers to a file. Just the file name of the path
  // is used, placed under C:\, which is the top of the test's sysroot; a file in a subdirectory
  // would not be found where the caller looks.
  static HRESULT scanTo(IWiaItem* item, const std::filesystem::path& file, Progress* progress) {
    IWiaPropertyStorage* storage = nullptr;
    EXPECT_EQ(item->QueryInterface(IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)), S_OK);
    GUID format = WiaImgFmt_BMP;
    // Properties and values are matched by position: index 0 is the format, index 1 the medium.
    PROPSPEC specs[2] = {{PRSPEC_PROPID, WIA_IPA_FORMAT}, {PRSPEC_PROPID, WIA_IPA_TYMED}};
    PROPVARIANT values[2]{};
    values[0].vt = VT_CLSID;
    // The value holds a pointer to the local GUID, so format has to live until WriteMultiple
    // returns.
    values[0].puuid = &format;
    values[1].vt = VT_I4;
    values[1].lVal = TYMED_FILE;
    EXPECT_EQ(storage->WriteMultiple(2, specs, values, WIA_IPA_FIRST), S_OK);
    storage->Release();
    IWiaDataTransfer* data = nullptr;
    EXPECT_EQ(item->QueryInterface(IID_IWiaDataTransfer, reinterpret_cast<void**>(&data)), S_OK);
    const std::u16string wide = tethra::sysroot::utf8ToUtf16("C:\\" + file.filename().string());
    STGMEDIUM medium{TYMED_FILE, SysAllocString(wide.c_str()), nullptr};
    // The result is handed back unchecked, since one of the scans is expected to fail; the string
    // and the interface are released either way.
    const HRESULT hr = data->idtGetData(&medium, progress);
    SysFreeString(medium.lpszFileName);
    data->Release();
    return hr;
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  std::vector<usbstack::EnumeratedDevice> devices_;
};

TEST_F(WiaPlatformTest, AStillImageFunctionIsAScannerWhileItsDeviceIsThere) {
  struct Case {
    const char* name;
    std::vector<std::array<uint8_t, 3>> interfaces;
    bool scanner;
  };
  // The triples are class, subclass and protocol. A 06/01/01 interface makes the device a scanner
  // wherever it stands in the list; a printer with a vendor function has none and gets no records.
  const Case cases[] = {
      {"composite printer, still image and card reader",
       {{0x07, 0x01, 0x02}, {0x06, 0x01, 0x01}, {0x08, 0x06, 0x50}},
       true},
      {"a lone still-image interface", {{0x06, 0x01, 0x01}}, true},
      {"printer and vendor function", {{0x07, 0x01, 0x02}, {0xFF, 0xFF, 0xFF}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usbstack::EnumeratedDevice& device = enumerate(c.interfaces);
    const std::string id = scannerId(device);
    IWiaItem* root = nullptr;
    if (!c.scanner) {
      EXPECT_TRUE(device.stillImageKeys.empty());
      EXPECT_EQ(id, "");
      // Even the id the first scanner would have does not open, so nothing is offered under a
      // default number.
      EXPECT_EQ(open("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000", &root), WIA_S_NO_DEVICE_AVAILABLE);
      unplug(device);
      continue;
    }
    // The second case gets 0000 again, although it is another device on another port: the number
    // became free when the first one was unplugged.
    EXPECT_EQ(id, "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000");
    ASSERT_EQ(open(id, &root), S_OK);
    root->Release();
    EXPECT_EQ(open("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001", &root), WIA_S_NO_DEVICE_AVAILABLE);

    // Copied now because unplug empties the list in the device.
    const std::vector<std::string> keys = device.stillImageKeys;
    unplug(device);
    EXPECT_EQ(open(id, &root), WIA_S_NO_DEVICE_AVAILABLE) << "the scanner outlived its device";
    // After the first open, root was released but not reset. Null here shows that a failing
    // CreateDevice clears its output.
    EXPECT_EQ(root, nullptr);
    for (const std::string& key : keys) EXPECT_FALSE(keyExists(key)) << key;
    // In the composite case the still-image function is interface 1, so this is the node that must
    // have gone with the device.
    EXPECT_FALSE(keyExists("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_03F0&PID_3611&MI_01"));
  }
}

TEST_F(WiaPlatformTest, AnInterfaceNodeLeftWithoutItsDeviceNodeOffersNoScanner) {
  usbstack::EnumeratedDevice& device = enumerate({{0x07, 0x01, 0x02}, {0x06, 0x01, 0x01}});
  // Read before the node goes, so that the open below uses an id that was valid a moment ago.
  const std::string id = scannerId(device);
  usbstack::removeDeviceNode(
      std::exchange(device.deviceNode, {}));  // the driver key and interface nodes stay
  IWiaItem* root = nullptr;
  EXPECT_EQ(open(id, &root), WIA_S_NO_DEVICE_AVAILABLE);
}

TEST_F(WiaPlatformTest, TwoScannersGetTheirOwnIds) {
  // The id is taken within the same statement, before the second enumerate can move the first
  // device in the vector.
  const std::string first = scannerId(enumerate({{0x06, 0x01, 0x01}}, "FIRST"));
  usbstack::EnumeratedDevice& second = enumerate({{0x07, 0x01, 0x02}, {0x06, 0x01, 0x01}}, "SECOND");
  EXPECT_NE(first, scannerId(second));
  unplug(second);
  IWiaItem* root = nullptr;
  ASSERT_EQ(open(first, &root), S_OK) << "the other device's going took this one's scanner";
  root->Release();
}

// Adds what a dialog needs: a CWinThread to show windows on, and a composite scanner already
// opened as root_. Tests take their item from root_ through dialog and release it themselves.
class WiaPlatformDialogTest : public WiaPlatformTest {
 protected:
  void SetUp() override {
    WiaPlatformTest::SetUp();
    thread_ = std::make_unique<CWinThread>();
    id_ = scannerId(enumerate({{0x07, 0x01, 0x02}, {0x06, 0x01, 0x01}}));
    ASSERT_EQ(open(id_, &root_), S_OK);
  }
  void TearDown() override {
    // The root is released before the base class closes the apartment and counts live objects. A
    // test may have reset thread_ already; a second reset does nothing.
    if (root_ != nullptr) root_->Release();
    thread_.reset();
    WiaPlatformTest::TearDown();
  }

  // The same place that scanTo reaches as C:\scan.bmp.
  std::filesystem::path scanned() const { return sysroot_.path() / "scan.bmp"; }

  std::unique_ptr<CWinThread> thread_;
  std::string id_;
  IWiaItem* root_ = nullptr;
};

TEST_F(WiaPlatformDialogTest, ScanWritesWhatLiesOnTheGlass) {
  // A small picture with a pixel of each colour, and what is scanned when the glass is empty or holds
  // something that is no picture.
  imaging::Image glass = imaging::Image::filled(3, 2, 0x10, 0x20, 0x30);
  // The two odd pixels sit in opposite columns and differ in different channels, so a mirrored row
  // or swapped channels would show in the comparison of rgba.
  glass.pixel(2, 1)[0] = 0xF0;
  glass.pixel(0, 1)[1] = 0xA0;
  struct Case {
    const char* name;
    std::optional<std::string> glassBytes;  // nothing: no file
    HRESULT result;
  };
  std::string png;
  {
    const auto bytes = imaging::EncodePng(glass);
    ASSERT_TRUE(bytes.has_value());
    png.assign(bytes->begin(), bytes->end());
  }
  const Case cases[] = {
      {"a picture on the glass", png, S_OK},
      {"an empty glass", std::nullopt, S_OK},
      {"no picture", std::string("not a picture at all"), E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page and the glass of the previous round are removed, or the empty glass would still
    // hold a picture and a failed scan would seem to have written a file.
    std::filesystem::remove(scanned());
    std::filesystem::remove(wia::GlassPicturePath());
    if (c.glassBytes) {
      std::filesystem::create_directories(wia::GlassPicturePath().parent_path());
      // The stream is a temporary that closes at the end of the statement, so the bytes are on
      // disk before the scan reads them.
      std::ofstream(wia::GlassPicturePath(), std::ios::binary) << *c.glassBytes;
    }
    ScriptedUser user;
    // The answer is queued beforehand because the dialog does not return to this thread until
    // somebody has pressed a button.
    user.then(ScriptedUser::press(IDOK));
    IWiaItem* item = nullptr;
    ASSERT_EQ(dialog(root_, &item), S_OK);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(user.shown().size(), 1u);
    EXPECT_EQ(user.shown()[0], "Scan using USB Scanner (VID_03F0&PID_3611)");
    Progress* progress = new Progress;
    EXPECT_EQ(scanTo(item, scanned(), progress), c.result);
    // The same three reports are expected when the glass holds no picture: the scan runs to 100
    // and the failure shows in the result alone.
    EXPECT_EQ(progress->percents, (std::vector<LONG>{0, 50, 100}));
    progress->Release();
    item->Release();
    if (c.result != S_OK) {
      EXPECT_FALSE(std::filesystem::exists(scanned()));
      continue;
    }
    const imaging::Image page = imaging::LoadPicture(scanned());
    if (c.glassBytes) {
      EXPECT_EQ(page.width, glass.width);
      EXPECT_EQ(page.height, glass.height);
      EXPECT_EQ(page.rgba, glass.rgba);
    } else {
      // The default page: white paper with lines on it.
      ASSERT_FALSE(page.empty());
      EXPECT_GT(page.height, page.width);
      EXPECT_EQ(page.pixel(0, 0)[0], 0xFF);
    }
  }
}

TEST_F(WiaPlatformDialogTest, CancelInTheDeviceDialogChoosesNothing) {
  ScriptedUser user;
  user.then(ScriptedUser::press(IDCANCEL));
  IWiaItem* item = nullptr;
  // Cancelling is S_FALSE and not an error code, so a check for failure alone would not notice
  // that there is no item.
  EXPECT_EQ(dialog(root_, &item), S_FALSE);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(user.shown().size(), 1u);
}

TEST_F(WiaPlatformDialogTest, ACallerWithoutWindowsHasTheDialogShownOnTheDesktopsThread) {
  ScriptedUser user;  // the person at the desktop's thread: this one
  user.then(ScriptedUser::press(IDOK));
  // The flag is set after hr and item are written. They are plain variables, and this thread reads
  // them after the join.
  std::atomic<bool> done = false;
  HRESULT hr = S_FALSE;
  IWiaItem* item = nullptr;
  std::thread worker([&] {
    // The scan worker of a program opens its own apartment, as the program's does.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    hr = dialog(root_, &item);
    CoUninitialize();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // The dialog is shown and answered by messages of this thread, so it has to keep pumping while
    // the worker waits in dialog. Joining at once would leave the worker without an answer.
    if (thread_->PumpPending() == 0) std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(hr, S_OK);
  ASSERT_NE(item, nullptr);
  item->Release();
  EXPECT_EQ(user.shown().size(), 1u);

  // Without a thread that shows windows, nobody can answer it.
  thread_.reset();
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IWiaItem* none = nullptr;
    EXPECT_EQ(dialog(root_, &none), E_FAIL);
    EXPECT_EQ(none, nullptr);
    CoUninitialize();
  }).join();
}

}  // namespace
