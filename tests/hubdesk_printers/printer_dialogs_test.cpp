/*
 * Runs the two printer dialogs modally against real settings, the spooler and the print listener.
 * A scripted user acts inside DoModal: it clicks rows, copies what the dialog shows into locals
 * and posts the closing command, and the test checks those copies after the dialog has ended.
 * Binding or unbinding a printer has to agree in three places, which the tests read separately:
 * the settings section, the listener's watch list and the messages posted to the main window.
 */
#include "hubdesk/ui/printer_dialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "hubdesk/ui/print_listener.h"
#include "platform/mfc/wnd.h"
#include "platform/win32/spooler.h"
#include "platform/win32/window.h"
#include "tests/hubdesk_printers/printers_fixture.h"

namespace {

constexpr char kMac[] = "00:11:22:33:44:55";

class PrinterDialogsTest : public PrintersTest {
 protected:
  void SetUp() override {
    PrintersTest::SetUp();
    g_hMainWnd = win32::createWindow();
  }
  // The order matters: the main window's queue is emptied while the window still exists, because
  // its remove messages carry heap strings that the receiver must free. The listener goes before
  // the base fixture is taken down.
  void TearDown() override {
    removedMessages();
    DestroyWindow(g_hMainWnd);
    g_hMainWnd = nullptr;
    DestroyPrintListener();
    PrintersTest::TearDown();
  }

  // The remove messages the main dialog got: "address|section".
  std::vector<std::string> removedMessages() {
    // Takes every message off the queue but keeps only the remove messages; each carries two
    // strings owned by the receiver, copied into the result and then deleted.
    for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) {
      if (m.message != WM_USER_REMOVE_AUTO_CONNECT_PRINTER) continue;
      removed_.push_back(*reinterpret_cast<std::string*>(m.wParam) + "|" +
                         *reinterpret_cast<std::string*>(m.lParam));
      delete reinterpret_cast<std::string*>(m.wParam);
      delete reinterpret_cast<std::string*>(m.lParam);
    }
    return removed_;
  }

  static std::vector<std::string> column(const CListCtrl& list, int subItem) {
    std::vector<std::string> texts;
    for (int row = 0; row < list.GetItemCount(); ++row) texts.push_back(list.GetItemText(row, subItem));
    return texts;
  }
  static std::vector<int> images(const CListCtrl& list) {
    std::vector<int> found;
    for (int row = 0; row < list.GetItemCount(); ++row) found.push_back(list.GetItemImage(row));
    return found;
  }
  static bool applyEnabled(const CDialog& dialog) { return dialog.GetDlgItem(IDOK)->IsWindowEnabled(); }
  // The program's small icon in the caption.
  static bool hasProgramIcon(const CDialog& dialog) {
    const HICON icon = dialog.GetIcon(FALSE);
    return icon != nullptr && icon->source.find("ZEV_logo.ico") != std::string::npos &&
           icon->image != nullptr && icon->image->width == 16;
  }

  CWinThread thread_;
  // Collects over all calls in a test, since a message taken off the queue can't be read a second
  // time.
  std::vector<std::string> removed_;
};

