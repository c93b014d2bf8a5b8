#pragma once
/*
 * The two dialogs of automatic printer connection.
 *
 * CAutoConnectPrinterDlg lists the printers bound for automatic connection (the "Shared" printer sections
 * of the user settings) and unbinds the selected one: its section becomes a manual connection, the
 * print-job watcher drops its entry, and the main dialog hears of it (WM_USER+32) to clear the device's
 * mark and redraw.
 *
 * CPrinterListDlg binds a remote printer to one of this computer's printer queues on a USB port. The
 * caller fills the device members before DoModal; Apply writes the printer's section and adds it to the
 * watcher, and only then ends the dialog with IDOK.
 *
 * Both run on the user-interface thread and never hold the model's lock while they call the watcher.
 */
#include <string>

#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/ui_messages.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/image_list.h"
#include "platform/mfc/list_ctrl.h"

class CAutoConnectPrinterDlg : public CDialog {
 public:
  static constexpr UINT IDD = 341;
  static constexpr UINT IDC_PRINTER_LIST = 1099;

  explicit CAutoConnectPrinterDlg(CWnd* owner = nullptr);
  // The main dialog's hidden instance, made at its start.
  BOOL CreateModeless();

  void ApplyLanguageTexts();
  void FillPrinterList();
  // Delete: unbinds the first selected printer; the dialog stays open.
  void DeleteSelected();

  CListCtrl m_list;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override { DeleteSelected(); }

 private:
  SmallProgramIcon m_icon;
};

class CPrinterListDlg : public CDialog {
 public:
  static constexpr UINT IDD = 132;
  static constexpr UINT IDC_PRINTER_LIST = 1038;
  static constexpr UINT IDC_HEADING = 1039;
  // The images of m_images: a queue on a USB port, the queue chosen, any other queue.
  static constexpr int kImageUsb = 0;
  static constexpr int kImageChosen = 1;
  static constexpr int kImageOther = 2;

  explicit CPrinterListDlg(CWnd* owner = nullptr);

  void ApplyLanguageTexts();
  // The queues of this computer, sorted by name; their number, or -1 when there are none or they
  // cannot be read.
  int FillPrinterList();

  // The device to bind, set by the caller before DoModal.
  std::string deviceKey;  // vendor id "-" product id "-" serial: its settings section
  std::string serverIp;
  std::string product;
  std::string serverMac;
  std::string deviceNo;

  CListCtrl m_list;
  CImageList m_images;

 protected:
  BOOL OnInitDialog() override;
  // Apply.
  void OnOK() override;

 private:
  // The choice follows the selection, by mouse or keyboard: a queue on a USB port enables Apply and
  // shows as chosen; any other queue is deselected; no selection disables Apply.
  void UpdateChoice();
  bool updating_ = false;
  SmallProgramIcon m_icon;
};
