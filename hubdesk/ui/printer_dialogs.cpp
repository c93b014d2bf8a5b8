/*
 * Two dialogs edit which printers connect automatically: one lists the bound sections and unbinds
 * them, the other offers the installed queues and binds one on a USB port. Both keep the data they
 * need later in zero-width list columns and read it back from the chosen row. A change goes to the
 * settings first and then to the running CPrintListener, so it takes effect now and is found again
 * at the next load. Unbinding also posts a message to the main window, which takes over the
 * strings sent with it.
 */
#include "hubdesk/ui/printer_dialogs.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/print_listener.h"
#include "hubdesk/ui/section_name.h"
#include "platform/mfc/controls.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/spooler.h"
#include "platform/win32/window.h"

namespace {

// The same bound as in the listener's LoadPrintData, so the dialog looks at the same range of
// sections as the watcher.
constexpr int kMaxSections = 127;
constexpr char kDisconnectTime[] = "30";

bool onUsbPort(const std::string& port) {
  // Matches anywhere in the name but in capitals only: "USB001" passes, "LPT1" does not.
  // UpdateChoice and OnOK both rely on this test.
  return port.find("USB") != std::string::npos;
}

constexpr DWORD kListStyles = LVS_EX_FULLROWSELECT | LVS_EX_ONECLICKACTIVATE | LVS_EX_INFOTIP;

DialogTemplate autoConnectTemplate() {
  return DialogTemplate{
      "Auto-Connect Printer List",
      0,
      0,
      0,
      316,
      158,
      {
          {ControlKind::ListView, CAutoConnectPrinterDlg::IDC_PRINTER_LIST, "",
           LVS_REPORT | LVS_SHOWSELALWAYS | WS_TABSTOP, 7, 7, 302, 122},
          {ControlKind::Button, IDOK, "Delete", BS_DEFPUSHBUTTON | WS_TABSTOP, 205, 137, 50, 14},
          {ControlKind::Button, IDCANCEL, "Close", WS_TABSTOP, 259, 137, 50, 14},
      }};
}

DialogTemplate printerListTemplate() {
  return DialogTemplate{
      "Add Auto-Connect Printer List",
      0,
      0,
      0,
      285,
      169,
      {
          {ControlKind::Static, CPrinterListDlg::IDC_HEADING, "< Installed Printer List >", SS_CENTER, 7, 7,
           271, 10},
          {ControlKind::ListView, CPrinterListDlg::IDC_PRINTER_LIST, "",
           LVS_REPORT | LVS_SINGLESEL | LVS_SORTASCENDING | LVS_SHOWSELALWAYS | WS_TABSTOP, 7, 20, 271, 122},
          {ControlKind::Button, IDOK, "Apply", BS_DEFPUSHBUTTON | WS_TABSTOP, 174, 148, 50, 14},
          {ControlKind::Button, IDCANCEL, "Cancel", WS_TABSTOP, 228, 148, 50, 14},
      }};
}

}  // namespace

// ---- the auto-connect printer list ----

CAutoConnectPrinterDlg::CAutoConnectPrinterDlg(CWnd* owner) : CDialog(autoConnectTemplate(), owner) {
  BindControl(IDC_PRINTER_LIST, m_list);
}

BOOL CAutoConnectPrinterDlg::CreateModeless() {
  if (!Create(GetOwner())) return FALSE;
  // FALSE is the value of SW_HIDE, so the window exists after this call but stays out of sight
  // until it is shown elsewhere.
  ShowWindow(FALSE);
  return TRUE;
}

BOOL CAutoConnectPrinterDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_icon.SetOn(*this);
  // In the middle of the main window (of the screen while that is in the tray), not at the screen's corner.
  CentreOnOwner(*this, GetOwner());

  m_list.SetExtendedStyle(kListStyles);
  // Hidden columns that carry what Delete needs; the visible ones go in front of them.
  m_list.InsertColumn(2, "identify", LVCFMT_LEFT, 0);
  m_list.InsertColumn(3, "ip", LVCFMT_LEFT, 0);
  m_list.InsertColumn(4, "printer", LVCFMT_LEFT, 0);
  FillPrinterList();
  return TRUE;
}

void CAutoConnectPrinterDlg::ApplyLanguageTexts() {
  SetWindowText(LanguageText("txt_Tools_PrinterList"));
  m_list.InsertColumn(0, LanguageText("txt_PrinterList_Col1"), LVCFMT_LEFT, 250);
  m_list.InsertColumn(1, LanguageText("txt_PrinterList_Col2"), LVCFMT_LEFT, 220);
  if (CWnd* button = GetDlgItem(IDOK)) button->SetWindowText(LanguageText("txt_Remove"));
  if (CWnd* button = GetDlgItem(IDCANCEL)) button->SetWindowText(LanguageText("txt_Close"));
}

