#pragma once
// The program's own notice window for print notices: caption-less, a picture band at the top and two
// lines of text. Callers set the texts, place it and show it; WM_USER_CLOSE_MESSAGE_BOX hides it.
#include <string>

#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_MSG_BOX = 368;
constexpr UINT IDB_MSG_BAND = 369;
constexpr UINT IDC_MSG_BAND = 1104;
constexpr UINT IDC_MSG_FIRST = 1101;
constexpr UINT IDC_MSG_SECOND = 1102;

class CMsgBox : public CDialog {
 public:
  explicit CMsgBox(CWnd* owner = nullptr);
  // Creates the hidden window; g_hMsgBoxWnd then names it.
  BOOL CreateModeless() { return Create(GetOwner()); }
  // Sets the two lines; does not show the window.
  void SetTexts(const std::string& first, const std::string& second);

 private:
  void OnPaint();

  CStatic first_, second_;
  CButton band_;
};
