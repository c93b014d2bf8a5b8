/*
 * Carries a scan from the user's choices to a finished picture file, with the sheet's name, format
 * and folder as the state both pages share. Page one stores them when Next is accepted; page two
 * swaps the name for a reserved one, starts the transfer and then lives on messages: progress
 * reports move the bars, and the report that the file is written triggers preview, JPEG conversion
 * and the Finish button. A one-second timer runs beside these reports and gives the transfer up
 * when they stop. The pages run on the user-interface thread, so their state needs no lock.
 */
#include "hubdesk/ui/wia_wizard.h"

#include <filesystem>
#include <system_error>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/picture_names.h"
#include "hubdesk/ui/scan_support.h"
#include "hubdesk/ui/wia_scan.h"
#include "platform/imaging/codecs.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/folder_browser.h"
#include "platform/mfc/image.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/tray.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/clock.h"
#include "platform/win32/com.h"
#include "platform/win32/shell.h"

namespace {

const DialogTemplate& SettingsTemplate() {
  // The captions are empty because OnSetActive fills them in by control id; a new label needs an
  // entry in that list too.
  static const DialogTemplate t{
      "",
      WS_CHILD,
      0,
      0,
      300,
      150,
      {
          {ControlKind::Button, 1016, "", BS_GROUPBOX, 7, 7, 286, 136},
          {ControlKind::Static, 1017, "", SS_LEFT, 15, 20, 270, 10},
          {ControlKind::Static, 1018, "", SS_LEFT, 15, 38, 72, 10},
          {ControlKind::Edit, IDC_WIA_NAME, "", WS_TABSTOP | ES_AUTOHSCROLL, 90, 36, 190, 14},
          {ControlKind::Static, 1032, "", SS_LEFT, 15, 60, 72, 10},
          {ControlKind::ComboBox, IDC_WIA_TYPE, "", WS_TABSTOP | CBS_DROPDOWNLIST, 90, 58, 190, 60},
          {ControlKind::Static, 1019, "", SS_LEFT, 15, 82, 72, 10},
          {ControlKind::Edit, IDC_WIA_FOLDER, "", WS_TABSTOP | ES_AUTOHSCROLL, 90, 80, 129, 14},
          {ControlKind::Button, IDC_WIA_BROWSE, "", WS_TABSTOP | BS_PUSHBUTTON, 224, 80, 56, 14},
      }};
  return t;
}

// The folder and file fields are disabled edits: Windows passes clicks on a disabled child to its
// parent, which is how the page's own mouse handlers see them. Number and percent sign are
// separate controls, so a progress report replaces the number alone.
const DialogTemplate& ScanTemplate() {
  static const DialogTemplate t{
      "",
      WS_CHILD,
      0,
      0,
      300,
      150,
      {
          {ControlKind::Button, 1022, "", BS_GROUPBOX, 7, 7, 286, 136},
          {ControlKind::Static, 1023, "", SS_LEFT, 15, 18, 270, 10},
          {ControlKind::Static, 1024, "", SS_LEFT, 15, 32, 52, 10},
          {ControlKind::Edit, IDC_WIA_SCAN_FOLDER, "", WS_DISABLED, 70, 30, 110, 12},
          {ControlKind::Static, 1025, "", SS_LEFT, 15, 46, 52, 10},
          {ControlKind::Edit, IDC_WIA_SCAN_FILE, "", WS_DISABLED, 70, 44, 110, 12},
          {ControlKind::Static, 1026, "", SS_LEFT, 15, 64, 165, 10},
          {ControlKind::Progress, IDC_WIA_SCAN_PROGRESS, "", 0, 15, 76, 130, 10},
          {ControlKind::Static, IDC_WIA_SCAN_PERCENT, "0", SS_RIGHT, 148, 76, 20, 10},
          {ControlKind::Static, 1032, "%", SS_LEFT, 170, 76, 10, 10},
          {ControlKind::Static, 1027, "", SS_LEFT, 15, 94, 165, 10},
          {ControlKind::Progress, IDC_WIA_SAVE_PROGRESS, "", 0, 15, 106, 130, 10},
          {ControlKind::Static, IDC_WIA_SAVE_PERCENT, "0", SS_RIGHT, 148, 106, 20, 10},
          {ControlKind::Static, 1033, "%", SS_LEFT, 170, 106, 10, 10},
          {ControlKind::Button, IDC_WIA_PREVIEW, "", BS_GROUPBOX, 188, 24, 98, 112},
      }};
  return t;
}

}  // namespace