void CAutoConnectPrinterDlg::FillPrinterList() {
  ApplyLanguageTexts();
  m_list.DeleteAllItems();
  CSettingsFile& settings = GetSettings();
  // Sections are read from position 1 up to the first empty name. Bindings set to "Manual" fail
  // the type test and are left out.
  for (int position = 1; position <= kMaxSections; ++position) {
    const std::string section = settings.GetSectionName(position);
    if (section.empty()) break;
    if (!IsAutoConnectType(settings.GetString("ConnectType", section))) continue;
    const std::string ip = settings.GetString("IP", section);
    const std::string product = settings.GetString("Product", section);
    // Each row is inserted at the top, so row 0 is the one being filled below, and the list shows
    // the sections in reverse order.
    m_list.InsertItem(0, ip + " - " + product);
    m_list.SetItemText(0, 1, settings.GetString("PrinterDriver", section));
    m_list.SetItemText(0, 2, section);
    m_list.SetItemText(0, 3, ip);
    m_list.SetItemText(0, 4, product);
  }
}

void CAutoConnectPrinterDlg::DeleteSelected() {
  POSITION position = m_list.GetFirstSelectedItemPosition();
  if (position == nullptr) return;
  const int row = m_list.GetNextSelectedItem(position);
  // The texts are copied out before the row is deleted, since the settings, the watcher and the
  // message below all need them. With several rows selected, only the first is handled.
  const std::string queue = m_list.GetItemText(row, 1);
  const std::string section = m_list.GetItemText(row, 2);
  const std::string ip = m_list.GetItemText(row, 3);
  const std::string product = m_list.GetItemText(row, 4);

  // The section is kept and only its type changes. "Manual" is not an auto-connect type, so
  // LoadPrintData and this list skip it from now on.
  GetSettings().WriteAutoConnectPrinter(section, "Manual", kDisconnectTime, ip, product, queue, "");
  // Every entry of the section goes, also when the main dialog cannot find the device to pass it on.
  CPrintListener::GetInstance().RemovePrintData(section);
  m_list.DeleteItem(row);

  // The message is handled after this function has returned, so it needs strings on the heap. They
  // are released only when posting succeeds; without a main window, or on failure, they are freed
  // here.
  auto address = std::make_unique<std::string>(ip);
  auto name = std::make_unique<std::string>(section);
  if (g_hMainWnd != nullptr &&
      PostMessageW(g_hMainWnd, WM_USER_REMOVE_AUTO_CONNECT_PRINTER, reinterpret_cast<WPARAM>(address.get()),
                   reinterpret_cast<LPARAM>(name.get()))) {
    address.release();
    name.release();
  }
}

// ---- the printer list ----

CPrinterListDlg::CPrinterListDlg(CWnd* owner) : CDialog(printerListTemplate(), owner) {
  BindControl(IDC_PRINTER_LIST, m_list);
  OnNotify(NM_CLICK, IDC_PRINTER_LIST, [this](NMHDR&) {
    UpdateChoice();
    return LRESULT{0};
  });
  OnNotify(LVN_ITEMCHANGED, IDC_PRINTER_LIST, [this](NMHDR& header) {
    const auto& change = reinterpret_cast<const NMLISTVIEW&>(header);
    // The exclusive or leaves the bits that changed. Going from focused to focused and selected
    // passes, while a change of focus alone does not. This catches selection by keyboard, where no
    // click is reported.
    if ((change.uNewState ^ change.uOldState) & LVIS_SELECTED) UpdateChoice();
    return LRESULT{0};
  });
}

BOOL CPrinterListDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_icon.SetOn(*this);
  // In the middle of the main window (of the screen while that is in the tray), not at the screen's corner.
  CentreOnOwner(*this, GetOwner());

  ApplyLanguageTexts();
  m_images.Create(16, 16);
  m_images.Add(134);
  m_images.Add(135);
  m_images.Add(136);
  m_list.SetImageList(&m_images, LVSIL_SMALL);
  m_list.SetExtendedStyle(kListStyles);
  // Goes behind the queue column that ApplyLanguageTexts has just made. It has no width and holds
  // the port, which decides whether a row may be chosen.
  m_list.InsertColumn(1, "Port Name", LVCFMT_LEFT, 0);
  m_list.DeleteAllItems();
  FillPrinterList();
  // Nothing is selected yet; UpdateChoice enables the button once a USB row is.
  if (CWnd* apply = GetDlgItem(IDOK)) apply->EnableWindow(FALSE);
  return TRUE;
}

