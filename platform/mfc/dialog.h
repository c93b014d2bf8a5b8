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
 * - A dialog made with a template (dialog_template.h) takes its caption, rectangle and controls from
 *   it: the window is created (WM_CREATE), then each control in the table's order, then OnInitDialog
 *   runs; when it answers TRUE the focus goes to the first enabled, visible WS_TABSTOP control. A control
 *   bound with BindControl is that member object (which must be of the row's class); the others are
 *   made and owned by the dialog. A template with WS_CHILD makes a child of its parent (a page);
 *   without, the dialog is a top-level window owned by its owner, never one of the owner's children.
 * - Create makes a modeless dialog, which lives until DestroyWindow (or its owner or parent goes).
 * - Keys in a top-level dialog (PreTranslateMessage): Enter presses the focused push button, or else
 *   the default button (the BS_DEFPUSHBUTTON row, or IDOK) when it is not disabled; Escape sends
 *   IDCANCEL; Tab moves the focus to the next enabled, visible WS_TABSTOP control. An override that
 *   answers TRUE before calling the base keeps the key from this handling. A child dialog leaves keys
 *   to its top-level dialog.
 * - A ScriptedUser on the thread stands in for the person: each dialog that opens runs the next step
 *   given to it; a dialog with no step left is cancelled, so a test never hangs on one it did not expect.
 *   It also picks from popup menus (TrackPopupMenu): the next pick given to it, or none.
 * Does not: let another thread end the dialog (post to it instead).
 */
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <memory>
#include <optional>

#include "platform/mfc/dialog_template.h"
#include "platform/mfc/wnd.h"

class CDialog : public CWnd {
 public:
  explicit CDialog(CWnd* owner = nullptr) : owner_(owner) {}
  CDialog(const DialogTemplate& dialogTemplate, CWnd* owner = nullptr)
      : owner_(owner), template_(dialogTemplate) {}

  intptr_t DoModal();
  // Modeless: the owner (or, for a WS_CHILD template, the parent) given here replaces the constructor's.
  // FALSE when the window or a control cannot be made.
  BOOL Create(CWnd* ownerOrParent);
  using CWnd::Create;
  // Ends the modal loop after the handler that calls it returns.
  void EndDialog(int result);
  CWnd* GetOwner() const { return owner_; }

  // The id Enter presses.
  UINT GetDefID() const;
  void SetDefID(UINT id) { defId_ = id; }

  BOOL PreTranslateMessage(MSG* message) override;

 protected:
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  // The control of this id in the template is this member; call before the dialog is created.
  void BindControl(UINT id, CWnd& control) { bound_.emplace_back(id, &control); }
  // Moves the focus to the next enabled, visible WS_TABSTOP control after the focused one, wrapping.
  void NextDlgCtrl();
  // The same backwards (Shift+Tab).
  void PrevDlgCtrl();

 private:
  // The focus to the next control in tab order, or the previous one.
  void stepDlgCtrl(bool forward);
  // The window, its controls and OnInitDialog; -1 focus rule as above.
  BOOL createFromTemplate(CWnd* ownerOrParent);
  BOOL createControls();
  void mapDefaultButtons();

  CWnd* owner_;
  std::optional<DialogTemplate> template_;
  std::vector<std::pair<UINT, CWnd*>> bound_;
  std::vector<std::unique_ptr<CWnd>> controls_;
  std::optional<UINT> defId_;
  bool inModalLoop_ = false;
  bool ended_ = false;
  int result_ = -1;
};

class ScriptedUser : public PopupMenuChooser {
 public:
  using Step = std::function<void(CDialog&)>;

  // Installs itself on the calling thread until destroyed.
  ScriptedUser();
  ~ScriptedUser() override;
  ScriptedUser(const ScriptedUser&) = delete;
  ScriptedUser& operator=(const ScriptedUser&) = delete;

  // The step for the next dialog that opens.
  ScriptedUser& then(Step step);
  // A step that presses the button with this command id.
  static Step press(UINT id);
  // Titles of the dialogs that opened, in order.
  const std::vector<std::string>& shown() const { return shown_; }

  // The command the person picks from the next popup menu (0: dismisses it).
  ScriptedUser& pickFromMenu(UINT id);
  // The popup menus shown, each as its item texts in order.
  const std::vector<std::vector<std::string>>& menusShown() const { return menusShown_; }
  // Where each of them was shown, in screen pixels.
  const std::vector<POINT>& menuPositions() const { return menuPositions_; }
  UINT ChooseFromPopup(const CMenu& menu, int x, int y) override;

 private:
  friend class CDialog;
  void answer(CDialog& dialog);

  std::deque<Step> steps_;
  std::vector<std::string> shown_;
  std::deque<UINT> picks_;
  std::vector<std::vector<std::string>> menusShown_;
  std::vector<POINT> menuPositions_;
  ScriptedUser* previous_;
  PopupMenuChooser* previousChooser_;
};
