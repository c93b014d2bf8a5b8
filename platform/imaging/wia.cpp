#include "platform/imaging/wia.h"

#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "platform/sysroot/utf16.h"
#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/file_path.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"

namespace {

struct World {
  bool managerAvailable = true;
  std::map<std::string, ULONGLONG> devices;                         // id -> tick from which it is present
  std::map<std::string, std::function<bool()>> conditionalDevices;  // id -> present while it holds
  std::deque<wia::DialogAnswer> answers;
  bool propertyWriteFails = false;
  wia::TransferScript transfer;
  HANDLE hangReleased = nullptr;  // manual-reset event
  size_t createDeviceCalls = 0;
  size_t dialogsShown = 0;
  size_t transfersStarted = 0;
  std::vector<std::pair<PROPID, LONG>> written;
  std::string lastFile;
};

std::mutex worldLock;
World* world = nullptr;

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
  std::mutex lock;
  bool formatBmp = false;
  bool tymedFile = false;
};

void putLE16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putLE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 24-bit bottom-up picture with a diagonal gradient, as a scanner's BMP file.
std::vector<uint8_t> scannedPicture(LONG width, LONG height) {
  const size_t row = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  const size_t pixels = row * static_cast<size_t>(height);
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
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = 0x80;
    }
  }
  return out;
}

class PropertyStorage final : public win32::ComObject<IWiaPropertyStorage> {
 public:
  explicit PropertyStorage(std::shared_ptr<ItemSettings> settings) : settings_(std::move(settings)) {}

  HRESULT WriteMultiple(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values, PROPID) override {
    if (count > 0 && (specs == nullptr || values == nullptr)) return E_POINTER;
    if (withWorld([](World& w) { return w.propertyWriteFails; })) return E_FAIL;
    std::vector<std::pair<PROPID, LONG>> written;
    bool formatBmp = false;
    bool tymedFile = false;
    for (ULONG i = 0; i < count; ++i) {
      if (specs[i].ulKind != PRSPEC_PROPID) return E_INVALIDARG;
      const PROPVARIANT& v = values[i];
      if (specs[i].propid == WIA_IPA_FORMAT) {
        if (v.vt != VT_CLSID || v.puuid == nullptr) return E_INVALIDARG;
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
      settings_->formatBmp = settings_->formatBmp || formatBmp;
      settings_->tymedFile = settings_->tymedFile || tymedFile;
    }
    withWorld([&](World& w) { w.written = written; });
    return S_OK;
  }

 private:
  std::shared_ptr<ItemSettings> settings_;
};

class DataTransfer final : public win32::ComObject<IWiaDataTransfer> {
 public:
  explicit DataTransfer(std::shared_ptr<ItemSettings> settings) : settings_(std::move(settings)) {}

  HRESULT idtGetData(STGMEDIUM* medium, IWiaDataCallback* callback) override {
    if (medium == nullptr) return E_POINTER;
    {
      std::lock_guard lock(settings_->lock);
      if (!settings_->formatBmp || !settings_->tymedFile || medium->tymed != TYMED_FILE) return E_INVALIDARG;
    }
    const auto target = win32::hostPath(medium->lpszFileName);
    if (!target) return E_INVALIDARG;
    HANDLE hang = nullptr;
    const wia::TransferScript script = withWorld([&](World& w) {
      ++w.transfersStarted;
      w.lastFile = tethra::sysroot::utf16ToUtf8(std::u16string_view(medium->lpszFileName));
      hang = w.hangReleased;
      return w.transfer;
    });
    size_t reports = 0;
    for (LONG percent : script.percents) {
      if (script.failAfterReports && reports == *script.failAfterReports) return WIA_ERROR_PAPER_JAM;
      if (callback != nullptr) {
        const HRESULT answer = callback->BandedDataCallback(IT_MSG_STATUS, IT_STATUS_TRANSFER_FROM_DEVICE,
                                                            percent, 0, 0, 0, 0, nullptr);
        if (answer == S_FALSE) return S_FALSE;
      }
      ++reports;
    }
    if (script.failAfterReports && reports == *script.failAfterReports) return WIA_ERROR_PAPER_JAM;
    if (script.hang) {
      WaitForSingleObject(hang, INFINITE);
      return WIA_ERROR_PAPER_JAM;
    }
    const std::vector<uint8_t> picture = scannedPicture(script.width, script.height);
    std::ofstream file(*target, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    file.close();
    return file ? S_OK : E_FAIL;
  }

 private:
  std::shared_ptr<ItemSettings> settings_;
};

class ScanItem final : public win32::ComObject<IWiaItem> {
 public:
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

