/*
 * Provides the WIA device manager and the objects reached through it, either for a scripted
 * simulation or for the platform's own scanners. CoCreateInstance chooses between the two by
 * whether a World is installed. Control then runs from DeviceManager::CreateDevice to
 * RootItem::DeviceDlg, which yields a ScanItem, whose property storage must be told BMP and file
 * transfer before its data transfer writes a picture. Simulated steps read their script from the
 * World under worldLock and leave counts and records there for SimulatedWia to report; platform
 * steps use the registry, a real dialog and the picture on the glass.
 */
#include "platform/imaging/wia.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "platform/imaging/codecs.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/file_path.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"

namespace {

// The script and the records of one simulation, all guarded by worldLock.
struct World {
  bool managerAvailable = true;
  std::map<std::string, ULONGLONG> devices;                         // id -> tick from which it is present
  std::map<std::string, std::function<bool()>> conditionalDevices;  // id -> present while it holds
  std::deque<wia::DialogAnswer> answers;
  bool propertyWriteFails = false;
  wia::TransferScript transfer;
  // Nothing resets it: once it is set, later hanging transfers return at once too.
  HANDLE hangReleased = nullptr;  // manual-reset event
  size_t createDeviceCalls = 0;
  size_t dialogsShown = 0;
  size_t transfersStarted = 0;
  std::vector<std::pair<PROPID, LONG>> written;
  std::string lastFile;
};

std::mutex worldLock;
// The innermost living simulation, or null, in which case the platform's scanners are used.
World* world = nullptr;

// Runs f on the installed World under the lock; one must be installed. The result is returned by
// value, so no reference to the World outlives the lock. f must not call withWorld again, as the
// mutex is not recursive.
template <class F>
auto withWorld(F f) {
  std::lock_guard lock(worldLock);
  return f(*world);
}

bool same(const GUID& a, const GUID& b) {
  return a == b;
}

// What one chosen item's property storage has set, shared by its tear-off interfaces.
struct ItemSettings {
  // Guards the flags below, since interfaces of one item may be used from different threads.
  std::mutex lock;
  bool formatBmp = false;
  bool tymedFile = false;
  bool platformScanner = false;  // the platform's own, not the simulation's
};

// Both writers store the lowest byte first and expect out to be large enough already: 54 as 32
// bits becomes 36 00 00 00 in hex.
void putLE16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putLE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 24-bit bottom-up picture with a diagonal gradient, as a scanner's BMP file.
std::vector<uint8_t> scannedPicture(LONG width, LONG height) {
  // Rows are padded to 4 bytes: width 10 needs 30 and gets 32.
  const size_t row = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  const size_t pixels = row * static_cast<size_t>(height);
  // 54 is the 14-byte BMP file header plus the 40-byte info header; the pixels start right after.
  // Header fields not set below stay 0, which for the compression field means uncompressed.
  std::vector<uint8_t> out(54 + pixels, 0);
  out[0] = 'B';
  out[1] = 'M';
  putLE32(out, 2, static_cast<uint32_t>(out.size()));
  putLE32(out, 10, 54);
  putLE32(out, 14, 40);
  putLE32(out, 18, static_cast<uint32_t>(width));
  putLE32(out, 22, static_cast<uint32_t>(height));
  putLE16(out, 26, 1);
  putLE16(out, 28, 24);
  putLE32(out, 34, static_cast<uint32_t>(pixels));
  for (LONG y = 0; y < height; ++y) {
    for (LONG x = 0; x < width; ++x) {
      uint8_t* p = &out[54 + static_cast<size_t>(y) * row + static_cast<size_t>(x) * 3];
      // Blue grows from left to right and green from the bottom row up, each reaching 255 at the
      // far edge. The divisor falls back to 1 so that a picture one pixel wide or high does not
      // divide by zero.
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = 0x80;
    }
  }
  return out;
}

// The platform's own scanners: the still-image devices plug and play has in the registry while their USB
// device is there (platform/usbstack writes and removes those records).
namespace platform {

using tethra::sysroot::Hive;
using tethra::sysroot::hiveKey;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryStore;
using tethra::sysroot::RegistryValue;

constexpr const char* kImageClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr const char* kImageClassGuid = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr const char* kUsbEnum = "SYSTEM\\CurrentControlSet\\Enum\\USB";
constexpr uint32_t kEnumerated = 10000;  // subkeys looked at under one key
constexpr LONG kScannerType = 1;

// Used on both sides of comparisons, since registry names and ids may differ in case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A key that cannot be opened gives an empty list, so callers simply find nothing. The cap ends
// the loop even if the store keeps answering.
std::vector<std::string> subkeys(RegistryStore& store, const std::string& path) {
  std::vector<std::string> names;
  KeyId key = 0;
  if (store.openKey(hiveKey(Hive::LocalMachine), path, key) != RegistryResult::Ok) return names;
  std::string name;
  for (uint32_t i = 0; i < kEnumerated && store.enumerateKey(key, i, name) == RegistryResult::Ok; ++i)
    names.push_back(name);
  return names;
}

std::optional<RegistryValue> value(RegistryStore& store, const std::string& path, const char* name) {
  KeyId key = 0;
  RegistryValue v;
  if (store.openKey(hiveKey(Hive::LocalMachine), path, key) != RegistryResult::Ok ||
      store.getValue(key, name, v) != RegistryResult::Ok)
    return std::nullopt;
  return v;
}

// A missing key, a missing value and one that is not a string all come back as empty text, so a
// caller comparing with it must rule out an empty search text itself.
std::string text(RegistryStore& store, const std::string& path, const char* name) {
  const auto v = value(store, path, name);
  return v ? v->asString().value_or("") : "";
}

// Whether a USB function node names this driver key and its device is there: the node itself, or for an
// interface of a composite device (VID&PID&MI_nn\<prefix>&...) the device node whose ParentIdPrefix
// is that prefix.
bool driverInUse(RegistryStore& store, const std::string& driver) {
  const std::string enumBase = std::string(kUsbEnum) + "\\";
  for (const std::string& device : subkeys(store, kUsbEnum)) {
    for (const std::string& instance : subkeys(store, enumBase + device)) {
      if (upper(text(store, enumBase + device + "\\" + instance, "Driver")) != upper(driver)) continue;
      // Upper-casing keeps the length, so mi is also a valid position in the original name.
      // Without an interface part the node is the device itself, and its presence is enough.
      const size_t mi = upper(device).find("&MI_");
      if (mi == std::string::npos) return true;
      const size_t cut = instance.rfind('&');
      if (cut == std::string::npos) continue;
      // For device VID_1234&PID_5678&MI_01 with instance 7&1A2B&0&0001, the prefix is 7&1A2B&0 and
      // the search goes through the instances of VID_1234&PID_5678 for one with that
      // ParentIdPrefix.
      const std::string prefix = upper(instance.substr(0, cut));
      const std::string parent = enumBase + device.substr(0, mi);
      for (const std::string& whole : subkeys(store, parent))
        if (upper(text(store, parent + "\\" + whole, "ParentIdPrefix")) == prefix) return true;
    }
  }
  return false;
}

// The friendly name of the scanner `deviceId` names while its device is there.
std::optional<std::string> presentScanner(const std::string& deviceId) {
  auto store = tethra::sysroot::registry();
  // An empty id is refused here because a class key without a DeviceID reads as empty text and
  // would match it.
  if (!store || deviceId.empty()) return std::nullopt;
  for (const std::string& instance : subkeys(*store, kImageClass)) {
    const std::string key = std::string(kImageClass) + "\\" + instance;
    if (upper(text(*store, key, "DeviceID")) != upper(deviceId)) continue;
    const auto type = value(*store, key, "DeviceType");
    // The image class can hold other devices as well; only still-image entries of the scanner type
    // go on.
    if (upper(text(*store, key, "SubClass")) != "STILLIMAGE" || !type ||
        type->asDword().value_or(0) != static_cast<uint32_t>(kScannerType))
      continue;
    // The class key may outlast the device. A USB node's Driver value has the form class GUID,
    // backslash, instance, so that text is built here to look for a node that is there now.
    if (!driverInUse(*store, std::string(kImageClassGuid) + "\\" + instance)) continue;
    const std::string name = text(*store, key, "FriendlyName");
    return name.empty() ? deviceId : name;
  }
  return std::nullopt;
}

// What lies on the glass: the sysroot's picture, or a default page when there is none.
constexpr int kDefaultPageWidth = 85;  // an A4 page's proportions at 10 dpi
constexpr int kDefaultPageHeight = 117;

imaging::Image defaultPage() {
  // White page with grey lines one pixel high at y = 10, 16 and so on up to 100, each from x = 8
  // to 76, which leaves a margin all round.
  imaging::Image page = imaging::Image::filled(kDefaultPageWidth, kDefaultPageHeight, 0xFF, 0xFF, 0xFF);
  // A few grey lines standing for text.
  for (int y = 10; y + 2 < kDefaultPageHeight - 10; y += 6)
    for (int x = 8; x < kDefaultPageWidth - 8; ++x)
      for (int c = 0; c < 3; ++c) page.pixel(x, y)[c] = 0x60;
  return page;
}

constexpr int kScanIdOk = IDOK;
constexpr UINT kScanTextId = 1001;

// The device dialog: which scanner, and Scan or Cancel.
class ScanDialog : public CDialog {
 public:
  explicit ScanDialog(std::string scanner) : scanner_(std::move(scanner)) {}

