// The main dialog's user commands headless: button states for every selection, the device menu after its
// removals, each command's queued command, the results of commands and logins, as a scripted user sees
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "hubdesk/ui/main_dialog.h"
#include "hubdesk/ui/preference_dlg.h"
#include "hubdesk/ui/print_listener.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/shell.h"
#include "platform/win32/spooler.h"
#include "tests/hubdesk_commands/commands_fixture.h"

namespace {

// Looks the expected wording up in the current language's table, so the tests compare with what
// the dialog should show and need no wording of their own. "VALUE" is the attribute that holds the
// text.
std::string text(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
}

// Buttons in the order Configure, Auto-Connect Printer, Connect, Disconnect, Request, Network Scanner.
TEST_F(CommandsTest, ButtonStatesForEverySelection) {
  // The last two arguments are the owner and the lock type. The cases below read type 2 as held by
  // hand and type 1 as held for a job; without them the device is free.
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "SCANNER", "THIS-PC", 2);
  addDevice("127.0.0.2", "3", "MFP", "OTHER-PC", 2);
  addDevice("127.0.0.2", "4", "MASS STORAGE", "OTHER-PC", 1);
  addDevice("127.0.0.2", "5", "HID", "THIS-PC", 1);
  struct Case {
    const char* name;
    std::string deviceNo;  // "" the server node, "-" empty space
    const char* expected;
  } cases[] = {
      {"server", "", "100000"},
      {"free printer", "1", "011000"},
      {"scanner of this computer", "2", "000101"},
      {"MFP another computer uses by hand", "3", "011011"},
      {"disk another computer uses for a job", "4", "001000"},
      {"device of this computer, lock type 1", "5", "000100"},
      {"nothing", "-", "000000"},
  };
  // The click on empty space has to stay the last case: the check after the loop that nothing is
  // selected relies on it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from the opposite state, so that the click has to produce the result. Before the
    // empty-space case the buttons are enabled, and "000000" proves they were switched off; before
    // the others they are disabled, and each 1 proves a button was switched on.
    for (UINT id : kButtons) dialog_->Button(id).EnableWindow(c.deviceNo == "-" ? TRUE : FALSE);
    click(c.deviceNo == "-" ? nullptr : node("127.0.0.2", c.deviceNo));
    // One digit per button in the order given above the test. "011011" for the MFP means
    // Auto-Connect Printer, Connect, Request and Network Scanner are enabled, while Configure and
    // Disconnect are not.
    EXPECT_EQ(buttons(), c.expected);
  }
  EXPECT_EQ(dialog_->m_tree.GetSelectedItem(), nullptr);

  // The special markers, and a device the model no longer has: the buttons keep their state.
  dialog_->UpdateButtonStates("", "-1");
  // The marker "-1" gives the same buttons as a server node and "-2" the same as no selection,
  // although the address passed is empty.
  EXPECT_EQ(buttons(), "100000");
  dialog_->UpdateButtonStates("", "-2");
  EXPECT_EQ(buttons(), "000000");
  // Set a known state first. The next call names an address that is not in the model, so the
  // "011000" read afterwards is still the free printer's state from this call.
  dialog_->UpdateButtonStates("127.0.0.2", "1");
  dialog_->UpdateButtonStates("127.0.0.9", "1");
  EXPECT_EQ(buttons(), "011000");
}

