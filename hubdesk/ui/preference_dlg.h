#pragma once
// The preferences: whether Hub Desk stays running when started minimised at logon, and the language of
// its texts. A changed language is told to the main dialog, which applies the new texts.
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/preferences.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_PREFERENCE = 322;
constexpr UINT IDC_AUTORUN = 1056;
constexpr UINT IDC_LANGUAGE = 1053;

class COpenUSBPreferenceDlg : public CDialog {
 public:
  explicit COpenUSBPreferenceDlg(CWnd* owner = nullptr);
  void ShowSettings();
  void ApplyLanguageTexts();

  int languageIndex = 1;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  PreferenceChoices choices_;
  CComboBox m_comboLanguage;
  CButton autoRun_, basic_, language_, ok_, cancel_;
  SmallProgramIcon icon_;
};