// ---- the sheet ----

CWIAPropertySheet::CWIAPropertySheet() {
  ResetScanDefaults();
}

// A run overwrites the name with the reserved one, so without this reset the next run would start
// from the last picture's name. The format string doubles as the file extension and is compared
// literally, so keep it to "jpg" or "bmp".
void CWIAPropertySheet::ResetScanDefaults() {
  m_strName = ScanText("txt_Picture");
  m_strFormat = "jpg";
  m_strFolder = PicturesFolder();
}

BOOL CWIAPropertySheet::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  // Cancelling is left to Escape and the close box, which the pages can refuse.
  if (CButton* cancel = GetButton(IDCANCEL)) cancel->ShowWindow(FALSE);
  if (CButton* help = GetButton(IDHELP)) help->ShowWindow(FALSE);
  SetWindowText(ScanText("txt_WebScanner"));
  m_icon.SetOn(*this);
  if (CPropertyPage* first = GetPage(0)) {
    // The sheet is sized from its first page, with room added for the frame and the button row: a
    // page of 600 by 400 pixels gives a sheet of 630 by 528, placed at left 645 on a screen 1920
    // wide.
    const RECT page = first->GetWindowRect();
    const auto width = static_cast<int>((page.right - page.left + 1) * 1.05);
    const auto height = static_cast<int>((page.bottom - page.top + 1) * 1.32);
    // Centred and above other windows, so it is seen while Hub Desk sits in the tray.
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // SWP_NOACTIVATE shows the sheet on top without taking the keyboard focus from the window the
    // user is working in.
    SetWindowPos(HWND_TOPMOST, left, top, width, height, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  }
  return TRUE;
}

// ---- page one ----

CWIASettingDlg::CWIASettingDlg(CWIAPropertySheet* sheet)
    : CPropertyPage(SettingsTemplate()), m_pSheet(sheet) {
  BindControl(IDC_WIA_TYPE, m_cbFormat);
  OnControl(CBN_SELCHANGE, IDC_WIA_TYPE, [this] { OnCbnSelchangeImageType(); });
  OnCommand(IDC_WIA_BROWSE, [this] { OnBnClickedWiaBrowse(); });
}

BOOL CWIASettingDlg::OnSetActive() {
  for (const auto& [key, id] : {std::pair{"txt_ImageNamePath", 1016u}, std::pair{"txt_SetNamePath", 1017u},
                                std::pair{"txt_SetFileName", 1018u}, std::pair{"txt_SetImageType", 1032u},
                                std::pair{"txt_SetFilePath", 1019u}, std::pair{"txt_Browse", 1021u}}) {
    SetDlgItemText(id, ScanText(key));
  }
  SetDlgItemText(IDC_WIA_NAME, m_pSheet->GetImageName() + "." + m_pSheet->GetImageFormat());
  SetDlgItemText(IDC_WIA_FOLDER, m_pSheet->GetFolder());
  m_cbFormat.ResetContent();
  m_cbFormat.AddString(ScanText("txt_JPGImage"));
  m_cbFormat.AddString(ScanText("txt_BMPImage"));
  // The order of the two AddString calls is a contract: index 0 means JPEG and anything else BMP,
  // here and in both handlers that read the selection.
  m_cbFormat.SetCurSel(m_pSheet->GetImageFormat() == "jpg" ? 0 : 1);
  m_pSheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT | PSWIZB_CANCEL);
  return CPropertyPage::OnSetActive();
}

