#pragma once
/*
 * The image-acquisition stand-in (WIA): the device manager, a scanner's root item and its device dialog,
 * the chosen item's property storage and data transfer, and the scanners behind them: the platform's own
 * (the still-image devices plug and play enumerated) or, while a SimulatedWia lives, the tests' simulated
 * ones in their place.
 *
 * Promises:
 * - CoCreateInstance(CLSID_WiaDevMgr) works only inside a COM apartment (CO_E_NOTINITIALIZED) and while
 *   the simulation offers a manager (REGDB_E_CLASSNOTREG otherwise).
 * - CreateDevice answers S_OK with the root item only for a device that is present now: a device the
 *   simulation adds at a Win32-clock tick is absent before it (WIA_S_NO_DEVICE_AVAILABLE), as a scanner
 *   that Windows has not yet enumerated after its connection; a device added with a condition is
 *   present while the condition holds (asked on the caller's thread, outside the simulation's lock).
 * - DeviceDlg takes the simulation's next scripted answer (confirm when none is left): confirm gives
 *   S_OK, one item and the item array from CoTaskMemAlloc (the caller releases each item and frees the
 *   array); cancel gives S_FALSE with no items; fail gives E_FAIL.
 * - WriteMultiple records the properties written; idtGetData needs the BMP format and file medium set
 *   before, reports the scripted percents through IWiaDataCallback (IT_MSG_STATUS), then writes a 24-bit
 *   BMP to the medium's file ("C:\..." path, win32/file_path.h). It can fail after a given number of
 *   reports (nothing written), or hang until the simulation releases it. A callback answering S_FALSE
 *   cancels the transfer (S_FALSE, nothing written).
 * - Every object is a counted COM object (win32::liveComObjects), so a test sees what was not released.
 * - Without a simulation the manager offers the platform's scanners: CreateDevice answers S_OK for a
 *   device id that a still-image driver key holds as "DeviceID" (under Control\Class\{6bdd1fc6-...},
 *   SubClass StillImage, DeviceType 1) while a USB function node names that key as its "Driver" and its
 *   device node is there (the USB stack writes these when it enumerates such a device and removes them
 *   when it goes); else WIA_S_NO_DEVICE_AVAILABLE. Its DeviceDlg shows the device dialog ("Scan using
 *   <FriendlyName>", Scan or Cancel) on the calling thread when it shows windows, else on the desktop's
 *   thread (RunOnDesktopThread), waiting for the person: Scan gives S_OK and one item, Cancel S_FALSE, no
 *   thread to show it E_FAIL. Its transfer reports 0, 50 and 100 percent, then writes what lies on the
 *   glass (GlassPicturePath; a default page when there is nothing) as a 24-bit BMP; a glass picture
 *   that cannot be read fails it (E_FAIL, nothing written).
 * Does not: enumerate devices, read properties, transfer to memory, or marshal calls across apartments
 * (every call but the platform's device dialog runs on the caller's thread).
 */
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/com.h"
#include "platform/win32/win32_types.h"

using PROPID = ULONG;
using VARTYPE = uint16_t;

constexpr ULONG PRSPEC_PROPID = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_CLSID = 72;
constexpr PROPID WIA_IPA_FORMAT = 4106;
constexpr PROPID WIA_IPA_TYMED = 4108;
constexpr PROPID WIA_IPA_FIRST = 4098;
constexpr DWORD TYMED_FILE = 2;
constexpr LONG IT_MSG_STATUS = 3;
constexpr LONG IT_STATUS_TRANSFER_FROM_DEVICE = 1;
constexpr HRESULT WIA_S_NO_DEVICE_AVAILABLE = 0x00210006;
constexpr HRESULT WIA_ERROR_PAPER_JAM = static_cast<HRESULT>(0x80210002);