// Items that do not apply are removed from this menu, not grayed as in the auto-connect popup. The
// MFP on node 3 is right-clicked three times to show that MFP mode takes away Request and that one
// brand takes away the scanner item.
TEST_F(CommandsTest, TheDeviceMenuKeepsOnlyWhatApplies) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "SCANNER", "THIS-PC", 2);
  addDevice("127.0.0.2", "3", "MFP", "OTHER-PC", 2);
  addDevice("127.0.0.2", "4", "PRINTER", "", 0, true);
  addDevice("127.0.0.2", "5", "AUDIO", "OTHER-PC", 1);
  struct Case {
    const char* name;
    std::string deviceNo;
    bool mfpMode;
    std::string brand;
    std::vector<UINT> expected;
  } cases[] = {
      {"free printer", "1", false, "", {ID_MENU_CONNECT, ID_MENU_ADD_AUTO}},
      {"scanner of this computer", "2", false, "", {ID_MENU_DISCONNECT, ID_MENU_NETWORK_SCAN}},
      {"MFP used by another by hand",
       "3",
       false,
       "",
       {ID_MENU_CONNECT, ID_MENU_REQUEST, ID_MENU_ADD_AUTO, ID_MENU_NETWORK_SCAN}},
      {"the same in MFP mode", "3", true, "", {ID_MENU_CONNECT, ID_MENU_ADD_AUTO, ID_MENU_NETWORK_SCAN}},
      {"the same for a brand without the scanner item",
       "3",
       false,
       "ZE-BRIX",
       {ID_MENU_CONNECT, ID_MENU_REQUEST, ID_MENU_ADD_AUTO}},
      {"auto-connect printer", "4", false, "", {ID_MENU_CONNECT, ID_MENU_DELETE_AUTO}},
      {"audio used for a job", "5", false, "", {ID_MENU_CONNECT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both globals must be set before the right click, because the click builds the menu from
    // them.
    g_bMfpMode = c.mfpMode;
    g_strCompany = c.brand;
    click(node("127.0.0.2", c.deviceNo), NM_RCLICK);
    ASSERT_NE(dialog_->ContextMenu(), nullptr);
    // Comparing whole vectors checks the order of the items as well as which ones are left.
    EXPECT_EQ(menuIds(*dialog_->ContextMenu()), c.expected);
    EXPECT_EQ(dialog_->m_tree.GetSelectedItem(), node("127.0.0.2", c.deviceNo));
  }
  // Go back to no brand and no MFP mode, so the rest of the test sees the plain menu again.
  g_strCompany.clear();
  g_bMfpMode = false;
  // The menu opens at the cursor; what the person picks comes back as the command.
  ScriptedUser user;
  // The choice is scripted before the menu opens. It returns as a command message, which is why
  // the queue is looked at only after pump().
  user.pickFromMenu(ID_MENU_CONNECT);
  // The window is placed away from the screen's origin and the cursor at 300, 260. If the window's
  // corner were added by mistake, the menu would open at 500, 360 and the checks below would fail.
  dialog_->MoveWindow(RECT{200, 100, 840, 550});
  ASSERT_TRUE(SetCursorPos(300, 260));
  click(node("127.0.0.2", "1"), NM_RCLICK);
  pump();
  ASSERT_EQ(workers_.queued.size(), 1u);
  EXPECT_NE(queued<CConnectDeviceCmd>(0), nullptr);
  ASSERT_EQ(user.menuPositions().size(), 1u);
  EXPECT_EQ(user.menuPositions()[0].x, 300);
  EXPECT_EQ(user.menuPositions()[0].y, 260);
  SetCursorPos(0, 0);
  // A right click on the server node replaces the device menu by one with the configure item
  // alone, and it selects the node, as the button state shows.
  click(node("127.0.0.2"), NM_RCLICK);
  EXPECT_EQ(menuIds(*dialog_->ContextMenu()), std::vector<UINT>{ID_MENU_CONFIGURE_SERVER});
  EXPECT_EQ(buttons(), "100000");
}

TEST_F(CommandsTest, TheAutoConnectPopupGraysWhatDoesNotApply) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "PRINTER", "", 0, true);
  // The two printers differ only in being bound for auto-connect, so the grayed item has to swap
  // between them.
  for (const auto& [deviceNo, bound] : {std::pair{"1", false}, std::pair{"2", true}}) {
    click(node("127.0.0.2", deviceNo));
    press(IDC_BTN_AUTO);
    ASSERT_NE(dialog_->ContextMenu(), nullptr);
    // The mask drops the other state bits, leaving MF_GRAYED or 0. For printer 2, which is bound,
    // Add gives MF_GRAYED and Delete gives 0; for printer 1 it is the other way round.
    EXPECT_EQ(dialog_->ContextMenu()->GetMenuState(ID_MENU_ADD_AUTO, MF_BYCOMMAND) & MF_GRAYED,
              bound ? MF_GRAYED : 0u);
    EXPECT_EQ(dialog_->ContextMenu()->GetMenuState(ID_MENU_DELETE_AUTO, MF_BYCOMMAND) & MF_GRAYED,
              bound ? 0u : MF_GRAYED);
  }
  // It opens at the button's lower left corner, on the screen.
  ScriptedUser user;
  dialog_->MoveWindow(RECT{200, 100, 840, 550});
  press(IDC_BTN_AUTO);
  const RECT& button = dialog_->Button(IDC_BTN_AUTO).GetWindowRect();
  ASSERT_EQ(user.menuPositions().size(), 1u);
  // The button's rectangle is relative to the dialog, while the menu wants screen coordinates. The
  // dialog's corner at 200, 100 is therefore added to the button's left and bottom edges.
  EXPECT_EQ(user.menuPositions()[0].x, 200 + button.left);
  EXPECT_EQ(user.menuPositions()[0].y, 100 + button.bottom);
}

// A one-pixel 24-bit picture of this colour as a BMP file.
std::string onePixelBmp(uint8_t red) {
  std::string bmp = {'B', 'M'};
  // Appends the lowest bytes of the value, least significant first, as BMP fields are stored. The
  // shift binds tighter than the mask, so put(58, 4) adds 3A 00 00 00.
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  };
  // The file is 58 bytes long: 14 of file header, 40 of info header and 4 of pixel data. The
  // pixels therefore start at offset 54.
  put(58, 4), put(0, 4), put(54, 4);                        // file header
  // The info header gives its own size, width 1, height 1, one plane and 24 bits per pixel.
  put(40, 4), put(1, 4), put(1, 4), put(1, 2), put(24, 2);  // info header
  // No compression and 4 bytes of pixel data; resolution and palette counts stay 0.
  put(0, 4), put(4, 4), put(0, 4), put(0, 4), put(0, 4), put(0, 4);
  // A BMP row is padded to a multiple of 4 bytes, so the three colour bytes need one more.
  put(0, 1), put(0, 1), put(red, 1), put(0, 1);  // blue, green, red, row padding
  return bmp;
}

