/*
 * Implements the scan dialog: the user picks a source, a name and a folder, and each scanned image
 * is saved as a BMP, described in the labels and previewed. Scanning is asynchronous:
 * OnBnClickedTwainScan starts the source through Acquire, window messages are passed to
 * ProcessSourceEvent, and the base class calls CopyImage for each image. CopyImage saves the
 * picture and invalidates the window, and OnPaint loads it from disk for the preview.
 * m_strBaseName keeps the typed name, while m_strImageName names the picture to show. The TWAIN
 * connection is closed before the window goes.
 */
#include "hubdesk/ui/twain_dlg.h"

#include <cstdio>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/dib.h"
#include "hubdesk/ui/picture_names.h"
#include "hubdesk/ui/scan_support.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/twain_source_manager.h"
#include "platform/mfc/folder_browser.h"
#include "platform/mfc/image.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/tray.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/com.h"
#include "platform/win32/shell.h"

namespace {

// The texts are left empty because OnInitDialog and ApplyTwainTexts fill them by control id, so an
// id changed here must change there too. The template is static because a reference to it is
// returned.
const DialogTemplate& TwainTemplate() {
  static const DialogTemplate t{
      "",
      0,
      0,
      0,
      360,
      230,
      {
          {ControlKind::Button, 1013, "", BS_GROUPBOX, 7, 7, 346, 84},
          {ControlKind::Static, 1014, "", SS_LEFT, 15, 20, 330, 10},
          {ControlKind::Static, 1016, "", SS_LEFT, 15, 34, 70, 24},
          {ControlKind::Edit, IDC_TWAIN_NAME, "", WS_TABSTOP | ES_AUTOHSCROLL, 90, 34, 150, 14},
          {ControlKind::ComboBox, IDC_TWAIN_FORMAT, "", WS_TABSTOP | CBS_DROPDOWNLIST, 245, 34, 100, 60},
          {ControlKind::Static, 1018, "", SS_LEFT, 15, 62, 70, 16},
          {ControlKind::Edit, IDC_TWAIN_FOLDER, "", WS_TABSTOP | ES_AUTOHSCROLL, 90, 62, 194, 14},
          {ControlKind::Button, IDC_TWAIN_BROWSE, "", WS_TABSTOP | BS_PUSHBUTTON, 289, 62, 56, 14},
          {ControlKind::Button, 1021, "", BS_GROUPBOX, 7, 96, 180, 104},
          {ControlKind::Static, 1022, "", SS_LEFT, 15, 108, 72, 10},
          {ControlKind::Static, IDC_TWAIN_LOCATION, "", SS_LEFT | SS_NOTIFY, 90, 108, 92, 10},
          {ControlKind::Static, 1023, "", SS_LEFT, 15, 120, 72, 10},
          {ControlKind::Static, IDC_TWAIN_PICTURE, "", SS_LEFT | SS_NOTIFY, 90, 120, 92, 10},
          {ControlKind::Static, 1024, "", SS_LEFT, 15, 132, 72, 10},
          {ControlKind::Static, IDC_TWAIN_WIDTH, "", SS_LEFT, 90, 132, 92, 10},
          {ControlKind::Static, 1025, "", SS_LEFT, 15, 144, 72, 10},
          {ControlKind::Static, IDC_TWAIN_HEIGHT, "", SS_LEFT, 90, 144, 92, 10},
          {ControlKind::Static, 1026, "", SS_LEFT, 15, 156, 72, 10},
          {ControlKind::Static, IDC_TWAIN_DIMENSIONS, "", SS_LEFT, 90, 156, 92, 10},
          {ControlKind::Static, 1027, "", SS_LEFT, 15, 168, 72, 10},
          {ControlKind::Static, IDC_TWAIN_RESOLUTION, "", SS_LEFT, 90, 168, 92, 10},
          {ControlKind::Static, 1028, "", SS_LEFT, 15, 180, 72, 10},
          {ControlKind::Static, IDC_TWAIN_BITS, "", SS_LEFT, 90, 180, 92, 10},
          {ControlKind::Static, 1029, "", SS_LEFT, 15, 190, 72, 10},
          {ControlKind::Static, IDC_TWAIN_FILE_SIZE, "", SS_LEFT, 90, 190, 92, 10},
          {ControlKind::Button, IDC_TWAIN_PREVIEW, "", BS_GROUPBOX, 193, 96, 160, 104},
          {ControlKind::Button, IDC_TWAIN_SCAN, "", WS_TABSTOP | BS_DEFPUSHBUTTON, 240, 208, 55, 14},
          {ControlKind::Button, IDCANCEL, "", WS_TABSTOP | BS_PUSHBUTTON, 298, 208, 55, 14},
      }};
  return t;
}

}  // namespace