// Checks the name before anything is stored, so a refused name leaves the sheet's values as they
// were; -1 keeps the wizard on this page. The typed extension is ignored in favour of the type
// list: "holiday.bmp" with JPEG selected stores "holiday" and "jpg", and "a.b.jpg" stores "a".
LRESULT CWIASettingDlg::OnWizardNext() {
  const std::string text = GetDlgItemText(IDC_WIA_NAME);
  // The name is the text before its first dot; a text without a dot is a name as it stands.
  const std::string name = text.substr(0, text.find('.'));
  if (!IsPlainPictureName(name)) {
    MessageBox(this, ScanText("txt_SetFileName"), ScanText("txt_WebScanner"));
    return -1;
  }
  m_pSheet->SetImageName(name);
  m_pSheet->SetFolder(GetDlgItemText(IDC_WIA_FOLDER));
  m_pSheet->SetImageFormat(m_cbFormat.GetCurSel() == 0 ? "jpg" : "bmp");
  return 0;
}

void CWIASettingDlg::OnCbnSelchangeImageType() {
  SetDlgItemText(IDC_WIA_NAME,
                 m_pSheet->GetImageName() + "." + (m_cbFormat.GetCurSel() == 0 ? "jpg" : "bmp"));
}

void CWIASettingDlg::OnBnClickedWiaBrowse() {
  if (const auto folder = BrowseForFolder(GetSafeHwnd(), ScanText("txt_SelectFileSavedPath"))) {
    SetDlgItemText(IDC_WIA_FOLDER, *folder);
  }
}

// ---- page two ----

CWIAScanDlg::CWIAScanDlg(CWIAPropertySheet* sheet, StartTransfer start, AbandonTransfer abandon)
    : CPropertyPage(ScanTemplate()),
      m_pSheet(sheet),
      m_start(std::move(start)),
      m_abandon(std::move(abandon)) {
  // The manager is looked up when the function is called, not here, so creating a page does not
  // build the manager as a side effect.
  if (!m_start) {
    m_start = [](const std::string& folder, const std::string& name, HWND progress) {
      GetWiaScanManager().BeginTransfer(folder, name, progress);
    };
  }
  if (!m_abandon) m_abandon = [] { GetWiaScanManager().AbandonTransfer(); };
  BindControl(IDC_WIA_SCAN_PROGRESS, m_progressScan);
  BindControl(IDC_WIA_SAVE_PROGRESS, m_progressSave);
  OnMessage(WM_USER_SCAN_PROGRESS,
            [this](WPARAM wParam, LPARAM lParam) { return OnScanProgress(wParam, lParam); });
  OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
    if (id == kTransferWatchTimer) OnTransferWatch();
    return 0;
  });
  // The colour messages are numbered consecutively in the order of the CTLCOLOR constants, so
  // adding the kind to the first one registers all seven, from message box to static.
  for (UINT kind = CTLCOLOR_MSGBOX; kind <= CTLCOLOR_STATIC; ++kind)
    OnMessage(WM_CTLCOLORMSGBOX + kind,
              [this](WPARAM dc, LPARAM control) { return OnCtlColor(dc, control); });
  OnMessage(WM_LBUTTONDBLCLK, [this](WPARAM, LPARAM at) {
    // Mouse coordinates are signed 16-bit values; without the cast a position of -1 would arrive
    // as 65535.
    OnLButtonDblClk(POINT{static_cast<int16_t>(LOWORD(at)), static_cast<int16_t>(HIWORD(at))});
    return 0;
  });
  OnMessage(WM_LBUTTONDOWN, [this](WPARAM, LPARAM at) {
    OnLButtonDown(POINT{static_cast<int16_t>(LOWORD(at)), static_cast<int16_t>(HIWORD(at))});
    return 0;
  });
}