TEST_F(CommandsTest, MenuItemsCarryTheirPictures) {
  // The pictures must be on disk before the menus are opened. This writes 357.bmp to 365.bmp with
  // red values from 0 to 160 in steps of 20.
  for (uint8_t id = 0; id <= 8; ++id)
    writeFile(resFolder() / (std::to_string(357 + id) + ".bmp"), onePixelBmp(static_cast<uint8_t>(id * 20)));
  addDevice("127.0.0.2", "1", "PRINTER");
  // Reads the menu that was opened last, so each call has to follow its own click or press. The
  // checked and unchecked pictures must be the same handle, and that one is returned.
  auto pictures = [&](UINT id) {
    HBITMAP unchecked = nullptr, checked = nullptr;
    EXPECT_TRUE(dialog_->ContextMenu()->GetMenuItemBitmaps(id, MF_BYCOMMAND, unchecked, checked));
    EXPECT_EQ(unchecked, checked) << id;
    return unchecked;
  };
  click(node("127.0.0.2"), NM_RCLICK);
  const HBITMAP configure = pictures(ID_MENU_CONFIGURE_SERVER);
  click(node("127.0.0.2", "1"), NM_RCLICK);
  const HBITMAP connect = pictures(ID_MENU_CONNECT), addAuto = pictures(ID_MENU_ADD_AUTO);
  press(IDC_BTN_AUTO);
  const HBITMAP popupAdd = pictures(ID_MENU_ADD_AUTO), popupDelete = pictures(ID_MENU_DELETE_AUTO);
  const std::set<HBITMAP> distinct = {configure, connect, addAuto, popupAdd, popupDelete};
  // Five different handles mean that the popup's Add item has a picture of its own, not the one of
  // the device menu's Add item. One of the five could still be null, hence the next check.
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(distinct.count(nullptr), 0u);
}

TEST_F(CommandsTest, ConnectAndDisconnectQueueTheirCommands) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "PRINTER", "THIS-PC", 2, true);
  {
    // The model is changed under its lock, and the block releases it before the clicks below run
    // the dialog's own code.
    std::lock_guard lock(g_csServerList);
    FindDevice("127.0.0.2", "2")->localPrinter = "Office";
  }
  click(node("127.0.0.2", "1"));
  // Connect is pressed as a button and Disconnect as a menu item, so both ways into the commands
  // are used.
  press(IDC_BTN_CONNECT);
  click(node("127.0.0.2", "2"));
  press(ID_MENU_DISCONNECT);
  ASSERT_EQ(workers_.queued.size(), 2u);
  // The index counts queued commands from 0 in the order they were queued. A command of another
  // type would come back as null.
  auto* connect = queued<CConnectDeviceCmd>(0);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->serverIp, "127.0.0.2");
  EXPECT_EQ(connect->deviceNo, "1");
  // A connection made by the user asks for lock type 2, the type for use by hand; a scan asks for
  // type 1.
  EXPECT_EQ(connect->lockType, 2);
  EXPECT_EQ(connect->resultMsg, WM_USER_CMD_RESULT);
  EXPECT_EQ(connect->failMode, 0);
  auto* disconnect = queued<CDisconnectDeviceCmd>(1);
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->deviceNo, "2");
  EXPECT_EQ(disconnect->lockType, 2);
  EXPECT_EQ(disconnect->resultMsg, WM_USER_CMD_RESULT);
  // The watcher's entry of the bound printer is told first, with no model lock held.
  EXPECT_NE(std::find(workers_.calls.begin(), workers_.calls.end(),
                      "update-print-data 00-11-22-33-44-55 2 Office 127.0.0.2 0"),
            workers_.calls.end());

  // A server node, or nothing selected: nothing happens.
  click(node("127.0.0.2"));
  // The queue must stay at the two commands from above, whichever of the two buttons is pressed on
  // a server node.
  press(IDC_BTN_CONNECT);
  press(IDC_BTN_DISCONNECT);
  EXPECT_EQ(workers_.queued.size(), 2u);
}

TEST_F(CommandsTest, MassStorageNeedsTheRightModeToConnectAndAnEjectToDisconnect) {
  // The last argument sets this server's mode to 0. Under that mode Connect on a disk ends in a
  // message box, and no command is queued.
  addServer("ServerMode", "127.0.0.3", "1", 0);
  addDevice("127.0.0.3", "1", "MASS STORAGE");
  addDevice("127.0.0.2", "2", "MASS STORAGE", "THIS-PC", 2);
  ScriptedUser user;
  click(node("127.0.0.3", "1"));
  press(IDC_BTN_CONNECT);
  ASSERT_EQ(user.shown().size(), 1u);
  EXPECT_TRUE(workers_.queued.empty());

  // The system refuses the eject: the disconnect is not sent and the user is told.
  workers_.ejectResult = -3;
  click(node("127.0.0.2", "2"));
  press(IDC_BTN_DISCONNECT);
  EXPECT_EQ(user.shown().size(), 2u);
  EXPECT_TRUE(workers_.queued.empty());
  // The disk to eject is named by its vendor id, product id and serial number. The eject is tried
  // before the disconnect, so a refusal can still stop it.
  EXPECT_EQ(workers_.calls.back(), "eject 0781 5567 S2");
  // No device node is also fine.
  for (int result : {0, -2}) {
    workers_.ejectResult = result;
    press(IDC_BTN_DISCONNECT);
  }
  EXPECT_EQ(user.shown().size(), 2u);
  ASSERT_EQ(workers_.queued.size(), 2u);
  EXPECT_NE(queued<CDisconnectDeviceCmd>(1), nullptr);
}