void CPrinterListDlg::ApplyLanguageTexts() {
  SetWindowText(LanguageText("txt_AddPrinterList"));
  if (CWnd* heading = GetDlgItem(IDC_HEADING))
    heading->SetWindowText(LanguageText("txt_InstalledPrinterList"));
  m_list.InsertColumn(0, LanguageText("txt_PrinterList_Col2"), LVCFMT_LEFT, 400);
  if (CWnd* button = GetDlgItem(IDOK)) button->SetWindowText(LanguageText("txt_Apply"));
  if (CWnd* button = GetDlgItem(IDCANCEL)) button->SetWindowText(LanguageText("txt_Close"));
}

int CPrinterListDlg::FillPrinterList() {
  DWORD needed = 0, returned = 0;
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  // The first call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
  // reporting the size. Any other failure, and a size of zero because there are no printers, gives
  // -1.
  if (!EnumPrintersW(flags, nullptr, 5, nullptr, 0, &needed, &returned) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return -1;
  }
  if (needed == 0) return -1;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersW(flags, nullptr, 5, buffer.data(), needed, &needed, &returned) || returned == 0)
    return -1;
  const auto* printers = reinterpret_cast<const PRINTER_INFO_5W*>(buffer.data());
  for (DWORD index = 0; index < returned; ++index) {
    const std::string name = tethra::sysroot::utf16ToUtf8(printers[index].pPrinterName);
    const std::string port =
        printers[index].pPortName != nullptr ? tethra::sysroot::utf16ToUtf8(printers[index].pPortName) : "";
    // The list sorts its rows, so the new row may not land at the index asked for. The port must
    // be written to the row that InsertItem returns, or it would end up beside another printer.
    const int row =
        m_list.InsertItem(static_cast<int>(index), name, onUsbPort(port) ? kImageUsb : kImageOther);
    m_list.SetItemText(row, 1, port);
  }
  return static_cast<int>(returned);
}

void CPrinterListDlg::UpdateChoice() {
  // Taking a row's selection away reports a change of its own.
  if (updating_) return;
  // Set before anything that can raise LVN_ITEMCHANGED, because that handler calls this method
  // again. There is no return between here and the reset at the end; one would leave the dialog
  // deaf to later choices.
  updating_ = true;
  CWnd* apply = GetDlgItem(IDOK);
  POSITION position = m_list.GetFirstSelectedItemPosition();
  const int chosen = position != nullptr ? m_list.GetNextSelectedItem(position) : -1;
  if (chosen >= 0 && onUsbPort(m_list.GetItemText(chosen, 1))) {
    if (apply != nullptr) apply->EnableWindow(TRUE);
    for (int row = 0; row < m_list.GetItemCount(); ++row) {
      if (!onUsbPort(m_list.GetItemText(row, 1))) continue;
      // Repaints all USB rows, so the previous choice gets its plain image back as the new one is
      // marked. Rows on other ports keep the image from filling.
      m_list.SetItem(row, 0, LVIF_IMAGE, "", row == chosen ? kImageChosen : kImageUsb, 0, 0, 0);
    }
  } else {
    if (apply != nullptr) apply->EnableWindow(FALSE);
    // A row on another port cannot stay selected. Dropping the selection also means that OnOK
    // finds no row to bind.
    if (chosen >= 0) m_list.SetItemState(chosen, 0, LVIS_SELECTED | LVIS_FOCUSED);
  }
  updating_ = false;
}

void CPrinterListDlg::OnOK() {
  POSITION position = m_list.GetFirstSelectedItemPosition();
  if (position == nullptr) return;
  const int row = m_list.GetNextSelectedItem(position);
  // The port is tested again here, so the binding does not depend on the state of the Apply
  // button. The dialog stays open when no suitable row is selected.
  if (!onUsbPort(m_list.GetItemText(row, 1))) return;
  const std::string queue = m_list.GetItemText(row, 0);
  // The key becomes a section name in the settings file, so it is checked before anything is
  // written. On refusal the dialog ends as cancelled and neither the settings nor the watcher
  // changes.
  if (!IsSafeSectionName(deviceKey)) {
    DebugLog("[hx] printer key not usable as a section: %zu bytes\n", deviceKey.size());
    EndDialog(IDCANCEL);
    return;
  }
  GetSettings().WriteAutoConnectPrinter(deviceKey, "Shared", kDisconnectTime, serverIp, product, queue,
                                        serverMac);
  // Takes up the binding without a restart. The 30 seconds match kDisconnectTime and are stored as
  // 30000 milliseconds. The list lock is taken inside, so the caller must not hold g_csServerList.
  CPrintListener::GetInstance().AddPrintData(deviceKey, serverMac, deviceNo, queue, serverIp, 30);
  EndDialog(IDOK);
}