CTwainDlg::CTwainDlg(CWnd* owner) : CDialog(TwainTemplate(), owner) {
  BindControl(IDC_TWAIN_FORMAT, m_cbFormat);
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    // Waits for WM_CREATE because InitTwain refuses anything but an existing window. A missing
    // driver is only logged, and the dialog still opens.
    InitTwain(GetSafeHwnd());
    DebugLog("[hx] TwainDlg.InitTwain(): 2.");
    if (!IsManagerLoaded()) DebugLog("Unable to load Twain Driver.");
    return 0;
  });
  OnCommand(IDC_TWAIN_SCAN, [this] { OnBnClickedTwainScan(); });
  OnCommand(IDC_TWAIN_BROWSE, [this] { OnBnClickedTwainBrowse(); });
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
    OnPaint();
    return 0;
  });
  OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
    OnClose();
    return 0;
  });
  OnMessage(WM_LBUTTONDBLCLK, [this](WPARAM, LPARAM at) {
    // The casts keep the sign of coordinates left of or above the origin: 0xFFFB becomes -5, not
    // 65531.
    OnLButtonDblClk(POINT{static_cast<int16_t>(LOWORD(at)), static_cast<int16_t>(HIWORD(at))});
    return 0;
  });
  // The window classes offer only keys to PreTranslateMessage; the manager's posted event message
  // reaches the dialog through its map and is offered to the source from there.
  OnMessage(twain::kSourceEventMessage, [this](WPARAM wParam, LPARAM lParam) {
    // A handler receives only the two parameters, so the MSG that the source expects is put
    // together again.
    MSG message{GetSafeHwnd(), twain::kSourceEventMessage, wParam, lParam};
    ProcessSourceEvent(message);
    return 0;
  });
}

CTwainDlg::~CTwainDlg() {
  // Covers a dialog destroyed without OnClose or OnCancel; after either of them the call does
  // nothing.
  CloseTwain();
}

BOOL CTwainDlg::PreTranslateMessage(MSG* message) {
  // The source sees the message first, but the dialog's normal handling follows in any case.
  if (message != nullptr) ProcessSourceEvent(*message);
  return CDialog::PreTranslateMessage(message);
}

BOOL CTwainDlg::OnInitDialog() {
  SetWindowText(m_strTitle);
  m_icon.SetOn(*this);
  SetDlgItemText(IDC_TWAIN_NAME, ScanText("txt_Picture"));
  m_cbFormat.ResetContent();
  m_cbFormat.AddString(ScanText("txt_BMPImage"));
  m_cbFormat.SetCurSel(0);
  SetDlgItemText(IDC_TWAIN_FOLDER, PicturesFolder());
  // Opens the source picker while the dialog is being set up. The result is not needed here,
  // because the scan button asks IsSourceSelected.
  SelectSource();
  ApplyTwainTexts();
  return TRUE;
}

void CTwainDlg::ApplyTwainTexts() {
  // Pairs each text key with its control. The ids 1020, 1012 and 2 are the browse, scan and cancel
  // buttons, 2 being the value of IDCANCEL.
  static const std::pair<const char*, UINT> texts[] = {
      {"txt_TwainTitle1", 1013}, {"txt_TwainStep1", 1014},    {"txt_TwainStep2", 1016},
      {"txt_TwainStep3", 1018},  {"txt_TwainBrowse", 1020},   {"txt_TwainTitle2", 1021},
      {"txt_TwainLoc", 1022},    {"txt_TwainPic", 1023},      {"txt_TwainW", 1024},
      {"txt_TwainH", 1025},      {"txt_TwainDim", 1026},      {"txt_TwainResolution", 1027},
      {"txt_TwainBit", 1028},    {"txt_TwainFileSize", 1029}, {"txt_Scan", 1012},
      {"txt_Cancel", 2}};
  for (const auto& [key, id] : texts) SetDlgItemText(id, ScanText(key));
}

