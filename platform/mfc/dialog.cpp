/*
 * Builds dialogs from template tables, runs them modally or modelessly, and plays a scripted
 * user's answers. DoModal and Create both pass through createFromTemplate, which maps the default
 * commands, makes the window and its controls, then calls OnInitDialog and places the focus. From
 * there a modal dialog lives in a nested message loop that watches ended_, which EndDialog sets
 * together with the result. Keys and the close box are turned into WM_COMMAND messages, so they
 * reach the same handlers as a pressed button. A ScriptedUser is asked just before the loop
 * starts.
 */
#include "platform/mfc/dialog.h"

#include <algorithm>
#include <utility>

#include "platform/mfc/controls.h"
#include "platform/mfc/list_ctrl.h"
#include "platform/mfc/tree_ctrl.h"

namespace {

thread_local ScriptedUser* t_user = nullptr;

// The class each template row makes; a member bound to a row must be of that class, or the dialog's
// code would misread it.
struct ControlClass {
  ControlKind kind;
  std::unique_ptr<CWnd> (*make)();
  bool (*fits)(CWnd&);
};

template <class T>
std::unique_ptr<CWnd> make() {
  return std::make_unique<T>();
}
template <class T>
bool isA(CWnd& control) {
  return dynamic_cast<T*>(&control) != nullptr;
}

// Each ControlKind used in a template needs a row here: a kind without one makes createControls
// fail, and the whole dialog with it.
constexpr ControlClass kControlClasses[] = {
    {ControlKind::Static, make<CStatic>, isA<CStatic>},
    {ControlKind::Button, make<CButton>, isA<CButton>},
    {ControlKind::Edit, make<CEdit>, isA<CEdit>},
    {ControlKind::ComboBox, make<CComboBox>, isA<CComboBox>},
    {ControlKind::Tab, make<CTabCtrl>, isA<CTabCtrl>},
    {ControlKind::IPAddress, make<CIPAddressCtrl>, isA<CIPAddressCtrl>},
    {ControlKind::Progress, make<CProgressCtrl>, isA<CProgressCtrl>},
    {ControlKind::ListView, make<CListCtrl>, isA<CListCtrl>},
    {ControlKind::TreeView, make<CTreeCtrl>, isA<CTreeCtrl>},
};

const ControlClass* classOf(ControlKind kind) {
  for (const ControlClass& c : kControlClasses)
    if (c.kind == kind) return &c;
  return nullptr;
}

bool takesFocus(const CWnd& control, const CWnd& dialog) {
  // The style is asked of the control alone, but visibility and enabling of its parents below the
  // dialog too, so a control on a hidden page is skipped.
  if (!(control.GetStyle() & WS_TABSTOP)) return false;
  for (const CWnd* w = &control; w != nullptr && w != &dialog; w = w->GetParent())
    if (!w->IsWindowVisible() || !w->IsWindowEnabled()) return false;
  return true;
}

// Descendants in creation order, depth first: the tab order.
void tabOrder(const CWnd& wnd, std::vector<CWnd*>& out) {
  for (CWnd* child : wnd.GetChildren()) {
    out.push_back(child);
    tabOrder(*child, out);
  }
}

bool within(const CWnd* wnd, const CWnd* ancestor) {
  for (; wnd != nullptr; wnd = wnd->GetParent())
    if (wnd == ancestor) return true;
  return false;
}

}  // namespace

// Runs at creation rather than in the constructor, when entries made by a derived constructor can
// already be seen.
void CDialog::mapDefaultButtons() {
  // Pressed buttons end the dialog unless the dialog's own map took them first (its entries win).
  if (!handlesCommand(IDOK)) OnCommand(IDOK, [this] { OnOK(); });
  if (!handlesCommand(IDCANCEL)) OnCommand(IDCANCEL, [this] { OnCancel(); });
  // The close box of a dialog is Cancel, as on the platform.
  if (!handlesMessage(WM_CLOSE))
    OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
      CWnd* cancel = GetDlgItem(IDCANCEL);
      // A missing Cancel button still cancels; a disabled one makes the close box do nothing.
      if (cancel == nullptr || cancel->IsWindowEnabled())
        WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   reinterpret_cast<LPARAM>(cancel != nullptr ? cancel->GetSafeHwnd() : nullptr));
      return 0;
    });
}