TEST_F(PrinterDialogsTest, TheAutoConnectListShowsSharedPrintersNewestFirstAndDeletesTheSelectedOne) {
  CSettingsFile& settings = GetSettings();
  settings.WriteAutoConnectPrinter("04B8-0005-AAA", "Shared", "30", "127.0.0.2", "Laser 9", "Office Laser",
                                   kMac);
  // This section is of type "Manual" and must stay out of the list, though it is complete
  // otherwise.
  settings.WriteAutoConnectPrinter("04B8-0006-BBB", "Manual", "30", "127.0.0.2", "Other", "Other Queue",
                                   kMac);
  // The lower-case "shared" still has to be listed, so the type is matched without regard to case.
  // Being written last, this printer comes first.
  settings.WriteAutoConnectPrinter("04B8-0007-CCC", "shared", "30", "127.0.0.3", "Ink 2", "Inkjet", "66:55");
  CPrintListener::GetInstance().AddPrintData("04B8-0005-AAA", kMac, "-1", "Office Laser", "127.0.0.2", 30);
  CPrintListener::GetInstance().AddPrintData("04B8-0007-CCC", "66:55", "-1", "Inkjet", "127.0.0.3", 30);

  ScriptedUser user;
  std::vector<std::string> headings, shown, queues, sections;
  std::vector<int> widths;
  std::string caption, deleteText;
  bool icon = false;
  user.then([&](CDialog& dialog) {
    auto& list = static_cast<CAutoConnectPrinterDlg&>(dialog).m_list;
    icon = hasProgramIcon(dialog);
    caption = dialog.GetWindowText();
    deleteText = dialog.GetDlgItem(IDOK)->GetWindowText();
    for (int c = 0; c < list.GetColumnCount(); ++c) {
      headings.push_back(list.GetColumnText(c));
      widths.push_back(list.GetColumnWidth(c));
    }
    shown = column(list, 0);
    queues = column(list, 1);
    // The third column has width 0: it carries the settings section of each row, which the person
    // never sees.
    sections = column(list, 2);
    // Delete with nothing selected changes nothing and keeps the dialog open; then the second row.
    dialog.SendMessage(WM_COMMAND, IDOK, 0);
    // Row 1 is "Laser 9", the older of the two, as the newest stands at row 0.
    list.Click(1, NM_CLICK);
    // Both commands are posted, so they run in this order after the script returns. Remove leaves
    // the dialog open; it is the Cancel behind it that ends DoModal, hence the IDCANCEL result.
    dialog.PostMessage(WM_COMMAND, IDOK, 0);
    dialog.PostMessage(WM_COMMAND, IDCANCEL, 0);
  });
  CAutoConnectPrinterDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);

  EXPECT_TRUE(icon);
  EXPECT_EQ(caption, "Auto-Connect Printer List");
  EXPECT_EQ(deleteText, "Remove");
  EXPECT_EQ(headings, (std::vector<std::string>{"Server - Printer", "Printer on this computer", "identify",
                                                "ip", "printer"}));
  EXPECT_EQ(widths, (std::vector<int>{250, 220, 0, 0, 0}));
  EXPECT_EQ(shown, (std::vector<std::string>{"127.0.0.3 - Ink 2", "127.0.0.2 - Laser 9"}));
  EXPECT_EQ(queues, (std::vector<std::string>{"Inkjet", "Office Laser"}));
  EXPECT_EQ(sections, (std::vector<std::string>{"04B8-0007-CCC", "04B8-0005-AAA"}));

  // The second row was unbound: a manual section without MAC, its watcher entry gone, the main dialog told.
  EXPECT_EQ(settings.GetString("ConnectType", "04B8-0005-AAA"), "Manual");
  EXPECT_EQ(settings.GetString("DisconnectTime", "04B8-0005-AAA"), "30");
  // Unbinding keeps the section with its queue name and time and empties only the MAC, besides
  // changing the type.
  EXPECT_EQ(settings.GetString("ServerMac", "04B8-0005-AAA"), "");
  EXPECT_EQ(settings.GetString("PrinterDriver", "04B8-0005-AAA"), "Office Laser");
  EXPECT_EQ(settings.GetString("ConnectType", "04B8-0007-CCC"), "shared");
  const auto watched = CPrintListener::GetInstance().GetPrintData();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].printerName, "Inkjet");
  EXPECT_EQ(removedMessages(), std::vector<std::string>{"127.0.0.2|04B8-0005-AAA"});

  // Opened again, it no longer lists the printer.
  user.then([&](CDialog& dialog) {
    shown = column(static_cast<CAutoConnectPrinterDlg&>(dialog).m_list, 0);
    dialog.PostMessage(WM_COMMAND, IDCANCEL, 0);
  });
  CAutoConnectPrinterDlg again;
  again.DoModal();
  EXPECT_EQ(shown, std::vector<std::string>{"127.0.0.3 - Ink 2"});
}