TEST_F(CommandsTest, ConfigureOpensALocalServersPageOnlyForAnAddress) {
  // This name would not form a plain address in a link. Two servers are configured below, but only
  // one record may reach the shell.
  addServer("Odd", "127.0.0.4;x", "1");
  click(node("127.0.0.2"));
  press(IDC_BTN_CONFIGURE);
  click(node("127.0.0.4;x"));
  press(ID_MENU_CONFIGURE_SERVER);
  const auto records = win32::shellExecuteRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, u"http://127.0.0.2");
  EXPECT_EQ(records[0].showCommand, SW_SHOWNORMAL);
  // Focus is back on the tree after the command, so the keyboard still works on the selected node.
  EXPECT_EQ(CWnd::GetFocus(), &dialog_->m_tree);
}

// Tools › Configuration, Tools › Auto-Connect Printer List and Help › About each open their dialog.
TEST_F(CommandsTest, EveryMenuCommandOpensItsWindow) {
  // The printer list needs a stored binding to show; without this entry its first row would not
  // hold "Office Laser".
  GetSettings().WriteAutoConnectPrinter("0781-5567-S1", "Shared", "30", "127.0.0.2", "Model 1",
                                        "Office Laser", "00-11-22-33-44-55");
  struct Case {
    UINT command;
    std::function<std::string(CDialog&)> describe;  // what the person sees of the dialog that opened
    std::string expected;
  };
  const Case cases[] = {
      {ID_TOOLS_CONFIGURE,
       [](CDialog& dialog) {
         // The dialog is recognised by its type. A wrong one gives a readable text in place of the
         // expected one, so the failed comparison tells what went wrong.
         auto* preferences = dynamic_cast<COpenUSBPreferenceDlg*>(&dialog);
         if (preferences == nullptr) return std::string("not the preferences");
         auto* languages = dynamic_cast<CComboBox*>(dialog.GetDlgItem(IDC_LANGUAGE));
         return "languages " + std::to_string(languages != nullptr ? languages->GetCount() : -1);
       },
       "languages 6"},
      {ID_TOOLS_PRINTER_LIST,
       [](CDialog& dialog) {
         auto* printers = dynamic_cast<CAutoConnectPrinterDlg*>(&dialog);
         if (printers == nullptr) return std::string("not the printer list");
         return dialog.GetWindowText() + ": " + printers->m_list.GetItemText(0, 1);
       },
       text("txt_Tools_PrinterList") + ": Office Laser"},
      {ID_HELP_ABOUT,
       [](CDialog& dialog) {
         auto* about = dynamic_cast<CAboutMessageDlg*>(&dialog);
         if (about == nullptr) return std::string("not the about box");
         return dialog.GetWindowText() + ": " + about->registryKey;
       },
       text("txt_AboutHubDesk") + ": Software\\" + g_strCompany + "\\RUZ Uvuvar Udezav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // This text stays if the command opens no dialog, because the script below then never runs.
    std::string seen = "nothing opened";
    ScriptedUser user;
    // The dialog is modal: press() does not return until it has ended, so the script must end it.
    // What it showed is copied into a string first, as the dialog is gone afterwards.
    user.then([&](CDialog& dialog) {
      seen = c.describe(dialog);
      dialog.EndDialog(IDCANCEL);
    });
    press(c.command);
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(CommandsTest, TheAboutBoxReadsTheMfpProductsVersionForItsBrandOnly) {
  const std::string brand = g_strCompany;
  const bool mfp = g_bMfpMode;
  // The MFP key needs both the brand and MFP mode. The second row has only the brand, the third
  // only the mode, and both fall back to the normal key.
  for (const auto& [company, mfpMode, key] :
       {std::tuple{"Pellarin", true, "Software\\Pellarin\\MFP Server Hub Desk"},
        std::tuple{"Pellarin", false, "Software\\Pellarin\\RUZ Uvuvar Udezav"},
        std::tuple{"Quillan", true, "Software\\Quillan\\RUZ Uvuvar Udezav"}}) {
    g_strCompany = company;
    g_bMfpMode = mfpMode;
    EXPECT_EQ(AboutRegistryKey(), key);
  }
  // The globals outlive the test, so the values saved at the start are put back.
  g_strCompany = brand;
  g_bMfpMode = mfp;
}

// The language chosen in the preferences reaches the main window once the dialog has ended.
TEST_F(CommandsTest, APreferredLanguageIsAppliedToTheMainWindow) {
  ScriptedUser user;
  user.then([](CDialog& dialog) {
    auto* languages = dynamic_cast<CComboBox*>(dialog.GetDlgItem(IDC_LANGUAGE));
    ASSERT_NE(languages, nullptr);
    languages->SetCurSel(1);  // DE
    // OK is posted, not called, so it is handled by the dialog's own message loop after the script
    // has returned.
    dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  press(ID_TOOLS_CONFIGURE);
  pump();
  EXPECT_EQ(dialog_->Button(IDC_BTN_CONNECT).GetWindowText(), "Verbinden");
  // The language table is shared by the whole program; later tests expect English texts again.
  GetLanguageTexts().SetLanguage("EN");
}

// A refresh renames a known server: its node shows the new name (and, moved to another subnet, the
// notice), and Configure still finds the server.
TEST_F(CommandsTest, ARenamedServerIsShownAndConfiguredUnderItsNewName) {
  addDevice("127.0.0.2", "1", "PRINTER");
  {
    std::lock_guard lock(g_csServerList);
    // AddServer is called with the list lock held. For an address that is already known it updates
    // the entry, and the tree follows when pump() delivers the message.
    AddServer("127.0.0.2", "Renamed", "1", "00-11-22-33-44-55", "1");
  }
  pump();
  EXPECT_EQ(dialog_->m_tree.GetItemText(node("127.0.0.2")), "Renamed - 127.0.0.2");
  EXPECT_NE(node("127.0.0.2", "1"), nullptr);  // its devices stay under it
  click(node("127.0.0.2"));
  press(IDC_BTN_CONFIGURE);
  const auto records = win32::shellExecuteRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, u"http://127.0.0.2");

  {
    std::lock_guard lock(g_csServerList);
    // Only the subnet argument changes here, from "1" to "2". The notice is appended directly to
    // the node's text, with no separator added by the check.
    AddServer("127.0.0.2", "Renamed", "2", "00-11-22-33-44-55", "1");
  }
  pump();
  EXPECT_EQ(dialog_->m_tree.GetItemText(node("127.0.0.2")),
            "Renamed - 127.0.0.2" + dialog_->m_strServerDiffSubnet1);
  // Nothing changed: no message.
  {
    std::lock_guard lock(g_csServerList);
    // This call differs from the one before only in the last digits of the hardware address, which
    // the node does not show.
    AddServer("127.0.0.2", "Renamed", "2", "00-11-22-33-44-56", "1");
  }
  MSG m{};
  // The queue is peeked at without pump(), which would take a message out and hide it from this
  // check.
  EXPECT_FALSE(PeekMessageW(&m, dialog_->GetSafeHwnd(), 0, 0, PM_NOREMOVE));
}

TEST_F(CommandsTest, CommandResultsShowTellAndQueue) {
  addDevice("127.0.0.2", "1", "SCANNER", "THIS-PC", 1);
  ScriptedUser user;
  std::vector<std::string> texts;
  // Plays the user for one message box: it keeps the text, then presses OK so the box closes.
  auto note = [&texts](CDialog& box) {
    texts.push_back(box.GetDlgItem(kMessageBoxTextId)->GetWindowText());
    ScriptedUser::press(IDOK)(box);
  };
  // One script per expected box, used in the order the boxes appear.
  user.then(note).then(note);
  // The record is handed over with the message, so the test does not delete it. The error results
  // below need no record and pass null.
  auto post = [this](int code, CCmdResult* record) {
    ASSERT_TRUE(PostRecord(dialog_->GetSafeHwnd(), WM_USER_CMD_RESULT, static_cast<WPARAM>(code), record));
    pump();
  };
  post(CMD_ERR_CONNECT, nullptr);
  post(CMD_ERR_MASTER_BUS, nullptr);
  EXPECT_EQ(texts,
            (std::vector<std::string>{GetLanguageTexts().GetString("txt_Error_ConnectFail", "VALUE"),
                                      GetLanguageTexts().GetString("txt_Error_LoadMasterBusFail", "VALUE")}));

  // A list update sets the buttons for the device named.
  for (UINT id : kButtons) dialog_->Button(id).EnableWindow(FALSE);
  post(CMD_OK, new CCmdResult{DEVICE_LIST_UPDATED, 1, "127.0.0.2", "1"});
  EXPECT_EQ(buttons(), "000101");

  // A failed scan gives the scanner back with lock type 1 and ends the scan.
  dialog_->m_bScanInProgress = true;
  post(CMD_SCAN_FAILED, new CCmdResult{0, 1, "127.0.0.2", "1"});
  EXPECT_FALSE(dialog_->m_bScanInProgress);
  auto* disconnect = queued<CDisconnectDeviceCmd>(0);
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->lockType, 1);
  // Still the two boxes from the connection errors: the failed scan shows no message box here.
  EXPECT_EQ(user.shown().size(), 2u);
}

TEST_F(CommandsTest, LoginResults) {
  ScriptedUser user;
  std::vector<std::string> texts;
  auto note = [&texts](CDialog& box) {
    texts.push_back(box.GetDlgItem(kMessageBoxTextId)->GetWindowText());
    ScriptedUser::press(IDOK)(box);
  };
  user.then(note).then(note).then(note);
  // The texts are collected in this order: 80 is an existing login, 1 wrong login data and 81 a
  // request to log in again.
  for (int code : {80, 1, 81}) {
    // A new record with both blocks is made for each code, since posting gives it away.
    auto* data = new CServerConfigData;
    data->general = new GeneralConfigBlock{};
    data->tcpip = new TcpIpConfigBlock{};
    ASSERT_TRUE(
        PostRecord(dialog_->GetSafeHwnd(), WM_USER_SERVER_CONFIG_DATA, static_cast<WPARAM>(code), data));
    pump();
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{text("txt_Login_Err_AlreadyLogin"), text("txt_Login_Err_Incorrect"),
                                      text("txt_Login_Err_LoginAgain")}));
}

TEST_F(CommandsTest, NetworkScannerPicksTwainOrTheScanWorker) {
  addDevice("127.0.0.2", "1", "SCANNER");
  addDevice("127.0.0.2", "2", "MFP");
  addDevice("127.0.0.2", "3", "SCANNER");
  {
    std::lock_guard lock(g_csServerList);
    // This vendor id sends device 2 down the TWAIN path, even though a still-image driver is
    // registered for it below as well.
    FindDevice("127.0.0.2", "2")->vid = "04E8";
  }
  // The still-image drivers this computer has for the first two, as Windows keeps them.
  const auto stillImage = [](const std::string& node, const std::string& instance) {
    const std::string usb = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\" + node;
    const std::string driver =
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\" +
        instance;
    return usb + " | CompatibleIDs | REG_MULTI_SZ | USB\\Class_FF&SubClass_FF&Prot_FF\n" + usb +
           " | Service | REG_SZ | usbscan\n" + usb +
           " | Driver | REG_SZ | {6bdd1fc6-810f-11d0-bec7-08002be2092f}\\" + instance + "\n" + driver +
           " | SubClass | REG_SZ | StillImage\n" + driver + " | DeviceType | REG_DWORD | 1\n" + driver +
           " | DeviceID | REG_SZ | {WIA}\\" + instance + "\n";
  };
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                stillImage("VID_0781&PID_5567\\S1", "0001") + stillImage("VID_04E8&PID_5567\\S2", "0002")),
            tethra::sysroot::RegistryResult::Ok);
  struct Case {
    const char* name;
    std::string deviceNo;
    bool scanRunning;
    size_t boxes;                // message boxes and dialogs the person sees
    bool queuesConnect;          // and the scan job
    bool driverRemoved = false;  // before the press: the scanner's driver is uninstalled
  } cases[] = {
      {"a second press while a scan runs", "1", true, 0, false},
      {"no scanner driver on this computer", "3", false, 1, false},
      {"a TWAIN vendor's scanner", "2", false, 1, false},
      {"any other scanner", "1", false, 0, true},
      // Found on the last press, but probed again: a removed driver is not used.
      {"a scanner whose driver was removed since", "1", false, 1, false, true},
  };
  // The order matters: the driver is removed in the last case, after the same scanner has been
  // used successfully, so a remembered result would be noticed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.driverRemoved) {
      const tethra::sysroot::KeyId machine = tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine);
      // Removes the USB entry of scanner 1 and leaves its class key in place. The scanner must
      // then count as having no driver.
      ASSERT_EQ(tethra::sysroot::registry()->deleteTree(
                    machine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0781&PID_5567"),
                tethra::sysroot::RegistryResult::Ok);
    }
    workers_.queued.clear();
    workers_.calls.clear();
    dialog_->m_bScanInProgress = c.scanRunning;
    // A new user for each case starts the count of boxes at zero.
    ScriptedUser user;
    click(node("127.0.0.2", c.deviceNo));
    press(c.deviceNo == "2" ? ID_MENU_NETWORK_SCAN : IDC_BTN_NETWORK_SCAN);
    EXPECT_EQ(user.shown().size(), c.boxes);
    if (!c.queuesConnect) {
      EXPECT_TRUE(workers_.queued.empty());
      // When nothing is queued, the scan flag must be as it was before the press: still set in the
      // first case, still clear in the others.
      EXPECT_EQ(dialog_->m_bScanInProgress, c.scanRunning);
      continue;
    }
    EXPECT_TRUE(dialog_->m_bScanInProgress);
    auto* connect = queued<CConnectDeviceCmd>(0);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->deviceNo, "1");
    EXPECT_EQ(connect->lockType, 1);
    // The connect is queued before the job starts.
    EXPECT_EQ(workers_.calls, (std::vector<std::string>{"queue", "start-scan {WIA}\\0001 127.0.0.2 1"}));
  }
  // The TWAIN dialog is titled with the scanner's maker and model.
  dialog_->m_bScanInProgress = false;
  ScriptedUser user;
  click(node("127.0.0.2", "2"));
  press(IDC_BTN_NETWORK_SCAN);
  ASSERT_EQ(user.shown().size(), 1u);
  // Only part of the title is compared, so other wording around the maker and model does not
  // matter.
  EXPECT_NE(user.shown()[0].find("Maker Model 2"), std::string::npos);
}

