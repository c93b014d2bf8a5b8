#pragma once
/*
 * The two-page scan wizard the WIA scan worker shows once the scanner is open: page one asks for the
 * picture's name, type (JPEG or BMP) and folder; page two starts the transfer, shows the scanning and
 * saving progress, previews the picture and converts it to JPEG when that type was chosen. The sheet
 * and its pages live on between runs; every run starts on page one with the defaults.
 */
#include <functional>
#include <string>

#include "hubdesk/ui/dialog_support.h"
#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/property_sheet.h"

constexpr UINT IDD_WIA_SETTINGS = 313;
constexpr UINT IDD_WIA_SCAN = 314;
constexpr UINT IDC_WIA_NAME = 1002;
constexpr UINT IDC_WIA_FOLDER = 1003;
constexpr UINT IDC_WIA_TYPE = 1020;
constexpr UINT IDC_WIA_BROWSE = 1021;
// Page two: 1002 shows the folder and 1003 the file name.
constexpr UINT IDC_WIA_SCAN_FOLDER = 1002;
constexpr UINT IDC_WIA_SCAN_FILE = 1003;
constexpr UINT IDC_WIA_SCAN_PROGRESS = 1028;
constexpr UINT IDC_WIA_SAVE_PROGRESS = 1029;
constexpr UINT IDC_WIA_PREVIEW = 1030;
constexpr UINT IDC_WIA_SCAN_PERCENT = 1031;
constexpr UINT IDC_WIA_SAVE_PERCENT = 1034;
// The page's timer that watches a transfer for signs of life.
constexpr UINT_PTR kTransferWatchTimer = 1;

class CWIAPropertySheet : public CPropertySheet {
 public:
  CWIAPropertySheet();
  ~CWIAPropertySheet() override = default;

  void ResetScanDefaults();
  void SetImageName(const std::string& name) { m_strName = name; }
  void SetImageFormat(const std::string& format) { m_strFormat = format; }
  void SetFolder(const std::string& folder) { m_strFolder = folder; }
  const std::string& GetImageName() const { return m_strName; }
  const std::string& GetImageFormat() const { return m_strFormat; }
  const std::string& GetFolder() const { return m_strFolder; }

 protected:
  BOOL OnInitDialog() override;

 private:
  std::string m_strName;
  std::string m_strFormat;
  std::string m_strFolder;
  SmallProgramIcon m_icon;
};

class CWIASettingDlg : public CPropertyPage {
 public:
  explicit CWIASettingDlg(CWIAPropertySheet* sheet);
  ~CWIASettingDlg() override = default;

  BOOL OnSetActive() override;
  LRESULT OnWizardNext() override;
  void OnCbnSelchangeImageType();
  void OnBnClickedWiaBrowse();

 private:
  CWIAPropertySheet* m_pSheet;
  CComboBox m_cbFormat;
};

class CWIAScanDlg : public CPropertyPage {
 public:
  using StartTransfer =
      std::function<void(const std::string& folder, const std::string& name, HWND progress)>;
  using AbandonTransfer = std::function<void()>;

  // By default the transfer is the process scan manager's; tests give their own.
  explicit CWIAScanDlg(CWIAPropertySheet* sheet, StartTransfer start = {}, AbandonTransfer abandon = {});
  ~CWIAScanDlg() override = default;

  BOOL OnSetActive() override;
  BOOL OnQueryCancel() override { return FALSE; }
  BOOL OnWizardFinish() override { return TRUE; }
  std::string MakeFreeImageFileName();
  LRESULT OnScanProgress(WPARAM wParam, LPARAM lParam);
  void ShowScannedImage();
  void OnLButtonDblClk(POINT point);
  void OnLButtonDown(POINT point);
  // Every control of the page is drawn on white.
  LRESULT OnCtlColor(WPARAM dc, LPARAM control);

  // The picture drawn into the preview frame (empty when none could be loaded).
  const imaging::Image& GetPreview() const { return m_preview; }
  CProgressCtrl& GetScanProgress() { return m_progressScan; }
  CProgressCtrl& GetSaveProgress() { return m_progressSave; }

 private:
  void OnTransferWatch();

  CWIAPropertySheet* m_pSheet;
  CProgressCtrl m_progressScan;
  CProgressCtrl m_progressSave;
  StartTransfer m_start;
  AbandonTransfer m_abandon;
  imaging::Image m_preview;
  CBrush m_whiteBrush{RGB(255, 255, 255)};  // lives as long as the page, so painted controls can use it
  ULONGLONG m_lastSignOfLife = 0;
  bool m_bTransferring = false;
};