TEST_F(PrinterDialogsTest, WithoutQueuesTheListIsEmptyAndApplyStaysOff) {
  ScriptedUser user;
  // The start values are the opposite of what is expected, so a script that never ran can't pass
  // the checks.
  int rows = -1;
  bool enabled = true;
  user.then([&](CDialog& dialog) {
    rows = static_cast<CPrinterListDlg&>(dialog).m_list.GetItemCount();
    enabled = applyEnabled(dialog);
    // With no queues to list, filling reports -1 rather than a row count of 0.
    EXPECT_EQ(static_cast<CPrinterListDlg&>(dialog).FillPrinterList(), -1);
    dialog.PostMessage(WM_COMMAND, IDOK, 0);  // Apply without a chosen queue does nothing
    dialog.PostMessage(WM_COMMAND, IDCANCEL, 0);
  });
  CPrinterListDlg dialog;
  dialog.deviceKey = "04B8-0005-AAA";
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(rows, 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(GetSettings().GetString("ConnectType", "04B8-0005-AAA"), "");
  EXPECT_TRUE(CPrintListener::GetInstance().GetPrintData().empty());
}

// Walks the choice through a refused click, an accepted click, a refused keyboard move and a final
// accepted click, recording the row images and the state of Apply on the way.
TEST_F(PrinterDialogsTest, OnlyAQueueOnAUsbPortCanBeChosenByMouseOrKeyboardAndApplyBindsIt) {
  ASSERT_TRUE(win32::spooler::addQueue("Office Laser", "USB001", "Laser Driver"));
  ASSERT_TRUE(win32::spooler::addQueue("label writer", "LPT1:", "Label Driver"));
  ASSERT_TRUE(win32::spooler::addQueue("Inkjet", "USB002", "Ink Driver"));

  ScriptedUser user;
  std::vector<std::string> names, ports;
  std::vector<int> before, afterParallel, afterUsb, afterKeyboard;
  bool enabledAfterParallel = true, enabledAfterUsb = false, enabledAfterKeyboard = true;
  // Starts nonzero so that the 0 expected later proves the refused row was really deselected and
  // lost the focus.
  UINT parallelState = 1;
  bool icon = false;
  user.then([&](CDialog& dialog) {
    auto& list = static_cast<CPrinterListDlg&>(dialog).m_list;
    icon = hasProgramIcon(dialog);
    names = column(list, 0);
    ports = column(list, 1);
    before = images(list);
    // Rows are sorted without regard to case: "label writer" stands between "Inkjet" and "Office
    // Laser", where a plain byte comparison would put it last.
    list.Click(1, NM_CLICK);  // "label writer" on LPT1:
    afterParallel = images(list);
    enabledAfterParallel = applyEnabled(dialog);
    parallelState = list.GetItemState(1, LVIS_SELECTED | LVIS_FOCUSED);
    list.Click(2, NM_CLICK);  // "Office Laser"
    afterUsb = images(list);
    enabledAfterUsb = applyEnabled(dialog);
    // The keyboard moves the selection to the parallel queue: the same test as a click.
    list.SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // Apply must be off again here, although a USB queue was chosen just before: a refused row
    // also ends the earlier choice.
    afterKeyboard = images(list);
    enabledAfterKeyboard = applyEnabled(dialog);
    list.Click(0, NM_CLICK);  // "Inkjet"
    dialog.PostMessage(WM_COMMAND, IDOK, 0);
  });
  CPrinterListDlg dialog;
  dialog.deviceKey = "04B8-0005-AAA";
  dialog.serverIp = "127.0.0.2";
  dialog.product = "Laser 9";
  dialog.serverMac = kMac;
  dialog.deviceNo = "3";
  EXPECT_EQ(dialog.DoModal(), IDOK);

  EXPECT_TRUE(icon);
  EXPECT_EQ(names, (std::vector<std::string>{"Inkjet", "label writer", "Office Laser"}));
  EXPECT_EQ(ports, (std::vector<std::string>{"USB002", "LPT1:", "USB001"}));
  // Image 0 is a queue that can be chosen, 2 one that can't, and 1 the chosen one. The click on
  // row 2 therefore turns {0, 2, 0} into {0, 2, 1}, while the click on row 1 changes nothing.
  EXPECT_EQ(before, (std::vector<int>{0, 2, 0}));
  EXPECT_EQ(afterParallel, before);
  EXPECT_FALSE(enabledAfterParallel);
  EXPECT_EQ(parallelState, 0u);
  EXPECT_EQ(afterUsb, (std::vector<int>{0, 2, 1}));
  EXPECT_TRUE(enabledAfterUsb);
  EXPECT_FALSE(enabledAfterKeyboard);

  CSettingsFile& settings = GetSettings();
  EXPECT_EQ(settings.GetString("ConnectType", "04B8-0005-AAA"), "Shared");
  EXPECT_EQ(settings.GetString("DisconnectTime", "04B8-0005-AAA"), "30");
  EXPECT_EQ(settings.GetString("IP", "04B8-0005-AAA"), "127.0.0.2");
  EXPECT_EQ(settings.GetString("Product", "04B8-0005-AAA"), "Laser 9");
  EXPECT_EQ(settings.GetString("PrinterDriver", "04B8-0005-AAA"), "Inkjet");
  EXPECT_EQ(settings.GetString("ServerMac", "04B8-0005-AAA"), kMac);
  const auto watched = CPrintListener::GetInstance().GetPrintData();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].printerName, "Inkjet");
  EXPECT_EQ(watched[0].deviceNo, "3");
  // The settings hold the time as "30" and the watcher holds it times 1000, so 30 becomes 30000.
  EXPECT_EQ(watched[0].disconnectTime, 30000);
}

TEST_F(PrinterDialogsTest, ADeviceKeyThatCannotNameASectionIsNotBound) {
  ASSERT_TRUE(win32::spooler::addQueue("Office Laser", "USB001", "Laser Driver"));
  // The whole file is compared, so a key that breaks out of its section and writes a stray line
  // elsewhere would be noticed too.
  const std::string settingsBefore = readFile(userFolder() / "HubDesk_Setting.ini");
  // Each key holds a character with a meaning in an ini file: "]" ends a section name, "=" splits
  // a name from its value, a newline starts another entry and "[" opens a section.
  for (const std::string key : {"04B8-0005-A]B", "04B8-0005-A=B", "04B8-0005-A\nB", "[04B8-0005"}) {
    ScriptedUser user;
    user.then([](CDialog& dialog) {
      static_cast<CPrinterListDlg&>(dialog).m_list.Click(0, NM_CLICK);
      dialog.PostMessage(WM_COMMAND, IDOK, 0);
    });
    CPrinterListDlg dialog;
    dialog.deviceKey = key;
    dialog.serverMac = kMac;
    // Only Apply was posted, yet the result is IDCANCEL: a refused key must not look like a
    // finished binding to the caller.
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
  EXPECT_EQ(readFile(userFolder() / "HubDesk_Setting.ini"), settingsBefore);
  EXPECT_TRUE(CPrintListener::GetInstance().GetPrintData().empty());
}

}  // namespace
