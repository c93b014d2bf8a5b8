/*
 * Shows a two-line notice under a picture band, in a window that is kept and reused. The
 * constructor ties the template's controls to members and registers the message handlers. From
 * then on creation and destruction keep g_hMsgBoxWnd in step with the window, and painting
 * stretches the bitmap into the band. Both ways of closing handled here only hide the window, so
 * its handle and texts stay valid for the next notice.
 */
#include "hubdesk/ui/msg_box.h"

#include "hubdesk/ui/server_config.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/gdi.h"

namespace {

DialogTemplate msgBoxTemplate() {
  return DialogTemplate{"",
                        0,
                        0,
                        0,
                        223,
                        127,
                        {
                            // The band's rectangle only: the picture is painted into it.
                            {ControlKind::Button, IDC_MSG_BAND, "", BS_GROUPBOX, 0, 0, 223, 40, true},
                            {ControlKind::Static, IDC_MSG_FIRST, "Static", SS_LEFT, 10, 44, 203, 34},
                            {ControlKind::Static, IDC_MSG_SECOND, "Static", SS_LEFT, 10, 82, 203, 40},
                        }};
}

}  // namespace

CMsgBox::CMsgBox(CWnd* owner) : CDialog(msgBoxTemplate(), owner) {
  BindControl(IDC_MSG_BAND, band_);
  BindControl(IDC_MSG_FIRST, first_);
  BindControl(IDC_MSG_SECOND, second_);
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    g_hMsgBoxWnd = GetSafeHwnd();
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    // Clears the global only while it still names this window, so destroying one instance cannot
    // wipe the handle of another created later.
    if (g_hMsgBoxWnd == GetSafeHwnd()) g_hMsgBoxWnd = nullptr;
    return LRESULT{0};
  });
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
    OnPaint();
    return LRESULT{0};
  });
  OnMessage(WM_USER_CLOSE_MESSAGE_BOX, [this](WPARAM, LPARAM) {
    ShowWindow(FALSE);
    return LRESULT{0};
  });
  OnCommand(IDCANCEL, [this] { ShowWindow(FALSE); });
}

void CMsgBox::SetTexts(const std::string& first, const std::string& second) {
  first_.SetWindowText(first);
  second_.SetWindowText(second);
}

void CMsgBox::OnPaint() {
  CPaintDC dc(this);
  CBitmap band;
  // The paint DC already exists here, so returning without a picture still validates the window
  // and does not bring on endless WM_PAINT messages.
  if (!band.LoadBitmap(IDB_MSG_BAND)) return;
  // The band box is a child, so its rectangle is already in client coordinates.
  const RECT& into = band_.GetWindowRect();
  CDC memory;
  memory.CreateCompatibleDC(&dc);
  CBitmap* previous = memory.SelectObject(&band);
  dc.SetStretchBltMode(HALFTONE);
  dc.StretchBlt(into.left, into.top, into.Width(), into.Height(), &memory, 0, 0, band.GetWidth(),
                band.GetHeight(), SRCCOPY);
  // Puts the DC's original bitmap back so that `band` is no longer selected when both objects are
  // destroyed.
  memory.SelectObject(previous);
}
