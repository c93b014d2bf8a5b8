/*
 * Lets the user edit the autorun choice and the language, working on a snapshot of the language
 * list taken when the dialog opens. Initialisation fills the combo box from that snapshot and then
 * shows the current values. OK hands the snapshot and the control states to StorePreferences, and
 * a changed language is announced to the main window. Language positions are 1-based in
 * languageIndex but 0-based in the combo box.
 */
#include "hubdesk/ui/preference_dlg.h"

#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/server_config.h"
#include "hubdesk/ui/dialog_support.h"

namespace {

DialogTemplate preferenceTemplate() {
  using K = ControlKind;
  return DialogTemplate{
      "",
      0,
      0,
      0,
      211,
      116,
      {
          {K::Button, IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 97, 95, 50, 14},
          {K::Button, IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 154, 95, 50, 14},
          {K::Button, 1054, "txt_Basic", BS_GROUPBOX, 7, 7, 197, 36},
          {K::Button, IDC_AUTORUN, "txt_AutoExecute", BS_AUTOCHECKBOX | WS_TABSTOP, 16, 21, 180, 12},
          {K::Button, 1052, "txt_Language", BS_GROUPBOX, 7, 49, 197, 38},
          {K::ComboBox, IDC_LANGUAGE, "", CBS_DROPDOWNLIST | WS_TABSTOP, 16, 63, 180, 80},
      }};
}

}  // namespace

COpenUSBPreferenceDlg::COpenUSBPreferenceDlg(CWnd* owner) : CDialog(preferenceTemplate(), owner) {
  BindControl(IDOK, ok_);
  BindControl(IDCANCEL, cancel_);
  BindControl(1054, basic_);
  BindControl(IDC_AUTORUN, autoRun_);
  BindControl(1052, language_);
  BindControl(IDC_LANGUAGE, m_comboLanguage);
}

BOOL COpenUSBPreferenceDlg::OnInitDialog() {
  icon_.SetOn(*this);
  // In the middle of the main window (of the screen while that is in the tray), not at the screen's corner.
  CentreOnOwner(*this, GetOwner());

  // The list and the codes behind it are read once, from the copy the list shows.
  choices_ = ReadPreferences(GetSettings());
  languageIndex = choices_.languageIndex;
  // The combo box has no CBS_SORT style, so row n stays paired with choices_.codes[n]. It must be
  // filled before ShowSettings, which selects a row.
  for (const std::string& name : choices_.names) m_comboLanguage.AddString(name);
  ShowSettings();
  return TRUE;
}

void COpenUSBPreferenceDlg::ShowSettings() {
  autoRun_.SetCheck(ReadPreferences(GetSettings()).autoRun);
  // Converts the 1-based position to a row: language 3 is row 2.
  m_comboLanguage.SetCurSel(languageIndex - 1);
  ApplyLanguageTexts();
}

void COpenUSBPreferenceDlg::ApplyLanguageTexts() {
  basic_.SetWindowText(LanguageText("txt_Basic"));
  language_.SetWindowText(LanguageText("txt_Language"));
  autoRun_.SetWindowText(LanguageText("txt_AutoExecute"));
  ok_.SetWindowText(LanguageText("txt_OK"));
  cancel_.SetWindowText(LanguageText("txt_Cancel"));
}

void COpenUSBPreferenceDlg::OnOK() {
  // languageIndex is public and may have been set from outside, so it is copied back as the
  // position the new selection is compared with.
  choices_.languageIndex = languageIndex;
  if (StorePreferences(GetSettings(), GetLanguageTexts(), choices_, autoRun_.GetCheck() != 0,
                       m_comboLanguage.GetCurSel())) {
    // Posted rather than sent, so this handler finishes without waiting for the main window to
    // change its texts.
    PostMessageW(g_hMainWnd, WM_USER_LANGUAGE_CHANGED, 0, 0);
  }
  languageIndex = choices_.languageIndex;
  EndDialog(IDOK);
}