void CTwainDlg::OnBnClickedTwainScan() {
  // The name becomes part of a file path, so it is checked before anything is stored or started.
  const std::string name = GetDlgItemText(IDC_TWAIN_NAME);
  if (!IsPlainPictureName(name)) {
    MessageBox(this, "Please input the file name !", "");
    return;
  }
  m_strBaseName = name;
  // The name the first picture will get; each picture takes (and reserves) its own when it is saved.
  const std::string folder = GetDlgItemText(IDC_TWAIN_FOLDER);
  std::string candidate = name;
  // With "scan" taken, the candidates are "scan000", "scan001" and so on. %03d is a minimum width,
  // so after "scan999" comes "scan1000", and the buffer has room for any int.
  for (int counter = 0; PictureNameTaken(folder, candidate); ++counter) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%03d", counter);
    candidate = name + suffix;
  }
  m_strImageName = candidate;
  // Returns as soon as the source is enabled; the pictures come later through CopyImage.
  if (IsSourceSelected()) Acquire();
}

// Emptying the location label also switches off the double-click, since OnLButtonDblClk returns
// when it finds no folder there.
void CTwainDlg::ClearPictureInformation() {
  for (UINT id : {IDC_TWAIN_LOCATION, IDC_TWAIN_PICTURE, IDC_TWAIN_WIDTH, IDC_TWAIN_HEIGHT,
                  IDC_TWAIN_DIMENSIONS, IDC_TWAIN_RESOLUTION, IDC_TWAIN_BITS, IDC_TWAIN_FILE_SIZE}) {
    SetDlgItemText(id, "");
  }
}

// Shared failure path of CopyImage. The picture state is cleared before the message box because
// windows can repaint while the box is open, and OnPaint then finds no name and draws nothing.
// Clearing m_previewPath makes the next named picture load afresh.
void CTwainDlg::PictureNotKept(const std::string& why) {
  ClearPictureInformation();
  m_strImageName.clear();
  m_previewImage.Destroy();
  m_previewPath.clear();
  Invalidate();
  MessageBox(this, why, m_strTitle);
}

const imaging::Image& CTwainDlg::GetPreview() const {
  // A static empty image gives the returned reference something lasting to point to when there is
  // no preview. Otherwise the reference is to m_previewImage's pixels, which the next Destroy or
  // Load replaces.
  static const imaging::Image none;
  return m_previewImage.IsNull() ? none : *m_previewImage.pixels();
}

// Called by RunImageTransfers once per image, which also frees the handle afterwards. The order is
// reserve a name, convert, save, then update the labels. Each failure after the reservation calls
// DropEmptyPicture to give the name back, and reports through PictureNotKept.
void CTwainDlg::CopyImage(HGLOBAL image, TW_IMAGEINFO& info) {
  DebugLog("[hx] CTwainDlg::CopyImage\n");
  const std::string folder = GetDlgItemText(IDC_TWAIN_FOLDER);
  const auto name =
      ReserveFreePictureName(folder, m_strBaseName.empty() ? m_strImageName : m_strBaseName, "bmp");
  if (!name) {
    DebugLog("[hx] CTwainDlg::CopyImage no free name in %s\n", folder.c_str());
    PictureNotKept("The scanned picture was not saved: no free file name could be made in the folder " +
                   folder + ".");
    return;
  }
  const std::string path = PicturePathOf(folder, *name, "bmp");
  DebugLog("%s\n", path.c_str());
  CDIB dib;
  if (!dib.CreateFromHandle(image)) {
    DropEmptyPicture(path);
    PictureNotKept(
        "The scanned picture was not saved: the scanner delivered it in a form that cannot be "
        "read (compressed, or not 1, 4, 8 or 24 bits per pixel).");
    return;
  }
  if (!dib.SaveBMP(path)) {
    DropEmptyPicture(path);
    PictureNotKept("The scanned picture could not be written to " + path + ".");
    return;
  }
  DebugLog("[hx] CTwainDlg::CopyImage save ok.\n");
  // The reserved name replaces the candidate worked out at the scan click, which may differ from
  // it. OnPaint builds the preview path from this member.
  m_strImageName = *name;
  char text[64];
  SetDlgItemText(IDC_TWAIN_LOCATION, folder);
  SetDlgItemText(IDC_TWAIN_PICTURE, *name + ".bmp");
  std::snprintf(text, sizeof text, "%d pixels", static_cast<int>(info.ImageWidth));
  SetDlgItemText(IDC_TWAIN_WIDTH, text);
  std::snprintf(text, sizeof text, "%d pixels", static_cast<int>(info.ImageLength));
  SetDlgItemText(IDC_TWAIN_HEIGHT, text);
  SetDlgItemText(IDC_TWAIN_DIMENSIONS, " ");
  // Only the whole part of the fixed-point resolution is shown, so 200.5 appears as "200 dpi".
  std::snprintf(text, sizeof text, "%d dpi", static_cast<int>(info.XResolution.Whole));
  SetDlgItemText(IDC_TWAIN_RESOLUTION, text);
  std::snprintf(text, sizeof text, "%d bit(s)", static_cast<int>(info.BitsPerPixel));
  SetDlgItemText(IDC_TWAIN_BITS, text);
  std::snprintf(text, sizeof text, "%u Bytes", static_cast<unsigned>(dib.GetDIBSize()));
  SetDlgItemText(IDC_TWAIN_FILE_SIZE, text);
  Invalidate();
}

