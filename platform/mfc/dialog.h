#pragma once
/*
 * Modal dialogs and the scripted user that answers them in tests.
 *
 * Promises:
 * - DoModal creates the dialog on the calling thread (its title and rectangle are the state set before),
 *   calls OnInitDialog, disables the owner and runs a nested loop of the thread's queue, which keeps
 *   dispatching every window of the thread, until EndDialog. It then destroys the dialog, enables the
 *   owner again and returns EndDialog's code. Dialogs nest: a handler may run another DoModal.
 * - The loop also ends, returning -1, when the dialog or its owner is destroyed (the owner takes the
 *   dialog with it), when WM_QUIT is taken (the outer loop then sees the quit too), or when the dialog
 *   refused its creation.
 * - IDOK and IDCANCEL pressed end the dialog with their id unless the dialog maps them itself.
 * - A ScriptedUser on the thread stands in for the person: each dialog that opens runs the next step
 *   given to it; a dialog with no step left is cancelled, so a test never hangs on one it did not expect.
 * Does not: create from a resource template, or let another thread end the dialog (post to it instead).
 */
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/mfc/wnd.h"

class CDialog : public CWnd {
 public:
  explicit CDialog(CWnd* owner = nullptr) : owner_(owner) {}

  intptr_t DoModal();
  // Ends the modal loop after the handler that calls it returns.
  void EndDialog(int result);
  CWnd* GetOwner() const { return owner_; }

 protected:
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

 private:
  CWnd* owner_;
  bool inModalLoop_ = false;
  bool ended_ = false;
  int result_ = -1;
};

class ScriptedUser {
 public:
  using Step = std::function<void(CDialog&)>;

  // Installs itself on the calling thread until destroyed.
  ScriptedUser();
  ~ScriptedUser();
  ScriptedUser(const ScriptedUser&) = delete;
  ScriptedUser& operator=(const ScriptedUser&) = delete;

  // The step for the next dialog that opens.
  ScriptedUser& then(Step step);
  // A step that presses the button with this command id.
  static Step press(UINT id);
  // Titles of the dialogs that opened, in order.
  const std::vector<std::string>& shown() const { return shown_; }

 private:
  friend class CDialog;
  void answer(CDialog& dialog);

  std::deque<Step> steps_;
  std::vector<std::string> shown_;
  ScriptedUser* previous_;
};
