#pragma once
/*
 * CTwainDlg: the TWAIN scan dialog (template 325). The user picks a source, types a name for the image
 * set and presses Scan; the source shows its own window and every image it delivers is saved as a BMP
 * file under its own free name in the destination folder, previewed and described in the dialog.
 */
#include <string>

#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/twain.h"
#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/image.h"

constexpr UINT IDD_TWAIN = 325;
constexpr UINT IDC_TWAIN_SCAN = 1012;
constexpr UINT IDC_TWAIN_NAME = 1015;
constexpr UINT IDC_TWAIN_FORMAT = 1017;
constexpr UINT IDC_TWAIN_FOLDER = 1019;
constexpr UINT IDC_TWAIN_BROWSE = 1020;
constexpr UINT IDC_TWAIN_PREVIEW = 32788;
constexpr UINT IDC_TWAIN_LOCATION = 1037;
constexpr UINT IDC_TWAIN_PICTURE = 1036;
constexpr UINT IDC_TWAIN_WIDTH = 1030;
constexpr UINT IDC_TWAIN_HEIGHT = 1031;
constexpr UINT IDC_TWAIN_DIMENSIONS = 1032;
constexpr UINT IDC_TWAIN_RESOLUTION = 1033;
constexpr UINT IDC_TWAIN_BITS = 1034;
constexpr UINT IDC_TWAIN_FILE_SIZE = 1035;

class CTwainDlg : public CDialog, public CTwain {
 public:
  explicit CTwainDlg(CWnd* owner = nullptr);
  ~CTwainDlg() override;

  // The window title; set by the opener before the dialog runs.
  std::string m_strTitle;

  BOOL PreTranslateMessage(MSG* message) override;
  void CopyImage(HGLOBAL image, TW_IMAGEINFO& info) override;
  void OnBnClickedTwainScan();
  void OnBnClickedTwainBrowse();
  void OnLButtonDblClk(POINT point);
  void ApplyTwainTexts();

  const std::string& GetImageName() const { return m_strImageName; }
  // The last saved picture as loaded for the preview (empty before the first).
  const imaging::Image& GetPreview() const;

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;

 private:
  void OnClose();
  void OnPaint();
  void ClearPictureInformation();
  // A picture that could not be kept: the person is told why, and the last picture's information and
  // preview go, so they are not taken for this one.
  void PictureNotKept(const std::string& why);

  std::string m_strImageName;  // the free name of the last picture, without folder and extension
  std::string m_strBaseName;   // the name typed for this scan
  CComboBox m_cbFormat;
  // The preview, decoded once per picture: the file it came from ("" before the first paint of one).
  CImage m_previewImage;
  std::string m_previewPath;
  SmallProgramIcon m_icon;
};
