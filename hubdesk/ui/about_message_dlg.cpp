#include "hubdesk/ui/about_message_dlg.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/gdi.h"
#include "hubdesk/ui/dialog_support.h"

namespace {

DialogTemplate aboutTemplate() {
  // Hidden group boxes: layout rectangles of the painting only. The version and notice boxes are taller
  // than a one-line-per-text layout needs: the texts wrap at this font, and four version lines and six
  // notice lines must fit.
  return DialogTemplate{"",
                        0,
                        0,
                        0,
                        215,
                        136,
                        {
                            {ControlKind::Button, IDC_ABOUT_PICTURE, "", BS_GROUPBOX, 7, 4, 200, 125, true},
                            {ControlKind::Button, IDC_ABOUT_VERSION, "", BS_GROUPBOX, 102, 14, 105, 46, true},
                            {ControlKind::Button, IDC_ABOUT_NOTICE, "", BS_GROUPBOX, 27, 63, 174, 64, true},
                        }};
}

}  // namespace

CAboutMessageDlg::CAboutMessageDlg(CWnd* owner) : CDialog(aboutTemplate(), owner) {
  BindControl(IDC_ABOUT_PICTURE, picture_);
  BindControl(IDC_ABOUT_VERSION, version_);
  BindControl(IDC_ABOUT_NOTICE, notice_);
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
    OnPaint();
    return LRESULT{0};
  });
}

BOOL CAboutMessageDlg::OnInitDialog() {
  icon_.SetOn(*this);
  // In the middle of the main window (of the screen while that is in the tray), not at the screen's corner.
  CentreOnOwner(*this, GetOwner());
  ApplyLanguageTexts();
  return TRUE;
}

void CAboutMessageDlg::ApplyLanguageTexts() {
  productVersion = ReadProductVersion(registryKey);
  driverVersion = ReadDriverVersion();
  SetWindowText(LanguageText("txt_AboutHubDesk"));
}

AboutPaintPlan CAboutMessageDlg::PlanPaint() const {
  AboutTexts texts{LanguageText("txt_SoftwareVersion"),
                   LanguageText("txt_DriverVersion"),
                   productVersion,
                   driverVersion,
                   LanguageText("txt_CopyRight1"),
                   LanguageText("txt_CopyRight2"),
                   LanguageText("txt_Website"),
                   LanguageText("txt_Email")};
  // The boxes are children, so their rectangles are already in client coordinates.
  return PlanAboutPaint(g_strCompany, picture_.GetWindowRect(), version_.GetWindowRect(),
                        notice_.GetWindowRect(), texts);
}

void CAboutMessageDlg::OnPaint() {
  CPaintDC dc(this);
  const AboutPaintPlan plan = PlanPaint();
  if (plan.picture) {
    CBitmap picture;
    auto* loaded = static_cast<HBITMAP>(
        LoadImage(nullptr, mfc::ResourcePath("HDU_About.bmp"), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (loaded == nullptr || !picture.Attach(loaded)) {
      DebugLog("Can't Load About Dlg Image\n");
    } else {
      CDC memory;
      memory.CreateCompatibleDC(&dc);
      CBitmap* previous = memory.SelectObject(&picture);
      dc.SetStretchBltMode(HALFTONE);
      const RECT& r = plan.pictureRect;
      dc.StretchBlt(r.left, r.top, r.Width(), r.Height(), &memory, 0, 0, picture.GetWidth(),
                    picture.GetHeight(), SRCCOPY);
      memory.SelectObject(previous);
    }
  }
  CFont font;
  font.CreateFont(14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Verdana");
  CFont* previousFont = dc.SelectObject(&font);
  dc.SetBkMode(TRANSPARENT);
  if (plan.textColour) dc.SetTextColor(*plan.textColour);
  RECT versionRect = plan.versionRect;
  dc.DrawText(plan.versionText, &versionRect, DT_WORDBREAK | DT_VCENTER);
  if (plan.notice) {
    RECT noticeRect = plan.noticeRect;
    dc.DrawText(plan.noticeText, &noticeRect, DT_WORDBREAK | DT_VCENTER);
  }
  dc.SelectObject(previousFont);
}
