#pragma once
// The about box: the program's and the driver's versions and the maker's notice, painted over a
// picture as the brand lays them out.
#include <string>

#include "hubdesk/ui/about_paint.h"
#include "hubdesk/ui/dialog_support.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_ABOUT = 323;
constexpr UINT IDC_ABOUT_PICTURE = 1057;
constexpr UINT IDC_ABOUT_VERSION = 1058;
constexpr UINT IDC_ABOUT_NOTICE = 1003;

class CAboutMessageDlg : public CDialog {
 public:
  explicit CAboutMessageDlg(CWnd* owner = nullptr);
  void ApplyLanguageTexts();
  // What a paint draws now, from the layout boxes and the current texts.
  AboutPaintPlan PlanPaint() const;

  std::string productVersion;
  std::string driverVersion;
  std::string registryKey;  // set by the caller before DoModal

 protected:
  BOOL OnInitDialog() override;

 private:
  void OnPaint();

  CButton picture_, version_, notice_;
  SmallProgramIcon icon_;
};
