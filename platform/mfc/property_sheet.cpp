/*
 * Runs a wizard as one modal dialog that shows one page at a time above a shared button row.
 * DoModal sizes the sheet to its largest page, OnInitDialog creates the buttons and activates the
 * start page, and from then on Next and Back ask the active page and pass its answer through Step
 * to Activate. Pages are held as plain pointers and must outlive the sheet's use of them.
 */
#include "platform/mfc/property_sheet.h"

#include <algorithm>

namespace {

// The button row under the page, in dialog units.
constexpr int kButtonRow = 26;
constexpr int kMargin = 7;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;

}  // namespace

CPropertyPage::CPropertyPage(const DialogTemplate& pageTemplate)
    : CDialog(pageTemplate), pageTemplate_(pageTemplate) {}

CPropertySheet::CPropertySheet(const std::string& caption, CWnd* owner) : CDialog(owner), caption_(caption) {
  OnCommand(ID_WIZNEXT, [this] {
    if (CPropertyPage* page = GetActivePage()) Step(page->OnWizardNext(), +1);
  });
  OnCommand(ID_WIZBACK, [this] {
    if (CPropertyPage* page = GetActivePage()) Step(page->OnWizardBack(), -1);
  });
  OnCommand(ID_WIZFINISH, [this] {
    CPropertyPage* page = GetActivePage();
    // A page that answers 0 keeps the sheet open.
    if (page == nullptr || page->OnWizardFinish()) EndDialog(static_cast<int>(ID_WIZFINISH));
  });
  OnCommand(IDCANCEL, [this] { OnCancel(); });
  // Closing the window takes the same path as Cancel, so the active page can refuse it.
  OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
    OnCancel();
    return 0;
  });
  OnMessage(PSM_SETWIZBUTTONS, [this](WPARAM, LPARAM flags) {
    SetWizardButtons(static_cast<DWORD>(flags));
    return 0;
  });
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  page->sheet_ = this;
  pages_.push_back(page);
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
  return GetPage(active_);
}

// TRUE says the index names a page; the current page may still refuse to leave in Activate. Before
// the window exists the index is just stored for OnInitDialog.
BOOL CPropertySheet::SetActivePage(int index) {
  if (GetPage(index) == nullptr) return FALSE;
  if (GetSafeHwnd() == nullptr) {
    start_ = index;
  } else {
    Activate(index);
  }
  return TRUE;
}

// An answer of -1 stays, 0 moves one page in the given direction, and another value is a page
// index. From page 1 going forward, 0 leads to page 2 and 3 to page 3; a target out of range is
// ignored.
void CPropertySheet::Step(LRESULT answer, int direction) {
  if (answer == -1) return;
  const int next = answer == 0 ? active_ + direction : static_cast<int>(answer);
  if (GetPage(next) != nullptr) Activate(next);
}

void CPropertySheet::Activate(int index) {
  CPropertyPage* page = GetPage(index);
  if (page == nullptr) return;
  if (CPropertyPage* old = GetActivePage(); old != nullptr && old != page) {
    if (!old->OnKillActive()) return;
    old->ShowWindow(FALSE);
  }
  // Set before OnSetActive, so the page already counts as active when that runs. Page windows are
  // created on first showing and merely hidden afterwards.
  active_ = index;
  if (page->GetSafeHwnd() == nullptr) page->Create(this);
  page->ShowWindow(TRUE);
  page->OnSetActive();
}

void CPropertySheet::SetWizardButtons(DWORD flags) {
  buttons_ = flags;
  if (CButton* back = GetButton(ID_WIZBACK)) back->EnableWindow((flags & PSWIZB_BACK) != 0);
  // Either finish flag puts Finish in place of Next; PSWIZB_DISABLEDFINISH alone shows it
  // disabled.
  const bool finish = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
  if (CButton* next = GetButton(ID_WIZNEXT)) {
    next->ShowWindow(!finish);
    next->EnableWindow((flags & PSWIZB_NEXT) != 0);
  }
  if (CButton* done = GetButton(ID_WIZFINISH)) {
    done->ShowWindow(finish);
    done->EnableWindow((flags & PSWIZB_FINISH) != 0);
  }
  if (CButton* cancel = GetButton(IDCANCEL)) cancel->EnableWindow((flags & PSWIZB_CANCEL) != 0);
}

intptr_t CPropertySheet::DoModal() {
  int width = 0;
  int height = 0;
  for (const CPropertyPage* page : pages_) {
    width = std::max(width, page->GetPageTemplate().cx);
    height = std::max(height, page->GetPageTemplate().cy);
  }
  width_ = width;
  height_ = height;
  SetWindowText(caption_);
  MoveWindow(DialogUnitsToPixels(0, 0, width, height + kButtonRow));
  // No page is active yet, so the first Activate asks no old page for permission, even when the
  // sheet runs again.
  active_ = -1;
  return CDialog::DoModal();
}

BOOL CPropertySheet::OnInitDialog() {
  const int y = height_ + (kButtonRow - kButtonHeight) / 2;
  // Four slots of 54 units end near the right margin: a width of 300 starts them at 77, 131, 185
  // and 239.
  int x = width_ - kMargin - 4 * (kButtonWidth + 4);
  const struct {
    CButton& button;
    UINT id;
    const char* text;
  } row[] = {{back_, ID_WIZBACK, "< Back"},
             {next_, ID_WIZNEXT, "Next >"},
             {cancel_, IDCANCEL, "Cancel"},
             {help_, IDHELP, "Help"}};
  for (const auto& b : row) {
    b.button.Create(b.text, DialogUnitsToPixels(x, y, kButtonWidth, kButtonHeight), this, b.id, WS_TABSTOP);
    if (b.id == ID_WIZNEXT) {
      // Finish takes Next's place when the page asks for it.
      finish_.Create("Finish", DialogUnitsToPixels(x, y, kButtonWidth, kButtonHeight), this, ID_WIZFINISH,
                     WS_TABSTOP);
      finish_.ShowWindow(FALSE);
    }
    x += kButtonWidth + 4;
  }
  // Defaults come before Activate so that buttons a page sets in OnSetActive are not overwritten.
  SetWizardButtons(PSWIZB_NEXT | PSWIZB_CANCEL);
  Activate(start_);
  return TRUE;
}

void CPropertySheet::OnCancel() {
  CPropertyPage* page = GetActivePage();
  if (page == nullptr || page->OnQueryCancel()) EndDialog(IDCANCEL);
}