BOOL CWIAScanDlg::OnSetActive() {
  for (const auto& [key, id] :
       {std::pair{"txt_ScanningImage", 1022u}, std::pair{"txt_WaitForScanning", 1023u},
        std::pair{"txt_Path", 1024u}, std::pair{"txt_Image", 1025u}, std::pair{"txt_ScanningProgress", 1026u},
        std::pair{"txt_SavingFileProgress", 1027u}}) {
    SetDlgItemText(id, ScanText(key));
  }
  // This must come before the transfer starts, since it may change the sheet's name, and the
  // worker has to write to the reserved one.
  SetDlgItemText(IDC_WIA_SCAN_FILE, MakeFreeImageFileName());
  SetDlgItemText(IDC_WIA_SCAN_FOLDER, m_pSheet->GetFolder());
  for (CProgressCtrl* bar : {&m_progressScan, &m_progressSave}) {
    bar->SetRange32(0, 101);
    bar->SetPos(0);
  }
  SetDlgItemText(IDC_WIA_SCAN_PERCENT, "0");
  SetDlgItemText(IDC_WIA_SAVE_PERCENT, "0");
  m_preview = {};
  // With no buttons enabled and OnQueryCancel refusing, the user cannot leave the page during a
  // transfer. The message is posted, so the sheet handles it after the page change is over.
  m_pSheet->PostMessage(PSM_SETWIZBUTTONS, 0, 0);
  // The flag, the time stamp and the timer are set before the start call, so a report that comes
  // at once meets this run's state and not the last one's.
  m_bTransferring = true;
  m_lastSignOfLife = win32::clock().tickCount();
  SetTimer(kTransferWatchTimer, 1000);
  m_start(m_pSheet->GetFolder(), m_pSheet->GetImageName(), GetSafeHwnd());
  return CPropertyPage::OnSetActive();
}

// Returns the name to display, with the final extension: for JPEG the field shows "Picture.jpg"
// while the worker first writes "Picture.bmp". If no name can be reserved, the chosen one stays in
// use.
std::string CWIAScanDlg::MakeFreeImageFileName() {
  // The worker writes the BMP first; that name is reserved now so no other scan takes it.
  if (const auto name = ReserveFreePictureName(m_pSheet->GetFolder(), m_pSheet->GetImageName(), "bmp")) {
    m_pSheet->SetImageName(*name);
  }
  return m_pSheet->GetImageName() + "." + m_pSheet->GetImageFormat();
}

LRESULT CWIAScanDlg::OnScanProgress(WPARAM wParam, LPARAM lParam) {
  const std::string text = std::to_string(static_cast<long>(lParam));
  // Reports of both kinds count as a sign of life, so a slow transfer goes on as long as it keeps
  // reporting.
  m_lastSignOfLife = win32::clock().tickCount();
  if (wParam == 0) {
    m_progressScan.SetPos(static_cast<int>(lParam));
    SetDlgItemText(IDC_WIA_SCAN_PERCENT, text);
    return 0;
  }
  m_progressSave.SetPos(static_cast<int>(lParam));
  SetDlgItemText(IDC_WIA_SAVE_PERCENT, text);
  if (lParam == 100) {
    // The watch ends before the picture is handled, because the message box in ShowScannedImage
    // runs its own message loop: a timer tick there could otherwise give up a transfer that has
    // already succeeded.
    m_bTransferring = false;
    KillTimer(kTransferWatchTimer);
    // The last scan report may have been below 100, say 97, so the first bar is completed here.
    m_progressScan.SetPos(100);
    SetDlgItemText(IDC_WIA_SCAN_PERCENT, text);
    ShowScannedImage();
    // Finish is offered after the conversion has ended, and also when the picture could not be
    // loaded, as the page would otherwise have no way out.
    m_pSheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_FINISH);
  }
  return 0;
}

