// The main window's placement, sizes, tray icon, language texts and brand variants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/tray.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

// Opens the main dialog and compares what its windows and menus report with expected values. The
// helpers turn the menu and button row into lists of strings, so one comparison covers the whole
// layout and a failure prints all of it. Messages sent with PostMessage take effect only in
// pump(), so a check on their result must come after it.
class LayoutTest : public MainDialogTest {
 protected:
  std::vector<std::string> menuTexts() {
    CMenu* menu = dialog_->GetMenu();
    std::vector<std::string> texts;
    // The tree is flattened in order: each title on the bar, then its items indented by two
    // spaces. In the language test german[0] is therefore a title, and german[3], with its leading
    // spaces, an item inside a menu.
    for (int top = 0; top < menu->GetMenuItemCount(); ++top) {
      texts.push_back(menu->GetMenuString(top, MF_BYPOSITION));
      CMenu* popup = menu->GetSubMenu(top);
      // A title without a popup has no submenu, so the null check leaves it as a single line.
      for (int i = 0; popup != nullptr && i < popup->GetMenuItemCount(); ++i)
        texts.push_back("  " + popup->GetMenuString(i, MF_BYPOSITION));
    }
    return texts;
  }
  // Each button's x and width, or "-" when hidden.
  std::vector<std::string> buttonLayout() {
    std::vector<std::string> layout;
    for (CWnd& button : dialog_->m_buttons) {
      const RECT& r = button.GetWindowRect();
      // A button from x = 90 to x = 180 is listed as 90+90.
      layout.push_back(button.IsWindowVisible() ? std::to_string(r.left) + "+" + std::to_string(r.Width())
                                                : "-");
    }
    return layout;
  }
  // The buttons side by side from the left edge, each caption within two lines of its button (as
  // measured), the row within the window.
  void expectButtonsFit() {
    LONG x = 0;
    const int twoLines = 2 * mfc::MeasureText("Ag").height;
    for (CWnd& button : dialog_->m_buttons) {
      const RECT& r = button.GetWindowRect();
      SCOPED_TRACE(button.GetWindowText());
      EXPECT_EQ(r.left, x);
      // The text is wrapped at the button's width less 6, so a 90 pixel button leaves 84. The
      // width is checked too, because a single word too long to wrap would still stick out.
      const mfc::TextExtent needed = mfc::MeasureText(button.GetWindowText(), r.Width() - 6);
      EXPECT_LE(needed.width, r.Width() - 6);
      EXPECT_LE(needed.height, twoLines);
      // The next button has to start exactly here, with no gap or overlap. After the last button,
      // x is the right end of the row.
      x = r.right;
    }
    EXPECT_LE(x, dialog_->GetClientRect().right);
  }
};

using Strings = std::vector<std::string>;

TEST_F(LayoutTest, PlacementIsRestoredWithinTheMinimumAndCentredWithoutAPosition) {
  struct Case {
    const char* left;
    const char* top;
    const char* width;
    const char* height;
    // Left, top, right and bottom. A coordinate that is missing, zero or negative replaces the
    // whole position with 340, 337, which is (1280 - 600) / 2 and (1024 - 350) / 2, the centred
    // place of a minimum-size window. A saved size of 800 x 500 still applies from there and ends
    // at 1140, 837.
    RECT expected;
  };
  // The screen is 1280 x 1024.
  const Case cases[] = {
      {"100", "50", "800", "500", RECT{100, 50, 900, 550}},
      {"0", "50", "800", "500", RECT{340, 337, 1140, 837}},
      {"100", "-5", "800", "500", RECT{340, 337, 1140, 837}},
      {"100", "50", "599", "500", RECT{100, 50, 700, 400}},
      {"100", "50", "800", "349", RECT{100, 50, 700, 400}},
      {"", "", "", "", RECT{340, 337, 940, 687}},
  };
  // A size with either side too small is replaced as a whole: 599 x 500 and 800 x 349 both become
  // 600 x 350, so from 100, 50 the window ends at 700, 400. The tests on either side of the limits
  // are one pixel short of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + "," + c.top + " " + c.width + "x" + c.height);
    setUserSetting("Left", c.left);
    setUserSetting("Top", c.top);
    setUserSetting("Width", c.width);
    setUserSetting("Height", c.height);
    ASSERT_TRUE(open());
    EXPECT_EQ(dialog_->GetWindowRect(), c.expected);
    EXPECT_TRUE(dialog_->IsWindowVisible());
    for (CWnd& button : dialog_->m_buttons) EXPECT_FALSE(button.IsWindowEnabled());
    // Closed before the next case, so that open() builds a new dialog that reads the new settings.
    dialog_.reset();
  }
}