  // Centres the dialog in the work area, the screen without the taskbar: on one 1920 wide starting
  // at 0, left is (1920 - 360) / 2 = 780. askToScan calls it before DoModal.
  void Place() {
    SetWindowText("Scan using " + scanner_);
    constexpr int kWidth = 360, kHeight = 120;
    RECT area{};
    SystemParametersInfo(SPI_GETWORKAREA, 0, &area, 0);
    const LONG left = area.left + (area.Width() - kWidth) / 2;
    const LONG top = area.top + (area.Height() - kHeight) / 2;
    MoveWindow(RECT{left, top, left + kWidth, top + kHeight});
  }

 protected:
  BOOL OnInitDialog() override {
    const RECT area = GetClientRect();
    text_.Create("Place the page face down on the scanner's glass, then press Scan.",
                 RECT{12, 12, area.right - 12, 48}, this, kScanTextId, SS_LEFT);
    // The buttons are laid out from the right edge: with a client width of 340, Cancel spans 253
    // to 328 and Scan 170 to 245, which leaves 8 between them and 12 at the edge.
    const LONG top = area.bottom - 12 - 23;
    scan_.Create("Scan", RECT{area.right - 12 - 75 - 8 - 75, top, area.right - 12 - 75 - 8, top + 23}, this,
                 IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP);
    cancel_.Create("Cancel", RECT{area.right - 12 - 75, top, area.right - 12, top + 23}, this, IDCANCEL,
                   BS_PUSHBUTTON | WS_TABSTOP);
    scan_.SetFocus();
    // FALSE tells the dialog code that the focus is already set; TRUE would move it to the first
    // tab stop.
    return FALSE;
  }

