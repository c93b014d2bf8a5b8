#pragma once
/*
 * Property sheets and their pages, in the wizard form the system uses: one page shown at a time, with
 * Back, Next, Finish, Cancel and Help buttons below it.
 *
 * Promises:
 * - DoModal runs the sheet as a modal dialog: its template is the pages' largest size plus the button
 *   row; the page chosen with SetActivePage is created as a child dialog and activated (OnSetActive),
 *   every run starting from that page. The buttons are made below the page. Pages are created on their first
 * activation, hidden when left and destroyed with the sheet's window.
 * - In wizard mode Next asks the page (OnWizardNext: 0 goes to the next page, -1 stays, another value
 *   is the index of the page to show), Back likewise (OnWizardBack), Finish ends the run with
 *   ID_WIZFINISH when OnWizardFinish agrees. Cancel, Escape and the close box end it with IDCANCEL only
 *   when the page's OnQueryCancel agrees.
 * - PSM_SETWIZBUTTONS (posted or sent, wParam 0, lParam the PSWIZB_ flags) sets the buttons: Back and
 *   Next enabled by their flags, Finish shown in Next's place (enabled, or disabled for
 *   PSWIZB_DISABLEDFINISH) when asked for, Cancel enabled by PSWIZB_CANCEL.
 * Does not: show tabs (the non-wizard form), apply pages, or let pages be added while the sheet runs.
 */
#include <vector>

#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;
constexpr DWORD PSWIZB_CANCEL = 0x10;
constexpr DWORD PSH_WIZARD = 0x20;
constexpr UINT ID_WIZBACK = 0x3023;
constexpr UINT ID_WIZNEXT = 0x3024;
constexpr UINT ID_WIZFINISH = 0x3025;
constexpr UINT IDHELP = 9;

class CPropertySheet;

class CPropertyPage : public CDialog {
 public:
  // The template must have WS_CHILD: the page lives inside the sheet.
  explicit CPropertyPage(const DialogTemplate& pageTemplate);

  virtual BOOL OnSetActive() { return TRUE; }
  virtual BOOL OnKillActive() { return TRUE; }
  virtual LRESULT OnWizardNext() { return 0; }
  virtual LRESULT OnWizardBack() { return 0; }
  virtual BOOL OnWizardFinish() { return TRUE; }
  virtual BOOL OnQueryCancel() { return TRUE; }

  CPropertySheet* GetSheet() const { return sheet_; }
  const DialogTemplate& GetPageTemplate() const { return pageTemplate_; }

 private:
  friend class CPropertySheet;
  DialogTemplate pageTemplate_;
  CPropertySheet* sheet_ = nullptr;
};

class CPropertySheet : public CDialog {
 public:
  explicit CPropertySheet(const std::string& caption = {}, CWnd* owner = nullptr);

  void AddPage(CPropertyPage* page);
  void SetWizardMode() { flags_ |= PSH_WIZARD; }
  bool IsWizard() const { return (flags_ & PSH_WIZARD) != 0; }
  // The page each run starts from; during a run, switches to it.
  BOOL SetActivePage(int index);
  int GetActiveIndex() const { return active_; }
  CPropertyPage* GetActivePage() const;
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int index) const;

  void SetWizardButtons(DWORD flags);
  DWORD GetWizardButtons() const { return buttons_; }

  intptr_t DoModal();
  // The buttons (ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDCANCEL, IDHELP), for a test's press or a renderer.
  CButton* GetButton(UINT id) const { return GetDlgItemAs<CButton>(id); }

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;

 private:
  void Activate(int index);
  void Step(LRESULT answer, int direction);

  std::vector<CPropertyPage*> pages_;
  DWORD flags_ = 0;
  int start_ = 0;
  int active_ = -1;
  DWORD buttons_ = PSWIZB_NEXT | PSWIZB_CANCEL;
  std::string caption_;
  int width_ = 0;  // the largest page, in dialog units
  int height_ = 0;
  CButton back_;
  CButton next_;
  CButton finish_;
  CButton cancel_;
  CButton help_;
};