BOOL CDialog::createControls() {
  controls_.clear();
  for (const DialogItem& item : template_->items) {
    const ControlClass* type = classOf(item.kind);
    if (type == nullptr) return FALSE;
    CWnd* control = nullptr;
    auto bound =
        std::find_if(bound_.begin(), bound_.end(), [&item](const auto& b) { return b.first == item.id; });
    if (bound != bound_.end()) {
      if (!type->fits(*bound->second)) return FALSE;
      control = bound->second;
    } else {
      controls_.push_back(type->make());
      control = controls_.back().get();
    }
    if (!control->Create(item.text, DialogUnitsToPixels(item.x, item.y, item.cx, item.cy), this, item.id,
                         item.style))
      return FALSE;
    if (item.hidden) control->ShowWindow(FALSE);
  }
  return TRUE;
}

BOOL CDialog::createFromTemplate(CWnd* ownerOrParent) {
  mapDefaultButtons();
  // Reset before OnInitDialog runs: an EndDialog called there must stay set, and the modal loop is
  // then not entered.
  ended_ = false;
  result_ = -1;
  BOOL created = FALSE;
  if (!template_) {
    created = CreateOwned(GetWindowText(), GetWindowRect(), ownerOrParent, 0);
  } else {
    const DialogTemplate& t = *template_;
    RECT rect = DialogUnitsToPixels(t.x, t.y, t.cx, t.cy);
    created = (t.style & WS_CHILD) ? CWnd::Create(t.caption, rect, ownerOrParent, 0, t.style)
                                   : CreateOwned(t.caption, rect, ownerOrParent, t.style);
    if (created && !createControls()) {
      DestroyWindow();
      created = FALSE;
    }
  }
  if (!created) return FALSE;
  // OnInitDialog comes first in the test, so it runs for a hidden dialog too. Focus it has already
  // put inside the dialog is left there.
  if (OnInitDialog() && IsWindowVisible() && !within(GetFocus(), this)) {
    std::vector<CWnd*> order;
    tabOrder(*this, order);
    auto first = std::find_if(order.begin(), order.end(), [this](CWnd* c) { return takesFocus(*c, *this); });
    if (first != order.end()) (*first)->SetFocus();
  }
  // OnInitDialog may have destroyed the window.
  return GetSafeHwnd() != nullptr;
}

BOOL CDialog::Create(CWnd* ownerOrParent) {
  if (GetSafeHwnd() != nullptr || AfxGetThread() == nullptr) return FALSE;
  owner_ = template_ && (template_->style & WS_CHILD) ? nullptr : ownerOrParent;
  // A modeless dialog is shown only when its template says so.
  if (template_ && !(template_->style & WS_VISIBLE)) {
    ShowWindow(FALSE);
  }
  return createFromTemplate(ownerOrParent);
}

UINT CDialog::GetDefID() const {
  if (defId_) return *defId_;
  if (template_)
    for (const DialogItem& item : template_->items)
      if (item.kind == ControlKind::Button && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) return item.id;
  return IDOK;
}

void CDialog::NextDlgCtrl() {
  stepDlgCtrl(true);
}

void CDialog::PrevDlgCtrl() {
  stepDlgCtrl(false);
}

void CDialog::stepDlgCtrl(bool forward) {
  std::vector<CWnd*> order;
  tabOrder(*this, order);
  std::erase_if(order, [this](CWnd* c) { return !takesFocus(*c, *this); });
  if (order.empty()) return;
  if (!forward) std::reverse(order.begin(), order.end());
  auto at = std::find(order.begin(), order.end(), GetFocus());
  // Focus outside the list starts at its first entry, which is the last control when going
  // backwards. With A, B, C and focus on A, going back reverses to C, B, A and wraps to C.
  auto next = at == order.end() || at + 1 == order.end() ? order.begin() : at + 1;
  (*next)->SetFocus();
}