 private:
  std::string scanner_;
  CStatic text_;
  CButton scan_;
  CButton cancel_;
};

// The person's answer in the device dialog, shown where the caller's windows are shown.
std::optional<bool> askToScan(const std::string& scanner) {
  // The lambda writes this variable by reference, so RunOnDesktopThread has to finish it before
  // returning. An empty result means that no dialog could be shown, which callers keep apart from
  // a cancel.
  intptr_t answer = IDCANCEL;
  const bool shown = RunOnDesktopThread([&] {
    ScanDialog dialog(scanner);
    dialog.Place();
    answer = dialog.DoModal();
  });
  if (!shown) return std::nullopt;
  return answer == kScanIdOk;
}

}  // namespace platform

// Takes the format and the medium for an item. It shares the settings with its ScanItem and with
// the transfers made from it, so what is written here decides whether idtGetData will run.
class PropertyStorage final : public win32::ComObject<IWiaPropertyStorage> {
 public:
  explicit PropertyStorage(std::shared_ptr<ItemSettings> settings) : settings_(std::move(settings)) {}

  HRESULT WriteMultiple(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values, PROPID) override {
    if (count > 0 && (specs == nullptr || values == nullptr)) return E_POINTER;
    const bool platformScanner = [&] {
      std::lock_guard lock(settings_->lock);
      return settings_->platformScanner;
    }();
    // The simulation's own settings and records are only for its scanners.
    if (!platformScanner && withWorld([](World& w) { return w.propertyWriteFails; })) return E_FAIL;
    // Changes are gathered here first and applied after the loop, so an invalid entry anywhere in
    // the list leaves the settings and the record as they were.
    std::vector<std::pair<PROPID, LONG>> written;
    bool formatBmp = false;
    bool tymedFile = false;
    for (ULONG i = 0; i < count; ++i) {
      if (specs[i].ulKind != PRSPEC_PROPID) return E_INVALIDARG;
      const PROPVARIANT& v = values[i];
      if (specs[i].propid == WIA_IPA_FORMAT) {
        if (v.vt != VT_CLSID || v.puuid == nullptr) return E_INVALIDARG;
        // Another format is accepted too and recorded as 0, but it does not set the flag that
        // idtGetData asks for.
        formatBmp = same(*v.puuid, WiaImgFmt_BMP);
        written.emplace_back(WIA_IPA_FORMAT, formatBmp ? 1 : 0);
      } else if (specs[i].propid == WIA_IPA_TYMED) {
        if (v.vt != VT_I4) return E_INVALIDARG;
        tymedFile = v.lVal == static_cast<LONG>(TYMED_FILE);
        written.emplace_back(WIA_IPA_TYMED, v.lVal);
      } else {
        return E_INVALIDARG;
      }
    }
    {
      std::lock_guard lock(settings_->lock);
      // Combined with the earlier value, so format and medium may be written in one call or in
      // two.
      settings_->formatBmp = settings_->formatBmp || formatBmp;
      settings_->tymedFile = settings_->tymedFile || tymedFile;
    }
    // Replaces the earlier record: writtenProperties shows the last successful call, not a
    // history.
    if (!platformScanner) withWorld([&](World& w) { w.written = written; });
    return S_OK;
  }