// Identifiers of this stand-in's format and interfaces: distinct values of its own.
constexpr GUID WiaImgFmt_BMP{0x7E7A0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr IID IID_IWiaDevMgr{0x7E7A0002, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr IID IID_IWiaItem{0x7E7A0003, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
constexpr IID IID_IWiaPropertyStorage{0x7E7A0004, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};
constexpr IID IID_IWiaDataTransfer{0x7E7A0005, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x05}};
constexpr IID IID_IWiaDataCallback{0x7E7A0006, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x06}};

struct PROPSPEC {
  ULONG ulKind;
  PROPID propid;
};

struct PROPVARIANT {
  VARTYPE vt;
  union {
    LONG lVal;
    GUID* puuid;
  };
};

struct STGMEDIUM {
  DWORD tymed;
  WCHAR* lpszFileName;
  IUnknown* pUnkForRelease;
};

class IWiaItem : public IUnknown {
 public:
  virtual HRESULT DeviceDlg(HWND parent, LONG flags, LONG intent, LONG* itemCount, IWiaItem*** items) = 0;
};

class IWiaDevMgr : public IUnknown {
 public:
  virtual HRESULT CreateDevice(BSTR deviceId, IWiaItem** rootItem) = 0;
};

class IWiaPropertyStorage : public IUnknown {
 public:
  virtual HRESULT WriteMultiple(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values,
                                PROPID firstNewId) = 0;
};

class IWiaDataCallback : public IUnknown {
 public:
  virtual HRESULT BandedDataCallback(LONG message, LONG status, LONG percentComplete, LONG offset,
                                     LONG length, LONG reserved, LONG bufferLength, BYTE* buffer) = 0;
};

class IWiaDataTransfer : public IUnknown {
 public:
  virtual HRESULT idtGetData(STGMEDIUM* medium, IWiaDataCallback* callback) = 0;
};

enum class WiaClassId { WiaDevMgr };
constexpr WiaClassId CLSID_WiaDevMgr = WiaClassId::WiaDevMgr;

HRESULT CoCreateInstance(WiaClassId type, IUnknown* outer, DWORD context, IWiaDevMgr** object);

namespace wia {

// What lies on the platform scanner's glass: "Scanner/glass" in the sysroot, a BMP, PNG or JPEG picture.
std::filesystem::path GlassPicturePath();

enum class DialogAnswer { Confirm, Cancel, Fail };

struct TransferScript {
  std::vector<LONG> percents{0, 25, 50, 75, 100};
  // Fails with WIA_ERROR_PAPER_JAM after this many progress reports, writing nothing.
  std::optional<size_t> failAfterReports;
  // Blocks after the reports until releaseHungTransfer (or the simulation ends), then fails.
  bool hang = false;
  LONG width = 40;
  LONG height = 30;
};

// The simulated scanner world, installed while it lives (a nested one hides the outer one).
class SimulatedWia {
 public:
  SimulatedWia();
  ~SimulatedWia();
  SimulatedWia(const SimulatedWia&) = delete;
  SimulatedWia& operator=(const SimulatedWia&) = delete;

  void setManagerAvailable(bool available);
  // The device is present from the Win32-clock tick `at` on (now when omitted).
  void addDevice(const std::string& deviceId, std::optional<ULONGLONG> at = std::nullopt);
  // The device is present while `present` answers true (a scanner behind a remote connection).
  void addDevice(const std::string& deviceId, std::function<bool()> present);
  void queueDialogAnswer(DialogAnswer answer);
  void setPropertyWriteFails(bool fails);
  void setTransfer(TransferScript script);
  void releaseHungTransfer();

  size_t createDeviceCalls() const;
  size_t dialogsShown() const;
  size_t transfersStarted() const;
  // Properties of the last successful WriteMultiple: id and value (VT_I4 value, or 1 for the BMP format).
  std::vector<std::pair<PROPID, LONG>> writtenProperties() const;
  std::string lastTransferFile() const;  // as the caller named it (UTF-8)

 private:
  void* previous_ = nullptr;  // the world this one hides while it lives
};

}  // namespace wia