  HRESULT DeviceDlg(HWND, LONG, LONG, LONG*, IWiaItem***) override { return E_INVALIDARG; }

 private:
  std::shared_ptr<ItemSettings> settings_ = std::make_shared<ItemSettings>();
};

class RootItem final : public win32::ComObject<IWiaItem> {
 public:
  HRESULT DeviceDlg(HWND, LONG, LONG, LONG* itemCount, IWiaItem*** items) override {
    if (itemCount == nullptr || items == nullptr) return E_POINTER;
    *itemCount = 0;
    *items = nullptr;
    const wia::DialogAnswer answer = withWorld([](World& w) {
      ++w.dialogsShown;
      if (w.answers.empty()) return wia::DialogAnswer::Confirm;
      const wia::DialogAnswer next = w.answers.front();
      w.answers.pop_front();
      return next;
    });
    if (answer == wia::DialogAnswer::Cancel) return S_FALSE;
    if (answer == wia::DialogAnswer::Fail) return E_FAIL;
    auto** array = static_cast<IWiaItem**>(CoTaskMemAlloc(sizeof(IWiaItem*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    array[0] = new ScanItem;
    *items = array;
    *itemCount = 1;
    return S_OK;
  }
};

class DeviceManager final : public win32::ComObject<IWiaDevMgr> {
 public:
  HRESULT CreateDevice(BSTR deviceId, IWiaItem** rootItem) override {
    if (rootItem == nullptr) return E_POINTER;
    *rootItem = nullptr;
    if (deviceId == nullptr) return E_INVALIDARG;
    const std::string id = tethra::sysroot::utf16ToUtf8(std::u16string_view(deviceId));
    const ULONGLONG now = win32::clock().tickCount();
    std::function<bool()> condition;
    bool present = withWorld([&](World& w) {
      ++w.createDeviceCalls;
      if (const auto conditional = w.conditionalDevices.find(id); conditional != w.conditionalDevices.end())
        condition = conditional->second;
      const auto found = w.devices.find(id);
      return found != w.devices.end() && found->second <= now;
    });
    // The condition may take locks of its own: it is asked outside the simulation's.
    if (!present && condition) present = condition();
    if (!present) return WIA_S_NO_DEVICE_AVAILABLE;
    *rootItem = new RootItem;
    return S_OK;
  }
};

}  // namespace

HRESULT CoCreateInstance(WiaClassId type, IUnknown* outer, DWORD context, IWiaDevMgr** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr || type != WiaClassId::WiaDevMgr || (context & CLSCTX_LOCAL_SERVER) == 0) {
    return E_INVALIDARG;
  }
  if (!win32::comInitialized()) return CO_E_NOTINITIALIZED;
  const bool available = [] {
    std::lock_guard lock(worldLock);
    return world != nullptr && world->managerAvailable;
  }();
  if (!available) return REGDB_E_CLASSNOTREG;
  *object = new DeviceManager;
  return S_OK;
}

namespace wia {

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
    old = std::exchange(world, static_cast<World*>(previous_));
  }
  SetEvent(old->hangReleased);  // a transfer still hanging gives up
  CloseHandle(old->hangReleased);
  delete old;
}

void SimulatedWia::setManagerAvailable(bool available) {
  withWorld([&](World& w) { w.managerAvailable = available; });
}

void SimulatedWia::addDevice(const std::string& deviceId, std::optional<ULONGLONG> at) {
  const ULONGLONG from = at.value_or(win32::clock().tickCount());
  withWorld([&](World& w) { w.devices[deviceId] = from; });
}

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

void SimulatedWia::releaseHungTransfer() {
  SetEvent(withWorld([](World& w) { return w.hangReleased; }));
}

size_t SimulatedWia::createDeviceCalls() const {
  return withWorld([](World& w) { return w.createDeviceCalls; });
}

size_t SimulatedWia::dialogsShown() const {
  return withWorld([](World& w) { return w.dialogsShown; });
}

size_t SimulatedWia::transfersStarted() const {
  return withWorld([](World& w) { return w.transfersStarted; });
}

std::vector<std::pair<PROPID, LONG>> SimulatedWia::writtenProperties() const {
  return withWorld([](World& w) { return w.written; });
}

std::string SimulatedWia::lastTransferFile() const {
  return withWorld([](World& w) { return w.lastFile; });
}

}  // namespace wia