TEST_F(LayoutTest, PlacementSavedIsPlacementRestored) {
  ASSERT_TRUE(open());
  // 800 x 600 at a positive position, so neither the minimum size nor the centring alters it when
  // it is restored.
  dialog_->MoveWindow(RECT{20, 30, 820, 630});
  dialog_->SaveWindowPlacement();
  dialog_.reset();
  ASSERT_TRUE(open());
  EXPECT_EQ(dialog_->GetWindowRect(), (RECT{20, 30, 820, 630}));
}

TEST_F(LayoutTest, TheWindowKeepsItsMinimumAndTheTreeStaysInsideIt) {
  ASSERT_TRUE(open());
  dialog_->MoveWindow(RECT{0, 0, 300, 200});
  // Only the size is raised to the minimum; the top left corner stays where it was asked for.
  EXPECT_EQ(dialog_->GetWindowRect(), (RECT{0, 0, 600, 350}));
  dialog_->MoveWindow(RECT{0, 0, 900, 700});
  // The tree starts below the 85 pixel button row and fills the rest of the window.
  EXPECT_EQ(dialog_->m_tree.GetWindowRect(), (RECT{0, 85, 900, 700}));
}

TEST_F(LayoutTest, LanguageTextsGoToTitleButtonsMenuAndTextMembers) {
  ASSERT_TRUE(open());
  EXPECT_EQ(dialog_->GetWindowText(), "Hub Desk");
  EXPECT_EQ(dialog_->Button(IDC_BTN_CONFIGURE).GetWindowText(), "Configure");
  EXPECT_EQ(dialog_->Button(IDC_BTN_NETWORK_SCAN).GetWindowText(), "Network Scanner");
  EXPECT_EQ(dialog_->m_strServerDiffSubnet1, " (in another subnet)");
  EXPECT_EQ(dialog_->m_strTipFwVersion, "Firmware version: ");
  EXPECT_EQ(buttonLayout(), (Strings{"0+90", "90+90", "180+90", "270+90", "360+90", "450+90"}));
  // Taken before the switch, so the German menu can be checked for the same number of entries with
  // different texts.
  const Strings english = menuTexts();

  // The preferences switch the language: everything follows at once, the layout included.
  GetLanguageTexts().SetLanguage("DE");
  dialog_->PostMessage(WM_USER_LANGUAGE_CHANGED);
  pump();
  EXPECT_EQ(dialog_->GetWindowText(), GetLanguageTexts().GetString("txt_AppTitle", "VALUE"));
  EXPECT_EQ(dialog_->Button(IDC_BTN_CONNECT).GetWindowText(),
            GetLanguageTexts().GetString("txt_Main_Connect", "VALUE"));
  const Strings german = menuTexts();
  ASSERT_EQ(german.size(), english.size());
  EXPECT_EQ(german[0], GetLanguageTexts().GetString("txt_System", "VALUE"));
  EXPECT_EQ(german[3], "  " + GetLanguageTexts().GetString("txt_Tools_Configure", "VALUE"));
  EXPECT_NE(german, english);
  // Other languages may need other button widths, so the fit is measured here and not compared
  // with fixed numbers as for English.
  expectButtonsFit();

  GetLanguageTexts().SetLanguage("RU");
  dialog_->PostMessage(WM_USER_LANGUAGE_CHANGED);
  pump();
  expectButtonsFit();
}