 private:
  std::shared_ptr<ItemSettings> settings_;
};

// Delivers the picture to a file, following the script for a simulated scanner or reading the
// glass for a platform one.
class DataTransfer final : public win32::ComObject<IWiaDataTransfer> {
 public:
  explicit DataTransfer(std::shared_ptr<ItemSettings> settings) : settings_(std::move(settings)) {}

  HRESULT idtGetData(STGMEDIUM* medium, IWiaDataCallback* callback) override {
    if (medium == nullptr) return E_POINTER;
    bool platformScanner = false;
    {
      std::lock_guard lock(settings_->lock);
      // The medium type must agree with the property written before. This fails ahead of the
      // counting below, so a refused call is not a started transfer.
      if (!settings_->formatBmp || !settings_->tymedFile || medium->tymed != TYMED_FILE) return E_INVALIDARG;
      platformScanner = settings_->platformScanner;
    }
    if (medium->lpszFileName == nullptr) return E_INVALIDARG;
    const auto target = win32::hostPath(medium->lpszFileName);
    if (!target) return E_INVALIDARG;
    if (platformScanner) return scanTheGlass(*target, callback);
    HANDLE hang = nullptr;
    // The script and the event handle are copied out so that the callback and the wait below run
    // without worldLock. A callback may then use SimulatedWia, and releaseHungTransfer can get the
    // lock while a transfer waits. A script set during a transfer applies to the next one.
    const wia::TransferScript script = withWorld([&](World& w) {
      ++w.transfersStarted;
      w.lastFile = tethra::sysroot::utf16ToUtf8(std::u16string_view(medium->lpszFileName));
      hang = w.hangReleased;
      return w.transfer;
    });
    size_t reports = 0;
    for (LONG percent : script.percents) {
      // With percents 0, 50, 100 and failAfterReports 2, the callback sees 0 and 50 and the jam
      // comes instead of 100. Reports are counted even when there is no callback.
      if (script.failAfterReports && reports == *script.failAfterReports) return WIA_ERROR_PAPER_JAM;
      if (callback != nullptr) {
        const HRESULT answer = callback->BandedDataCallback(IT_MSG_STATUS, IT_STATUS_TRANSFER_FROM_DEVICE,
                                                            percent, 0, 0, 0, 0, nullptr);
        // S_FALSE from the callback means cancel; the transfer ends before a file is made.
        if (answer == S_FALSE) return S_FALSE;
      }
      ++reports;
    }
    // Catches a failure placed after the last report, which the check in the loop never reaches:
    // value 3 in the example, or 0 with no reports at all.
    if (script.failAfterReports && reports == *script.failAfterReports) return WIA_ERROR_PAPER_JAM;
    if (script.hang) {
      // Waits until releaseHungTransfer or the end of the simulation sets the event. Either way it
      // ends as a paper jam, without a file.
      WaitForSingleObject(hang, INFINITE);
      return WIA_ERROR_PAPER_JAM;
    }
    const std::vector<uint8_t> picture = scannedPicture(script.width, script.height);
    std::ofstream file(*target, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    // Closing before the test flushes the data, so a write that fails only then, as on a full
    // disk, still gives E_FAIL.
    file.close();
    return file ? S_OK : E_FAIL;
  }

 private:
  // The platform's scanner reads what lies on the glass: the picture at Scanner/glass in the sysroot
  // (BMP, PNG or JPEG, told by its bytes), or a default page when there is none.
  static HRESULT scanTheGlass(const std::filesystem::path& target, IWiaDataCallback* callback) {
    // All progress is reported before the glass is read, so a cancel at any step leaves the target
    // untouched.
    for (LONG percent : {0, 50, 100}) {
      if (callback != nullptr && callback->BandedDataCallback(IT_MSG_STATUS, IT_STATUS_TRANSFER_FROM_DEVICE,
                                                              percent, 0, 0, 0, 0, nullptr) == S_FALSE)
        return S_FALSE;
    }
    std::error_code error;
    const std::filesystem::path glass = wia::GlassPicturePath();
    imaging::Image page;
    if (std::filesystem::exists(glass, error)) {
      page = imaging::LoadPicture(glass);
      if (page.empty()) return E_FAIL;  // a picture that cannot be read is no page
    } else {
      page = platform::defaultPage();
    }
    return imaging::SaveBmp(target, page) ? S_OK : E_FAIL;
  }

  std::shared_ptr<ItemSettings> settings_;
};

// One page to be scanned. Its settings are held by shared pointer, so a property storage or a
// transfer stays usable after the item is released.
class ScanItem final : public win32::ComObject<IWiaItem> {
 public:
  explicit ScanItem(bool platformScanner = false) { settings_->platformScanner = platformScanner; }