TEST_F(CommandsTest, ScanResultsRunAndEndTheWizardAndGiveTheScannerBack) {
  // A successful connect starts the wizard and keeps the scanner. Both endings queue a disconnect,
  // and after a failed transfer the wizard is ended before that.
  struct Case {
    const char* name;
    int code;
    int kind;
    std::vector<std::string> calls;
    bool givesBack;
  } cases[] = {
      {"the scanner is connected", CMD_OK, SCANNER_TRY_CONNECT, {"scan-wizard 127.0.0.2 1"}, false},
      {"the scan is over", CMD_SCAN_DONE, 0, {"queue"}, true},
      {"the transfer failed", CMD_SCAN_FAILED, 0, {"end-scan-wizard", "queue"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workers_.queued.clear();
    workers_.calls.clear();
    dialog_->m_bScanInProgress = true;
    ASSERT_TRUE(PostRecord(dialog_->GetSafeHwnd(), WM_USER_CMD_RESULT, static_cast<WPARAM>(c.code),
                           new CCmdResult{c.kind, 1, "127.0.0.2", "1"}));
    pump();
    EXPECT_EQ(workers_.calls, c.calls);
    // The scan flag lasts as long as the scanner is held, so it is cleared exactly when the
    // scanner is given back.
    EXPECT_EQ(dialog_->m_bScanInProgress, !c.givesBack);
    if (!c.givesBack) {
      EXPECT_TRUE(workers_.queued.empty());
      continue;
    }
    auto* disconnect = queued<CDisconnectDeviceCmd>(0);
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect->deviceNo, "1");
    EXPECT_EQ(disconnect->lockType, 1);
  }
}

TEST_F(CommandsTest, AutoConnectPrintersAreBoundAndUnbound) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "PRINTER");
  {
    std::lock_guard lock(g_csServerList);
    FindDevice("127.0.0.2", "1")->localPrinter = "Office";
  }
  // Reads the mark under the list lock, which is released again on return.
  auto bound = [](const std::string& deviceNo) {
    std::lock_guard lock(g_csServerList);
    return FindDevice("127.0.0.2", deviceNo)->autoConnectPrinter;
  };
  const CSettingsFile& settings = GetSettings();

  // Bound: the section, the mark and the watcher's entry.
  click(node("127.0.0.2", "1"));
  press(ID_MENU_ADD_AUTO);
  EXPECT_TRUE(bound("1"));
  // The section is named after vendor id, product id and serial number, here 0781-5567-S1, so the
  // binding does not depend on the device number.
  EXPECT_EQ(settings.GetString("ConnectType", "0781-5567-S1"), "Shared");
  EXPECT_EQ(settings.GetString("PrinterDriver", "0781-5567-S1"), "Office");
  EXPECT_EQ(settings.GetString("ServerMac", "0781-5567-S1"), "00-11-22-33-44-55");
  EXPECT_EQ(workers_.calls,
            std::vector<std::string>{"add-print-data 0781-5567-S1 00-11-22-33-44-55 1 Office 127.0.0.2 30"});

  // Unbound: a manual connection again, and the watcher forgets every entry of the printer's section.
  workers_.calls.clear();
  press(ID_MENU_DELETE_AUTO);
  EXPECT_FALSE(bound("1"));
  // Unbinding keeps the section and changes its type to "Manual".
  EXPECT_EQ(settings.GetString("ConnectType", "0781-5567-S1"), "Manual");
  EXPECT_EQ(workers_.calls, std::vector<std::string>{"remove-print-data 0781-5567-S1"});

  // No printer queue for the device on this computer: the person is told, nothing is bound.
  workers_.calls.clear();
  ScriptedUser user;
  click(node("127.0.0.2", "2"));
  press(ID_MENU_ADD_AUTO);
  EXPECT_EQ(user.shown().size(), 1u);
  EXPECT_FALSE(bound("2"));
  // An empty string means that no section was written for this printer.
  EXPECT_EQ(settings.GetString("ConnectType", "0781-5567-S2"), "");
  EXPECT_TRUE(workers_.calls.empty());

  // One brand binds through the printer list; cancelled, the device stays unbound.
  g_strCompany = "Pellarin";
  press(ID_MENU_ADD_AUTO);
  g_strCompany.clear();
  EXPECT_EQ(user.shown().size(), 2u);
  EXPECT_FALSE(bound("2"));

  // The auto button's popup leads to the same commands.
  user.pickFromMenu(ID_MENU_ADD_AUTO);
  click(node("127.0.0.2", "1"));
  press(IDC_BTN_AUTO);
  pump();
  EXPECT_TRUE(bound("1"));
}