TEST_F(LayoutTest, BrandsVaryTheButtonsAndTheMenu) {
  struct Case {
    std::string brand;
    std::string mfp;
    Strings buttons;
    // 85 leaves room for the button row; with every button hidden the tree moves up to 0.
    int treeTop;
    size_t toolsItems;
  };
  const Case cases[] = {
      {"Tethra", "0", {"0+90", "90+90", "180+90", "270+90", "360+90", "450+90"}, 85, 2},
      {"Tamberly", "0", {"-", "-", "-", "-", "-", "-"}, 0, 3},
      {"ZE-BRIX", "0", {"0+90", "90+90", "180+90", "270+90", "360+90", "-"}, 85, 2},
      {"OSTVIK", "0", {"0+90", "90+90", "180+90", "270+90", "360+90", "-"}, 85, 2},
      {"Pellarin", "1", {"0+90", "90+90", "180+90", "270+90", "-", "360+90"}, 85, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    ASSERT_TRUE(InstallProgramResources());
    setProgramSetting("company", c.brand);
    setProgramSetting("MFP", c.mfp);
    ASSERT_TRUE(open());
    // A hidden button leaves no gap: with the fifth one gone, the sixth takes its place at 360.
    EXPECT_EQ(buttonLayout(), c.buttons);
    EXPECT_EQ(dialog_->m_tree.GetWindowRect().top, c.treeTop);
    CMenu* tools = dialog_->GetMenu()->GetSubMenu(1);
    EXPECT_EQ(static_cast<size_t>(tools->GetMenuItemCount()), c.toolsItems);
    // A resize keeps the tree's top.
    dialog_->MoveWindow(RECT{0, 0, 700, 500});
    EXPECT_EQ(dialog_->m_tree.GetWindowRect(), (RECT{0, c.treeTop, 700, 500}));
    // Texts applied again add nothing twice.
    dialog_->ApplyLanguageTexts();
    EXPECT_EQ(static_cast<size_t>(dialog_->GetMenu()->GetSubMenu(1)->GetMenuItemCount()), c.toolsItems);
    dialog_.reset();
  }
}

TEST_F(LayoutTest, TheBrandMenuVariantOffersTheScannerItemInItsModes) {
  setProgramSetting("company", "ZE-BRIX");
  ASSERT_TRUE(open());
  struct Case {
    int mode;
    const char* item;  // nullptr: no third item
    const char* connectButton;
  };
  // All three modes run on one dialog, so the order matters. A count still at 3 in mode 2 shows
  // that the extra item was replaced and not added again, and mode 0 comes last to show that it is
  // taken away.
  for (const Case c :
       {Case{1, "txt_Tools_ZBConnectInstall", "txt_Main_ZBConnectInstall"},
        Case{2, "txt_Tools_ZBConnectScan", "txt_Main_ZBConnectScan"}, Case{0, nullptr, nullptr}}) {
    SCOPED_TRACE(c.mode);
    dialog_->ApplyBrandMenuTexts(c.mode);
    CMenu* tools = dialog_->GetMenu()->GetSubMenu(1);
    if (c.item == nullptr) {
      EXPECT_EQ(tools->GetMenuItemCount(), 2);
      continue;
    }
    ASSERT_EQ(tools->GetMenuItemCount(), 3);
    EXPECT_EQ(tools->GetMenuString(2, MF_BYPOSITION), GetLanguageTexts().GetString(c.item, "VALUE"));
    // The item carries the command id of the network scan button, so choosing it sends the same
    // command as that button.
    EXPECT_EQ(tools->GetMenuItemID(2), IDC_BTN_NETWORK_SCAN);
    EXPECT_EQ(tools->GetMenuState(2, MF_BYPOSITION) & MF_GRAYED, 0u);
    EXPECT_EQ(dialog_->Button(IDC_BTN_CONNECT).GetWindowText(),
              GetLanguageTexts().GetString(c.connectButton, "VALUE"));
  }
}

TEST_F(LayoutTest, ClosingGoesToTheTrayAndTheTrayBringsTheWindowBack) {
  ASSERT_TRUE(open());
  const HWND window = dialog_->GetSafeHwnd();
  // IDCANCEL is the command a dialog gets when it is closed. Here it hides the window and adds the
  // tray icon with id 1, and the dialog itself lives on.
  dialog_->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_FALSE(dialog_->IsWindowVisible());
  auto icon = tray::find(window, 1);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tip, u"Hub Desk");
  EXPECT_EQ(icon->callbackMessage, WM_USER_TRAY_NOTIFY);

  // IDCLOSE and a single click do nothing; the right button shows the tray menu at the cursor, on the
  // icon, and the person dismisses it.
  ScriptedUser user;
  dialog_->SendMessage(WM_COMMAND, MAKEWPARAM(IDCLOSE, BN_CLICKED), 0);
  ASSERT_TRUE(tray::mouse(window, 1, WM_LBUTTONDOWN));
  ASSERT_TRUE(tray::mouse(window, 1, WM_RBUTTONDOWN));
  pump();
  EXPECT_FALSE(dialog_->IsWindowVisible());
  ASSERT_NE(dialog_->TrayMenu(), nullptr);
  EXPECT_EQ(dialog_->TrayMenu()->GetMenuItemID(0), ID_TRAY_OPEN);
  EXPECT_EQ(dialog_->TrayMenu()->GetMenuItemID(1), ID_TRAY_EXIT);
  ASSERT_EQ(user.menusShown().size(), 1u);
  EXPECT_EQ(user.menusShown()[0], (std::vector<std::string>{"Open Hub Desk", "Exit"}));
  POINT cursor{};
  GetCursorPos(&cursor);
  // On the 1280 x 1024 screen this means beyond 640 and 512, the lower right quarter where the
  // tray sits. It shows that the menu follows the cursor to the icon and does not open at a
  // default position.
  EXPECT_GT(cursor.x, GetSystemMetrics(SM_CXSCREEN) / 2);
  EXPECT_GT(cursor.y, GetSystemMetrics(SM_CYSCREEN) / 2);
  EXPECT_EQ(user.menuPositions()[0].x, cursor.x);
  EXPECT_EQ(user.menuPositions()[0].y, cursor.y);

  ASSERT_TRUE(tray::mouse(window, 1, WM_LBUTTONDBLCLK));
  pump();
  EXPECT_TRUE(dialog_->IsWindowVisible());
  // Bringing the window back also removes the icon, so the two are never present together.
  EXPECT_FALSE(tray::find(window, 1).has_value());

  // Open picked from the tray menu does the same.
  dialog_->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  // The choice is queued before the right click, because the menu opens and closes again while
  // that click is being handled.
  user.pickFromMenu(ID_TRAY_OPEN);
  ASSERT_TRUE(tray::mouse(window, 1, WM_RBUTTONDOWN));
  pump();
  EXPECT_TRUE(dialog_->IsWindowVisible());
  EXPECT_FALSE(tray::find(window, 1).has_value());
}