BOOL CDialog::PreTranslateMessage(MSG* message) {
  if (message == nullptr || (GetStyle() & WS_CHILD)) return FALSE;
  const bool dialogKey =
      message->wParam == VK_RETURN || message->wParam == VK_ESCAPE || message->wParam == VK_TAB;
  // The characters of the keys handled here go no further either.
  if (message->message == WM_CHAR) return dialogKey ? TRUE : FALSE;
  if (message->message != WM_KEYDOWN || !dialogKey) return FALSE;
  if (message->wParam == VK_TAB) {
    if (GetKeyState(static_cast<int>(VK_SHIFT)) < 0)
      PrevDlgCtrl();
    else
      NextDlgCtrl();
    return TRUE;
  }
  UINT id = IDCANCEL;
  if (message->wParam == VK_RETURN) {
    // Enter on a check box or radio button falls through to the default button, since just the
    // push styles are clicked.
    auto* focused = dynamic_cast<CButton*>(GetFocus());
    if (focused != nullptr && within(focused, this) &&
        (focused->GetButtonStyle() == BS_PUSHBUTTON || focused->GetButtonStyle() == BS_DEFPUSHBUTTON)) {
      focused->Click();
      return TRUE;
    }
    id = GetDefID();
  }
  CWnd* button = GetDlgItem(id);
  // A disabled button swallows the key; a missing one still sends its command, so Escape works
  // without a Cancel button.
  if (button != nullptr && !button->IsWindowEnabled()) return TRUE;
  WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
             reinterpret_cast<LPARAM>(button != nullptr ? button->GetSafeHwnd() : nullptr));
  return TRUE;
}

intptr_t CDialog::DoModal() {
  CWinThread* thread = AfxGetThread();
  if (thread == nullptr || inModalLoop_ || GetSafeHwnd() != nullptr) return -1;
  ShowWindow(TRUE);
  // Set before creation so that an EndDialog from OnInitDialog does not hide the window as it
  // would a modeless one.
  inModalLoop_ = true;
  if (!createFromTemplate(owner_)) {
    inModalLoop_ = false;
    return -1;
  }
  BOOL ownerWasEnabled = FALSE;
  // EnableWindow returns whether the window was disabled before. An owner already disabled by an
  // outer dialog thus stays disabled afterwards.
  if (owner_ != nullptr) ownerWasEnabled = !owner_->EnableWindow(FALSE);
  if (t_user != nullptr) t_user->answer(*this);
  while (!ended_ && GetSafeHwnd() != nullptr) {
    if (!thread->PumpMessage()) break;
  }
  inModalLoop_ = false;
  intptr_t result = ended_ && GetSafeHwnd() != nullptr ? result_ : -1;
  if (GetSafeHwnd() != nullptr) DestroyWindow();
  // The owner may be gone with the dialog; only a window still there is enabled again.
  if (owner_ != nullptr && owner_->GetSafeHwnd() != nullptr) owner_->EnableWindow(ownerWasEnabled);
  return result;
}

void CDialog::EndDialog(int result) {
  ended_ = true;
  result_ = result;
  // A modeless dialog is only hidden; its owner destroys it.
  if (!inModalLoop_ && GetSafeHwnd() != nullptr) ShowWindow(FALSE);
}

ScriptedUser::ScriptedUser() : previous_(t_user), previousChooser_(SetPopupMenuChooser(this, true)) {
  t_user = this;
}

// Scripted users on one thread must be destroyed in reverse order of creation, or a stale one is
// put back.
ScriptedUser::~ScriptedUser() {
  t_user = previous_;
  SetPopupMenuChooser(previousChooser_, true);
}

ScriptedUser& ScriptedUser::pickFromMenu(UINT id) {
  picks_.push_back(id);
  return *this;
}

// The position and the texts are recorded even when no pick is left, under the same index;
// submenus are not descended into.
UINT ScriptedUser::ChooseFromPopup(const CMenu& menu, int x, int y) {
  menuPositions_.push_back(POINT{x, y});
  std::vector<std::string> texts;
  for (int i = 0; i < menu.GetMenuItemCount(); ++i)
    texts.push_back(menu.GetMenuString(static_cast<UINT>(i), MF_BYPOSITION));
  menusShown_.push_back(std::move(texts));
  if (picks_.empty()) return 0;
  UINT id = picks_.front();
  picks_.pop_front();
  return id;
}

ScriptedUser& ScriptedUser::then(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

ScriptedUser::Step ScriptedUser::press(UINT id) {
  // Posted, so the command is handled by the dialog's loop after answer has returned.
  return [id](CDialog& dialog) {
    dialog.PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  };
}

void ScriptedUser::answer(CDialog& dialog) {
  shown_.push_back(dialog.GetWindowText());
  if (steps_.empty()) {
    // EndDialog is called directly, past OnCancel, so a dialog that overrides it still closes.
    dialog.EndDialog(IDCANCEL);
    return;
  }
  // Taken off the queue before it runs, since a step may open a further dialog that takes the next
  // one.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  step(dialog);
}