TEST_F(CommandsTest, APrinterBoundFromThePrinterListIsUnboundFromTheWatcherAndKeepsItsQueue) {
  // The brand whose binding goes through the printer list: the device has no queue of its own.
  addDevice("127.0.0.2", "1", "PRINTER");
  ASSERT_TRUE(win32::spooler::addQueue("Office Laser", "USB001", "Laser Driver"));
  g_strCompany = "Pellarin";
  ScriptedUser user;
  // Picks the first row of the list, then posts OK so that the dialog closes through its own
  // message loop.
  user.then([](CDialog& dialog) {
    static_cast<CPrinterListDlg&>(dialog).m_list.Click(0, NM_CLICK);
    dialog.PostMessage(WM_COMMAND, IDOK, 0);
  });
  click(node("127.0.0.2", "1"));
  press(ID_MENU_ADD_AUTO);
  // The binding is read from the print listener itself, since this path does not go through the
  // recorded worker calls.
  const auto watched = CPrintListener::GetInstance().GetPrintData();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].printerName, "Office Laser");

  // Deleted in the same session: the watcher's entry is named, and the section keeps the queue.
  press(ID_MENU_DELETE_AUTO);
  const CSettingsFile& settings = GetSettings();
  EXPECT_EQ(settings.GetString("ConnectType", "0781-5567-S1"), "Manual");
  EXPECT_EQ(settings.GetString("PrinterDriver", "0781-5567-S1"), "Office Laser");
  // The key to remove is the one stored in the watcher's entry. As the whole list is compared,
  // this is also the only worker call of the test.
  EXPECT_EQ(workers_.calls, std::vector<std::string>{"remove-print-data " + watched[0].deviceKey});
  // The listener is a single shared instance; destroying it keeps this entry out of later tests.
  DestroyPrintListener();
}

