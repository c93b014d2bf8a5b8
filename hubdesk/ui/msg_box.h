#pragma once
// The program's own notice window for print notices: caption-less, a picture band at the top and two
// lines of text. Callers set the texts, place it and show it; WM_USER_CLOSE_MESSAGE_BOX hides it.
#include <string>

#include "platform/mfc/dialog.h"

constexpr UINT IDD_MSG_BOX = 368;
constexpr UINT IDC_MSG_BAND = 1104;
constexpr UINT IDC_MSG_FIRST = 1101;
constexpr UINT IDC_MSG_SECOND = 1102;

class CMsgBox : public CDialog {
 public:
  CMsgBox();
  // Creates the hidden window; g_hMsgBoxWnd then names it.
  BOOL CreateModeless();
  // Sets the two lines; does not show the window.
  void SetTexts(const std::string& first, const std::string& second);

 private:
  CWnd band_, first_, second_;
};