void CTwainDlg::OnPaint() {
  // Must be constructed before the early returns: its BeginPaint validates the window, and without
  // that Windows would keep sending WM_PAINT.
  CPaintDC dc(this);
  DebugLog("[hx] OnPaint()");
  // The last saved picture of this dialog, from the folder it was saved in.
  if (m_strImageName.empty()) return;
  const std::string path = PicturePathOf(GetDlgItemText(IDC_TWAIN_FOLDER), m_strImageName, "bmp");
  // A picture is decoded once, on the first paint that shows it: a large scan is hundreds of megabytes.
  if (path != m_previewPath) {
    m_previewPath = path;
    // The old picture is released before the new one is loaded, so two large scans are not in
    // memory together.
    m_previewImage.Destroy();
    if (FAILED(m_previewImage.Load(path))) {
      DebugLog("[hx] OnPaint:Can't Load BMP Image\n");
    } else {
      DebugLog("[hx] OnPaint:Load BMP Image OK\n");
    }
  }
  if (m_previewImage.IsNull()) return;
  if (CWnd* frame = GetDlgItem(IDC_TWAIN_PREVIEW)) {
    // HALFTONE averages pixels when a scan is shrunk to the small frame, where the default mode
    // would drop lines.
    dc.SetStretchBltMode(HALFTONE);
    m_previewImage.StretchBlt(dc.GetSafeHdc(), frame->GetWindowRect());
  }
  DebugLog("[hx] OnPaint():%s\n", path.c_str());
}

void CTwainDlg::OnBnClickedTwainBrowse() {
  DebugLog("[hx] OnBnClickedTwainBrowse 1");
  const auto folder = BrowseForFolder(GetSafeHwnd(), "Browse");
  DebugLog("[hx] OnBnClickedTwainBrowse 2");
  // No value means the user cancelled, and the folder field keeps its text.
  if (!folder) return;
  DebugLog("[hx] OnBnClickedTwainBrowse 3");
  SetDlgItemText(IDC_TWAIN_FOLDER, *folder);
}

void CTwainDlg::OnLButtonDblClk(POINT point) {
  // The label holds the folder of the last saved picture, which may differ from the folder field
  // after browsing. It is empty until a picture has been saved.
  const std::string folder = GetDlgItemText(IDC_TWAIN_LOCATION);
  if (folder.empty()) return;
  if (CWnd* location = GetDlgItem(IDC_TWAIN_LOCATION);
      location && PointInside(location->GetWindowRect(), point)) {
    OpenWithShell(GetSafeHwnd(), folder);
  } else if (CWnd* picture = GetDlgItem(IDC_TWAIN_PICTURE);
             picture && PointInside(picture->GetWindowRect(), point)) {
    // The picture label already includes ".bmp", so folder, backslash and label make the whole
    // path.
    OpenWithShell(GetSafeHwnd(), folder + "\\" + GetDlgItemText(IDC_TWAIN_PICTURE));
  }
}

void CTwainDlg::OnClose() {
  // Closed while the window still exists, because the source and the manager were given its handle
  // as their parent and get it again when disabled and closed.
  CloseTwain();
  EndDialog(IDCANCEL);
}

void CTwainDlg::OnCancel() {
  // Leaving through Cancel needs the same order: the connection goes first, then the base class
  // ends the dialog.
  CloseTwain();
  CDialog::OnCancel();
}
