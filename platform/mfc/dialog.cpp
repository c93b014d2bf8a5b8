#include "platform/mfc/dialog.h"

#include <utility>

namespace {

thread_local ScriptedUser* t_user = nullptr;

}  // namespace

intptr_t CDialog::DoModal() {
  CWinThread* thread = AfxGetThread();
  if (thread == nullptr || inModalLoop_) return -1;
  // Pressed buttons end the dialog unless the dialog's own map took them first (its entries win).
  if (!handlesCommand(IDOK)) OnCommand(IDOK, [this] { OnOK(); });
  if (!handlesCommand(IDCANCEL)) OnCommand(IDCANCEL, [this] { OnCancel(); });
  ended_ = false;
  result_ = -1;
  std::string title = GetWindowText();
  if (!Create(title, GetWindowRect(), owner_, 0)) return -1;
  OnInitDialog();
  BOOL ownerWasEnabled = FALSE;
  if (owner_ != nullptr) ownerWasEnabled = !owner_->EnableWindow(FALSE);
  if (t_user != nullptr) t_user->answer(*this);
  inModalLoop_ = true;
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
}

ScriptedUser::ScriptedUser() : previous_(t_user) {
  t_user = this;
}

ScriptedUser::~ScriptedUser() {
  t_user = previous_;
}

ScriptedUser& ScriptedUser::then(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

ScriptedUser::Step ScriptedUser::press(UINT id) {
  return [id](CDialog& dialog) {
    dialog.PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  };
}

void ScriptedUser::answer(CDialog& dialog) {
  shown_.push_back(dialog.GetWindowText());
  if (steps_.empty()) {
    dialog.EndDialog(IDCANCEL);
    return;
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  step(dialog);
}