void CWIAScanDlg::ShowScannedImage() {
  const std::string bmp = PicturePathOf(m_pSheet->GetFolder(), m_pSheet->GetImageName(), "bmp");
  CImage image;
  if (FAILED(image.Load(bmp))) {
    DebugLog("Can't Load Scanned Image\n");
    return;
  }
  // The preview keeps its own copy of the pixels, since the image object ends with this method.
  m_preview = *image.pixels();
  if (CWnd* frame = GetDlgItem(IDC_WIA_PREVIEW)) {
    CClientDC dc(this);
    dc.SetStretchBltMode(HALFTONE);
    image.StretchBlt(dc.GetSafeHdc(), frame->GetWindowRect());
  }
  if (m_pSheet->GetImageFormat() != "jpg") return;
  // The JPEG is written beside its name and renamed into place whole; only then is the BMP let go.
  const std::string jpg = PicturePathOf(m_pSheet->GetFolder(), m_pSheet->GetImageName(), "jpg");
  if (SUCCEEDED(image.Save(jpg, ImageFormatJPEG))) {
    std::error_code error;
    // The error code overload keeps a failed delete from throwing; the BMP then simply stays
    // beside the JPEG.
    if (const auto bmpFile = imaging::PicturePath(bmp)) std::filesystem::remove(*bmpFile, error);
    return;
  }
  DebugLog("Can't Save Scanned Image as jpeg file\n");
  MessageBox(this, "The picture could not be saved as a JPEG file; it was kept as " + bmp + ".",
             ScanText("txt_WebScanner"));
}

void CWIAScanDlg::OnTransferWatch() {
  // A tick already in the queue can still arrive after KillTimer, so the flag decides and not the
  // timer.
  if (!m_bTransferring) {
    KillTimer(kTransferWatchTimer);
    return;
  }
  // With the last report at 5000 ms, a tick at 124900 finds 119900 ms of silence and waits on; the
  // next at 125900 finds 120900 and gives up. A gap of exactly 120000 also counts as too long.
  if (win32::clock().tickCount() - m_lastSignOfLife < kTransferTimeoutMs) return;
  // Flag and timer are cleared before the call, so the transfer is abandoned once even if the
  // callback lets further messages through.
  m_bTransferring = false;
  KillTimer(kTransferWatchTimer);
  m_abandon();
}

void CWIAScanDlg::OnLButtonDblClk(POINT point) {
  if (CWnd* frame = GetDlgItem(IDC_WIA_PREVIEW);
      frame != nullptr && PointInside(frame->GetWindowRect(), point)) {
    OpenWithShell(GetSafeHwnd(),
                  GetDlgItemText(IDC_WIA_SCAN_FOLDER) + "\\" + GetDlgItemText(IDC_WIA_SCAN_FILE));
  }
}

// A single click on the folder field opens the folder, and one on the file field opens the
// picture; the preview needs a double click.
void CWIAScanDlg::OnLButtonDown(POINT point) {
  if (CWnd* folder = GetDlgItem(IDC_WIA_SCAN_FOLDER);
      folder != nullptr && PointInside(folder->GetWindowRect(), point)) {
    OpenWithShell(GetSafeHwnd(), GetDlgItemText(IDC_WIA_SCAN_FOLDER));
  } else if (CWnd* file = GetDlgItem(IDC_WIA_SCAN_FILE);
             file != nullptr && PointInside(file->GetWindowRect(), point)) {
    OpenWithShell(GetSafeHwnd(),
                  GetDlgItemText(IDC_WIA_SCAN_FOLDER) + "\\" + GetDlgItemText(IDC_WIA_SCAN_FILE));
  }
}

// A dialog takes the brush handle itself as the result of these messages. The page keeps ownership
// of the brush, so it must not be a temporary made here.
LRESULT CWIAScanDlg::OnCtlColor(WPARAM, LPARAM) {
  return reinterpret_cast<LRESULT>(static_cast<HBRUSH>(m_whiteBrush));
}