TEST_F(CommandsTest, ConfigureLogsInToAServerInAnotherSubnet) {
  // The subnet "2" makes the difference: Configure opens the login dialog here, not the server's
  // page in the browser.
  addServer("Far", "127.0.0.5", "2");
  {
    std::lock_guard lock(g_csServerList);
    FindServerByIp("127.0.0.5")->identify = "ID-5";
  }
  ScriptedUser user;
  std::string loginFor;
  user.then([&loginFor](CDialog& dialog) {
    auto* login = dynamic_cast<CLoginDlg*>(&dialog);
    ASSERT_NE(login, nullptr);
    // The values are copied while the dialog exists, because it is gone once press() returns.
    loginFor = login->serverName + " " + login->serverIp + " " + login->identify;
    dialog.EndDialog(IDCANCEL);
  });
  click(node("127.0.0.5"));
  press(IDC_BTN_CONFIGURE);
  EXPECT_EQ(loginFor, "Far 127.0.0.5 ID-5");
  EXPECT_TRUE(win32::shellExecuteRecords().empty());
}

TEST_F(CommandsTest, ASuccessfulLoginShowsTheConfigurationWithItsPageInTheTab) {
  auto* data = new CServerConfigData;
  data->serverIp = "127.0.0.5";
  data->identify = "ID-5";
  data->general = new GeneralConfigBlock{};
  data->tcpip = new TcpIpConfigBlock{};
  ScriptedUser user;
  // Code 0 is the successful login. The record carries the address and identity that the two
  // windows must show.
  ASSERT_TRUE(PostRecord(dialog_->GetSafeHwnd(), WM_USER_SERVER_CONFIG_DATA, 0, data));
  pump();
  EXPECT_TRUE(user.shown().empty());
  CHubDeskDlg& config = *dialog_->m_pConfigDlg;
  CGeneralConfiguration& page = *dialog_->m_pGeneralConfigDlg;
  EXPECT_TRUE(config.IsWindowVisible());
  EXPECT_EQ(config.identify, "ID-5");
  EXPECT_TRUE(page.IsWindowVisible());
  EXPECT_EQ(page.GetDlgItem(IDC_CURRENT_IP)->GetWindowText(), "127.0.0.5");
  // Below the first tab, 3 pixels short of the tab control's client edges.
  RECT tab{};
  config.GetTab().GetItemRect(0, &tab);
  const RECT client = config.GetTab().GetClientRect();
  const RECT& placed = page.GetWindowRect();  // in the tab control's client area
  // With a tab whose bottom is 20 in a client area of 300 by 200, the page would run from 21 down
  // to 198 and end at 297 on the right.
  const RECT expected{tab.left, tab.bottom + 1, client.right - 3, client.bottom - 2};
  EXPECT_EQ(placed.left, expected.left);
  EXPECT_EQ(placed.top, expected.top);
  EXPECT_EQ(placed.right, expected.right);
  EXPECT_EQ(placed.bottom, expected.bottom);
}

// The same command is pressed with the setting off and on; with it off, no worker call may be made
// at all.
TEST_F(CommandsTest, TheToolsCommandRestartsTheCompanionProgramOnlyWhenItIsUsed) {
  for (bool used : {false, true}) {
    workers_.calls.clear();
    dialog_->m_bRunCompanionClient = used;
    press(ID_TOOLS_DOCK_SCAN);
    EXPECT_EQ(workers_.calls,
              used ? std::vector<std::string>{"companion-program"} : std::vector<std::string>{});
  }
}

}  // namespace