// Exit picked from the tray menu opens the exit notice, as the System menu's Exit does.
TEST_F(LayoutTest, ExitFromTheTrayMenuOpensTheExitNotice) {
  ASSERT_TRUE(open());
  dialog_->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  ScriptedUser user;
  user.pickFromMenu(ID_TRAY_EXIT);
  ASSERT_TRUE(tray::mouse(dialog_->GetSafeHwnd(), 1, WM_RBUTTONDOWN));
  pump();
  // Counts dialogs and not menus, so the one entry is the exit notice.
  EXPECT_EQ(user.shown().size(), 1u);
  // The notice's thread asks for the shut-down half a second later: it ends before the window goes.
  CExitThread::GetInstance().Join();
}

TEST_F(LayoutTest, AMinimisedStartPutsTheIconInTheTrayAtTheFirstNetworkState) {
  // Must be set before the dialog is opened. The window alone adds no icon yet; that waits for the
  // first network state message.
  g_bStartMinimized = true;
  ASSERT_TRUE(open());
  EXPECT_FALSE(tray::find(dialog_->GetSafeHwnd(), 1).has_value());
  dialog_->PostMessage(WM_USER_NETWORK_STATE, 0, 0);
  pump();
  EXPECT_TRUE(tray::find(dialog_->GetSafeHwnd(), 1).has_value());
  EXPECT_FALSE(g_bStartMinimized);
  // lParam carries the state, and 0 means not ready. The icon appears all the same, so it depends
  // on the message arriving and not on a working network.
  EXPECT_FALSE(dialog_->m_bNetworkReady);
  // Only the first one.
  dialog_->RemoveTrayIcon();
  dialog_->PostMessage(WM_USER_NETWORK_STATE, 0, 1);
  pump();
  EXPECT_FALSE(tray::find(dialog_->GetSafeHwnd(), 1).has_value());
}

}  // namespace