  // Only the item's own interfaces need AddRef. Each query for the other two makes a new object,
  // handed out with the reference it was created with, and all of them share one ItemSettings.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (same(iid, IID_IUnknown) || same(iid, IID_IWiaItem)) {
      AddRef();
      *object = static_cast<IWiaItem*>(this);
    } else if (same(iid, IID_IWiaPropertyStorage)) {
      *object = static_cast<IWiaPropertyStorage*>(new PropertyStorage(settings_));
    } else if (same(iid, IID_IWiaDataTransfer)) {
      *object = static_cast<IWiaDataTransfer*>(new DataTransfer(settings_));
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  }

  // Only the root item shows the device dialog.
  HRESULT DeviceDlg(HWND, LONG, LONG, LONG*, IWiaItem***) override { return E_INVALIDARG; }

 private:
  std::shared_ptr<ItemSettings> settings_ = std::make_shared<ItemSettings>();
};

// The device as a whole. scanner_ decides its kind: empty for a simulated device, otherwise the
// name shown in the platform's dialog.
class RootItem final : public win32::ComObject<IWiaItem> {
 public:
  RootItem() = default;
  // The platform's scanner of this name.
  explicit RootItem(std::string scanner) : scanner_(std::move(scanner)) {}

  HRESULT DeviceDlg(HWND, LONG, LONG, LONG* itemCount, IWiaItem*** items) override {
    if (itemCount == nullptr || items == nullptr) return E_POINTER;
    *itemCount = 0;
    *items = nullptr;
    if (scanner_) return platformDialog(itemCount, items);
    // The dialog is counted before its answer is taken, so cancelled and failed ones count too.
    // With no answer queued the user confirms.
    const wia::DialogAnswer answer = withWorld([](World& w) {
      ++w.dialogsShown;
      if (w.answers.empty()) return wia::DialogAnswer::Confirm;
      const wia::DialogAnswer next = w.answers.front();
      w.answers.pop_front();
      return next;
    });
    if (answer == wia::DialogAnswer::Cancel) return S_FALSE;
    if (answer == wia::DialogAnswer::Fail) return E_FAIL;
    // The caller owns both the array, to be freed with CoTaskMemFree, and the reference to the
    // item in it. The item is made only after the allocation succeeds, so a failure leaves nothing
    // to release.
    auto** array = static_cast<IWiaItem**>(CoTaskMemAlloc(sizeof(IWiaItem*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    array[0] = new ScanItem;
    *items = array;
    *itemCount = 1;
    return S_OK;
  }

 private:
  // Gives the same results as the simulated path, but from a real answer; the item is marked so
  // that its transfer reads the glass and leaves the simulation's records alone.
  HRESULT platformDialog(LONG* itemCount, IWiaItem*** items) {
    const std::optional<bool> scan = platform::askToScan(*scanner_);
    if (!scan) return E_FAIL;  // no thread shows windows in this program
    if (!*scan) return S_FALSE;
    auto** array = static_cast<IWiaItem**>(CoTaskMemAlloc(sizeof(IWiaItem*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    array[0] = new ScanItem(true);
    *items = array;
    *itemCount = 1;
    return S_OK;
  }

  std::optional<std::string> scanner_;
};

class DeviceManager final : public win32::ComObject<IWiaDevMgr> {
 public:
  // platformScanners: the manager of the platform's own scanners, made when no simulation is installed.
  explicit DeviceManager(bool platformScanners = false) : platformScanners_(platformScanners) {}

  HRESULT CreateDevice(BSTR deviceId, IWiaItem** rootItem) override {
    if (rootItem == nullptr) return E_POINTER;
    *rootItem = nullptr;
    if (deviceId == nullptr) return E_INVALIDARG;
    const std::string id = tethra::sysroot::utf16ToUtf8(std::u16string_view(deviceId));
    if (platformScanners_) {
      // The registry is searched on each call, so a scanner unplugged since the last one is no
      // longer found.
      std::optional<std::string> scanner = platform::presentScanner(id);
      if (!scanner) return WIA_S_NO_DEVICE_AVAILABLE;
      *rootItem = new RootItem(std::move(*scanner));
      return S_OK;
    }
    // Read before worldLock is taken, so the clock is not called under it.
    const ULONGLONG now = win32::clock().tickCount();
    std::function<bool()> condition;
    bool present = withWorld([&](World& w) {
      ++w.createDeviceCalls;
      if (const auto conditional = w.conditionalDevices.find(id); conditional != w.conditionalDevices.end())
        condition = conditional->second;
      const auto found = w.devices.find(id);
      // A device added for tick 5000 is absent at 4999 and present from 5000 on.
      return found != w.devices.end() && found->second <= now;
    });
    // The condition may take locks of its own: it is asked outside the simulation's.
    if (!present && condition) present = condition();
    if (!present) return WIA_S_NO_DEVICE_AVAILABLE;
    *rootItem = new RootItem;
    return S_OK;
  }

 private:
  bool platformScanners_;
};

}  // namespace

// Arguments are checked first, then whether COM is initialised, and only then whether a manager is
// there. The choice is fixed in the new object: a manager made for the platform stays one even if
// a simulation is installed later.
HRESULT CoCreateInstance(WiaClassId type, IUnknown* outer, DWORD context, IWiaDevMgr** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr || type != WiaClassId::WiaDevMgr || (context & CLSCTX_LOCAL_SERVER) == 0) {
    return E_INVALIDARG;
  }
  if (!win32::comInitialized()) return CO_E_NOTINITIALIZED;
  enum class Manager { Simulated, Platform, None };
  const Manager manager = [] {
    std::lock_guard lock(worldLock);
    if (world == nullptr) return Manager::Platform;
    return world->managerAvailable ? Manager::Simulated : Manager::None;
  }();
  if (manager == Manager::None) return REGDB_E_CLASSNOTREG;
  *object = new DeviceManager(manager == Manager::Platform);
  return S_OK;
}

namespace wia {

std::filesystem::path GlassPicturePath() {
  return tethra::sysroot::root() / "Scanner" / "glass";
}

// Simulations nest: the one installed before is kept in previous_ and comes back in the
// destructor, so they must be destroyed in the reverse order of creation.
SimulatedWia::SimulatedWia() {
  auto* fresh = new World;
  fresh->hangReleased = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::lock_guard lock(worldLock);
  previous_ = world;
  world = fresh;
}

SimulatedWia::~SimulatedWia() {
  World* old = nullptr;
  {
    std::lock_guard lock(worldLock);
    // The World is taken out under the lock before it is deleted, so later calls get the previous
    // one.
    old = std::exchange(world, static_cast<World*>(previous_));
  }
  SetEvent(old->hangReleased);  // a transfer still hanging gives up
  CloseHandle(old->hangReleased);
  delete old;
}

void SimulatedWia::setManagerAvailable(bool available) {
  withWorld([&](World& w) { w.managerAvailable = available; });
}

// Without a tick the device is present from now on; a future tick lets it appear as the clock
// advances. Adding the same id again replaces its tick.
void SimulatedWia::addDevice(const std::string& deviceId, std::optional<ULONGLONG> at) {
  const ULONGLONG from = at.value_or(win32::clock().tickCount());
  withWorld([&](World& w) { w.devices[deviceId] = from; });
}

// The condition is asked at each CreateDevice that does not already find the id present by tick,
// on the calling thread and without worldLock.
void SimulatedWia::addDevice(const std::string& deviceId, std::function<bool()> present) {
  withWorld([&](World& w) { w.conditionalDevices[deviceId] = std::move(present); });
}

void SimulatedWia::queueDialogAnswer(DialogAnswer answer) {
  withWorld([&](World& w) { w.answers.push_back(answer); });
}

void SimulatedWia::setPropertyWriteFails(bool fails) {
  withWorld([&](World& w) { w.propertyWriteFails = fails; });
}

void SimulatedWia::setTransfer(TransferScript script) {
  withWorld([&](World& w) { w.transfer = std::move(script); });
}

// Sets the event after the lock is released; the handle stays valid because the World lives as
// long as this object.
void SimulatedWia::releaseHungTransfer() {
  SetEvent(withWorld([](World& w) { return w.hangReleased; }));
}

// Counts simulated requests that pass the argument checks, including those that find no device.
size_t SimulatedWia::createDeviceCalls() const {
  return withWorld([](World& w) { return w.createDeviceCalls; });
}

size_t SimulatedWia::dialogsShown() const {
  return withWorld([](World& w) { return w.dialogsShown; });
}

// Counts transfers whose settings and file name were accepted, even if they then fail, hang or are
// cancelled.
size_t SimulatedWia::transfersStarted() const {
  return withWorld([](World& w) { return w.transfersStarted; });
}

std::vector<std::pair<PROPID, LONG>> SimulatedWia::writtenProperties() const {
  return withWorld([](World& w) { return w.written; });
}

// The name as the caller gave it, in UTF-8, not the host path it maps to. It is kept from the
// start of a transfer, so it does not show that a file was written.
std::string SimulatedWia::lastTransferFile() const {
  return withWorld([](World& w) { return w.lastFile; });
}

}  // namespace wia
