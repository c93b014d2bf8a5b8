/*
 * Supplies the common rows, colours, font and picture painting of the request windows. A derived
 * window registers colours by control id; when a static control is about to be drawn, OnCtlColor
 * finds the child by its handle, looks up its id and sets the colour on the device context.
 * Derived windows call PaintPicture from their own WM_PAINT handlers.
 */
#include "hubdesk/ui/request_dialog.h"

#include "hubdesk/core/debug_log.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/image.h"

void AddRequestDetailRows(std::vector<DialogItem>& items) {
  const UINT labels[] = {IDC_REQUEST_USER_LABEL, IDC_REQUEST_SERVER_LABEL, IDC_REQUEST_DEVICE_LABEL};
  const UINT values[] = {IDC_REQUEST_USER, IDC_REQUEST_SERVER, IDC_REQUEST_DEVICE};
  for (int row = 0; row < 3; ++row) {
    // Rows start at y 38, 56 and 74, so a label 16 units high leaves 2 units free before the next
    // row.
    const int y = 38 + 18 * row;
    // Two lines high: the German and Russian labels wrap once.
    items.push_back({ControlKind::Static, labels[row], "", SS_RIGHT, 74, y, 60, 16});
    items.push_back({ControlKind::Static, values[row], "", SS_LEFT, 138, y, 144, 12});
  }
}

CRequestDialog::CRequestDialog(const DialogTemplate& dialogTemplate, CWnd* owner, HubDeskWorkers& workers)
    : CDialog(dialogTemplate, owner), m_workers(workers) {
  OnMessage(WM_CTLCOLORSTATIC, [this](WPARAM dc, LPARAM control) { return OnCtlColor(dc, control); });
}

const CTextFormat* CRequestDialog::ColourOf(int controlId) const {
  for (const CTextFormat& entry : m_pTextFormats) {
    if (entry.controlId == controlId) return &entry;
  }
  return nullptr;
}

void CRequestDialog::SetTextColour(int controlId, COLORREF colour) {
  for (CTextFormat& entry : m_pTextFormats) {
    if (entry.controlId == controlId) {
      entry.colour = colour;
      return;
    }
  }
  m_pTextFormats.push_back(CTextFormat{controlId, colour});
}

void CRequestDialog::ShowCentred() {
  CentreOnScreen(*this);
  ShowWindow(TRUE);
}

void CRequestDialog::UseDescriptionFont(CWnd& description) {
  // The size is ours to choose: 10 points reads as a heading over the 8-point dialog font.
  if (m_descriptionFont.GetSafeHandle() == nullptr) m_descriptionFont.CreatePointFont(100, "Arial");
  // The control does not take ownership of the font, so it must be a member that outlives this
  // call.
  description.SetFont(&m_descriptionFont, TRUE);
  description.Invalidate();
}

void CRequestDialog::PaintPicture(const std::string& fileName, CWnd& frame) {
  // Constructed before the load can fail: its BeginPaint and EndPaint validate the window, and
  // without them Windows would keep sending WM_PAINT.
  CPaintDC dc(this);
  CImage picture;
  if (picture.Load(mfc::ResourcePath(fileName)) != S_OK) {
    DebugLog("Can't Load Scanned Image\n");
    return;
  }
  // The frame is a child of this window, so its rectangle is already in client coordinates.
  dc.SetStretchBltMode(HALFTONE);
  picture.Draw(dc.GetSafeHdc(), frame.GetWindowRect());
}

void CRequestDialog::SetItemText(UINT id, const std::string& text) {
  if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

LRESULT CRequestDialog::OnCtlColor(WPARAM dc, LPARAM control) {
  const LRESULT answer = 0;  // the platform's own answer: no brush of ours
  for (CWnd* child : GetChildren()) {
    if (child->GetSafeHwnd() != reinterpret_cast<HWND>(control)) continue;
    if (const CTextFormat* entry = ColourOf(static_cast<int>(child->GetDlgCtrlID()))) {
      CDC* context = CDC::FromHandle(reinterpret_cast<HDC>(dc));
      context->SetTextColor(entry->colour);
      // Without this the text would stand on a box of the context's own background colour.
      context->SetBkMode(TRANSPARENT);
    }
    break;
  }
  return answer;
}
