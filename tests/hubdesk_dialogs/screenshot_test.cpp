// Each dialog rendered on a virtual display and kept as a PNG in the build folder; a picture that is
// one flat colour means nothing was drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <FL/fl_draw.H>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "hubdesk/ui/msg_box.h"
#include "hubdesk/ui/network_scanner.h"
#include "hubdesk/ui/preference_dlg.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "hubdesk/ui/receive_request_dlg.h"
#include "hubdesk/ui/send_request_dlg.h"
#include "hubdesk/ui/ui_messages.h"
#include "hubdesk/ui/wia_wizard.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/fltk/font.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/list_ctrl.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/win32/profile.h"
#include "platform/win32/system_info.h"
#include "tests/hubdesk_dialogs/config_fixture.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

// Every language the program offers.
constexpr const char* kLanguages[] = {"EN", "DE", "RU", "JA", "SC", "TC"};

// The number of distinct colours in a PNG, or 0 when it cannot be read.
size_t coloursIn(const std::string& path) {
  Picture picture;
  // An unreadable file counts as no colours, so the caller's check for more than eight fails on it
  // too.
  if (!readPng(path, picture)) return 0;
  std::set<uint32_t> colours;
  picture.count(RECT{0, 0, picture.width, picture.height}, [&colours](const png_byte* p) {
    // Packs the first three channels into one number, so 255, 0, 16 becomes 0xFF0010. A fourth
    // channel is left out: pixels that differ only there count as one colour. The visitor is used
    // for its side effect, and the result of count is ignored.
    colours.insert(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
    return true;
  });
  return colours.size();
}

class DialogScreenshots : public DisplaySuite {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without a usable
    // display neither the program is installed nor a window opened.
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    win32::setModuleName(u"HubDesk.exe");
    InstallEnglishProgram();
  }

  // Shows the dialog, renders it and keeps the picture as <name>.png.
  void shoot(CWnd& dialog, const std::string& name, bool destroy = true) {
    dialog.ShowWindow(TRUE);
    {
      // The inner block ends the renderer's life before the dialog it draws is destroyed below.
      mfc_fltk::Renderer renderer(dialog);
      // Fifteen rounds of 0.02 seconds, about 0.3 seconds in all, let pending messages and drawing
      // settle before the picture is taken.
      for (int i = 0; i < 15; ++i) renderer.WaitAndPump(0.02);
      const std::string path = std::string(TETHRA_DIALOGS_OUTPUT) + "/" + name + suffix_ + ".png";
      // A failed assertion leaves only this function: the caller goes on with its next dialog, and
      // the window is not destroyed here.
      ASSERT_TRUE(mfc_fltk::SaveWindowPng(renderer, dialog, path.c_str())) << name;
      EXPECT_GT(coloursIn(path), 8u) << name << " looks blank";
    }
    // The main window is shot with destroy set to false because its tray icon has to be removed
    // while the window still exists.
    if (destroy) dialog.DestroyWindow();
  }

  void shootEach();
  // The language is set before any window is built, so that the windows take up their texts in it.
  // The suffix keeps these pictures from overwriting the English ones.
  void shootEachIn(const std::string& language) {
    GetLanguageTexts().SetLanguage(language);
    suffix_ = "_" + language;
    shootEach();
    GetLanguageTexts().SetLanguage("EN");
  }

  // Declared first and so destroyed last: the thread object goes before the system root it may
  // have worked in.
  tethra::sysroot::ScopedSysroot sysroot_;
  CWinThread thread_;
  std::string suffix_;
};

// The dialogs, and the main window with its menu, in English and in the languages whose characters take
// the CJK face: the pictures are <name>.png and <name>_<language>.png.
TEST_F(DialogScreenshots, EachDialog) {
  shootEach();
}

TEST_F(DialogScreenshots, EachDialogInJapanese) {
  shootEachIn("JA");
}

TEST_F(DialogScreenshots, EachDialogInSimplifiedChinese) {
  shootEachIn("SC");
}

TEST_F(DialogScreenshots, EachDialogInTraditionalChinese) {
  shootEachIn("TC");
}

// Each dialog lives in a block of its own, so its object is gone before the next is built. The
// dialogs are created modeless, since a modal loop would not return until the dialog closed and
// shoot does its own pumping.
void DialogScreenshots::shootEach() {
  {
    // Both flags are global and are set before the main window starts up, so it opens unminimised
    // and without the listener, whatever an earlier test left in them.
    g_bStartMinimized = false;
    g_bAppListenerEnabled = false;
    RecordingWorkers workers;
    TestMainDialog main(workers);
    ASSERT_TRUE(main.Create(main.GetWindowText(), main.GetWindowRect(), nullptr, 0));
    main.OnInitDialog();
    shoot(main, "main_window", false);
    main.RemoveTrayIcon();
    main.DestroyWindow();
  }
  {
    CHubDeskDlg config;
    ASSERT_TRUE(config.CreateModeless());
    CGeneralConfiguration page(&config);
    // The page is created with the tab control as its parent and is then placed in the tab, so one
    // picture of the configuration window shows both.
    ASSERT_TRUE(page.CreateModeless(&config.GetTab()));
    config.ApplyLanguageTexts();
    GeneralConfigBlock general{};
    // The block starts as zeros, so the six letters copied without a terminator are still followed
    // by a zero byte.
    std::memcpy(general.data() + 52, "Office", 6);
    TcpIpConfigBlock tcpip{};
    // The first four bytes spell the same address as the text given to ShowSettings below, in
    // reading order.
    const uint8_t fields[] = {192, 168, 1, 20, 255, 255, 255, 0};
    std::memcpy(tcpip.data(), fields, sizeof(fields));
    page.PlaceInTab(config.GetTab());
    page.ShowSettings("192.168.1.20", general, tcpip);
    shoot(config, "configuration");
    // The thread object is a singleton that outlives this block, so it is stopped explicitly and
    // not left running into the next dialog.
    CGetIPControlDataThread::GetInstance().StopThread();
  }
  {
    CHubDeskDlg config;
    ASSERT_TRUE(config.CreateModeless());
    // The wait window belongs to config, which therefore has to stay alive while the picture is
    // taken.
    CRestartDlg& wait = config.GetRestartDlg();
    wait.ApplyLanguageTexts();
    shoot(wait, "restart_wait");
  }
  {
    CLoginDlg login;
    // Filled in before Create, so the name is there when the dialog sets itself up.
    login.serverName = "Office";
    ASSERT_TRUE(login.Create(nullptr));
    shoot(login, "login");
  }
  {
    COpenUSBPreferenceDlg preferences;
    ASSERT_TRUE(preferences.Create(nullptr));
    shoot(preferences, "preferences");
  }
  {
    CAboutMessageDlg about;
    ASSERT_TRUE(about.Create(nullptr));
    shoot(about, "about");
  }
  {
    CMsgBox box;
    ASSERT_TRUE(box.CreateModeless());
    box.SetTexts("The printer is ready.", "Office / LaserJet on 192.168.1.20");
    shoot(box, "message_box");
  }
  {
    CExitMessageDlg notice(nullptr);
    ASSERT_TRUE(notice.Create(nullptr));
    shoot(notice, "exit_notice");
    // Waits for the exit thread to end, so it does not run on into whatever follows.
    CExitThread::GetInstance().Join();
  }
}

// The pixels a text takes in the font the renderer draws the control with: its parent's font when the
// control-colour answer names one (the request windows' description), else the dialog font.
mfc::TextExtent measureAsDrawn(CWnd& control, const std::string& text, int wrapWidth = 0) {
  const FontSpec font = mfc::QueryControlColours(control, CTLCOLOR_STATIC).font;
  // No height and a weight below bold mean the answer asked for nothing special, so the dialog
  // font's own measure applies. A bold font without a height goes on below and takes the default
  // size.
  if (font.height == 0 && font.weight < FW_BOLD) return mfc::MeasureText(text, wrapWidth);
  // fl_measure works with FLTK's current font, so the font has to be set first. A Win32 height may
  // be negative, which asks for a character height, hence the absolute value.
  fl_font(mfc_fltk::FaceFor(text, font.weight >= FW_BOLD ? FL_HELVETICA_BOLD : mfc_fltk::kFont),
          font.height != 0 ? static_cast<Fl_Fontsize>(std::abs(font.height)) : mfc_fltk::FontSize());
  // fl_measure reads w as the width to wrap at and writes the measured width back into it; 0 means
  // no wrapping. The last argument of 0 has an "@" measured as an ordinary character instead of a
  // symbol.
  int w = std::max(wrapWidth, 0), h = 0;
  fl_measure(mfc_fltk::WrapCjk(text, w).c_str(), w, h, 0);
  return mfc::TextExtent{w, h};
}

// Why a control's caption does not fit it in the renderer's font, or nothing when it fits: a text wraps
// within its static, a push button's caption within two lines of the button, a check box's or radio
// button's beside its mark, a group box's along its top edge, a list's visible column heading within
// its column.
std::string captionMisfit(CWnd& control) {
  const RECT r = control.GetWindowRect();
  const int w = r.Width(), h = r.Height();
  // Lists are handled first because their captions are the column headings, not the window text.
  if (auto* list = dynamic_cast<CListCtrl*>(&control)) {
    for (int column = 0; column < list->GetColumnCount(); ++column) {
      const int width = list->GetColumnWidth(column);
      const std::string heading = list->GetColumnText(column);
      // A column of no width carries data only.
      if (width <= 0 || heading.empty()) continue;
      // Eight pixels are added around the heading: one that measures 60 needs a column of 68, and
      // a column of 67 is reported. Only the first heading that does not fit is named.
      const int needed = measureAsDrawn(control, heading).width + 8;
      if (needed > width)
        return std::to_string(control.GetDlgCtrlID()) + " column \"" + heading + "\" needs " +
               std::to_string(needed) + ", has " + std::to_string(width);
    }
    return {};
  }
  const std::string text = control.GetWindowText();
  if (text.empty()) return {};
  mfc::TextExtent needed;
  int room = w, height = h;
  if (auto* label = dynamic_cast<CStatic*>(&control)) {
    // A static of these kinds shows a picture, so its text is never drawn and needs no room.
    const DWORD kind = label->GetStyle() & SS_TYPEMASK;
    if (kind == SS_BITMAP || kind == SS_ICON) return {};
    needed = measureAsDrawn(control, text, w);
  } else if (auto* button = dynamic_cast<CButton*>(&control)) {
    const DWORD kind = button->GetButtonStyle();
    if (kind == BS_GROUPBOX) {
      // The caption sits on the frame's top edge, 16 pixels short of its full width. The height of
      // 1000 in effect switches the height check off, since the box's own height says nothing
      // about its caption.
      room = w - 16;
      needed = measureAsDrawn(control, text);
      height = 1000;
    } else if (button->IsCheckBox() || button->IsRadio()) {
      // The mark takes 18 pixels of the width, and the text may be up to two pixels taller than
      // the control: 15 pixels of text pass in a control 13 high.
      room = w - 18;
      needed = measureAsDrawn(control, text);
      height = h + 2;
    } else {
      room = w - 4;
      // Picture and caption share the button's height, so a button 40 high with a picture of 24
      // has 16 left for its text. The two-line limit is applied afterwards and can only lower
      // that.
      if (button->GetBitmap() != nullptr) height -= button->GetBitmap()->image->height;
      needed = measureAsDrawn(control, text, room);
      // Two lines at most.
      height = std::min(height, 2 * mfc::MeasureText("Ag").height);
    }
  } else {
    // Other controls hold content and not captions, so they are never reported.
    return {};
  }
  // Width and height must both fit. A wrapped text can still be too wide, when a single word is
  // longer than the line.
  if (needed.width <= room && needed.height <= height) return {};
  return std::to_string(control.GetDlgCtrlID()) + " \"" + text + "\" needs " + std::to_string(needed.width) +
         "x" + std::to_string(needed.height) + ", has " + std::to_string(room) + "x" + std::to_string(height);
}

// Every shown control below the window, pages' controls too (a hidden control is no caption a person
// reads).
void captionMisfits(CWnd& window, const std::string& where, std::vector<std::string>& out) {
  for (CWnd* child : window.GetChildren()) {
    // A hidden child is skipped together with everything below it, since the recursion is not
    // entered.
    if (!child->IsWindowVisible()) continue;
    if (std::string why = captionMisfit(*child); !why.empty()) out.push_back(where + ": " + why);
    captionMisfits(*child, where, out);
  }
}

// Measures a modal dialog while it runs, then cancels it.
ScriptedUser::Step measureAndCancel(const std::string& where, std::vector<std::string>& misfits) {
  // The step runs after this function has returned, so it keeps its own copy of the name. The list
  // is held by reference and has to outlive the dialog.
  return [where, &misfits](CDialog& dialog) {
    captionMisfits(dialog, where, misfits);
    // Without this the modal loop would not end and the caller's DoModal would not return.
    dialog.EndDialog(IDCANCEL);
  };
}

// Each window as it shows its texts in the language set: one row per window Hub Desk shows (and per
// state that changes its texts), the message boxes below.
struct Shown {
  const char* name;
  // Builds the window, measures it and takes it down again. It is called once per language, so
  // nothing built for one language is measured in another.
  std::function<void(const std::string& where, std::vector<std::string>& misfits)> measure;
};

TEST_F(DialogScreenshots, EveryCaptionFitsItsControlInEveryLanguage) {
  // The owner and the workers are captured by reference in the rows below and serve all languages,
  // so the owner is destroyed only after the last one.
  CWnd owner;
  ASSERT_TRUE(owner.Create("main", RECT{0, 0, 600, 400}, nullptr, 0));
  RecordingWorkers workers;
  // An assertion that fails inside a row returns from that row's lambda only; the other windows
  // are still measured.
  const std::vector<Shown> windows = {
      {"main window",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         g_bStartMinimized = false;
         g_bAppListenerEnabled = false;
         TestMainDialog main(workers);
         ASSERT_TRUE(main.Create(main.GetWindowText(), main.GetWindowRect(), nullptr, 0));
         main.OnInitDialog();
         captionMisfits(main, where, misfits);
         main.RemoveTrayIcon();
         main.DestroyWindow();
       }},
      {"configuration",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CHubDeskDlg config;
         ASSERT_TRUE(config.CreateModeless());
         CGeneralConfiguration page(&config);
         ASSERT_TRUE(page.CreateModeless(&config.GetTab()));
         config.ApplyLanguageTexts();
         // The page's texts are applied apart from those of the window that holds it, before
         // either is measured.
         page.ApplyLanguageTexts();
         page.PlaceInTab(config.GetTab());
         captionMisfits(config, where, misfits);
         captionMisfits(page, where + " page", misfits);
         // The restart wait, waiting and then done.
         CRestartDlg& wait = config.GetRestartDlg();
         wait.ApplyLanguageTexts();
         wait.ShowWindow(TRUE);
         captionMisfits(wait, where + " restart wait", misfits);
         // SendMessage returns after the handler has run, so the window already shows its finished
         // text when it is measured again.
         wait.SendMessage(WM_USER_RESTART_FINISH, 0, 0);
         captionMisfits(wait, where + " restart done", misfits);
         CGetIPControlDataThread::GetInstance().StopThread();
         page.DestroyWindow();
         config.DestroyWindow();
       }},
      {"login",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CLoginDlg login;
         login.serverName = "Office";
         ASSERT_TRUE(login.Create(nullptr));
         captionMisfits(login, where, misfits);
         login.DestroyWindow();
       }},
      {"preferences",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         COpenUSBPreferenceDlg preferences;
         ASSERT_TRUE(preferences.Create(nullptr));
         captionMisfits(preferences, where, misfits);
         preferences.DestroyWindow();
       }},
      {"about",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CAboutMessageDlg about;
         ASSERT_TRUE(about.Create(nullptr));
         captionMisfits(about, where, misfits);
         about.DestroyWindow();
       }},
      {"exit notice",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         ScriptedUser user;
         // The step has to be queued before DoModal, which blocks until the step ends the dialog.
         user.then(measureAndCancel(where, misfits));
         CExitMessageDlg notice(&owner);
         notice.DoModal();
         CExitThread::GetInstance().Join();
       }},
      {"printer list",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CAutoConnectPrinterDlg list(&owner);
         ASSERT_TRUE(list.CreateModeless());
         list.ShowWindow(TRUE);
         captionMisfits(list, where, misfits);
         list.DestroyWindow();
       }},
      {"add printer",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         ScriptedUser user;
         user.then(measureAndCancel(where, misfits));
         CPrinterListDlg add(&owner);
         add.DoModal();
       }},
      {"request",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CSendRequestDlg request(&owner, workers);
         ASSERT_TRUE(request.CreateModeless());
         // The same window is measured in three states. The result message changes its text: 1
         // stands for handed over and 0 for refused.
         request.ShowRequest("192.168.1.20", "2", "OTHER-PC", "Office - 192.168.1.20", "PRINTER-Acme-Jet");
         request.ShowWindow(TRUE);
         captionMisfits(request, where + " asked", misfits);
         request.SendMessage(WM_USER_REQUEST_RESULT, 1, 0);
         captionMisfits(request, where + " handed over", misfits);
         request.SendMessage(WM_USER_REQUEST_RESULT, 0, 0);
         captionMisfits(request, where + " refused", misfits);
         request.DestroyWindow();
       }},
      {"incoming request",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CRecieveRequestDlg incoming(&owner, workers);
         ASSERT_TRUE(incoming.CreateModeless());
         incoming.ShowRequest("192.168.1.20", "2", "192.168.1.77", "HOST-9 (192.168.1.77)",
                              "Office - 192.168.1.20", "PRINTER-Acme-Jet");
         incoming.ShowWindow(TRUE);
         captionMisfits(incoming, where, misfits);
         incoming.DestroyWindow();
       }},
      {"TWAIN scan",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         ScriptedUser user;
         user.then(measureAndCancel(where, misfits));
         RunTwainScanDialog(&owner, "Maker", "Scanner 9");
       }},
      {"WIA scan",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CWIAPropertySheet sheet;
         CWIASettingDlg settings(&sheet);
         // The scan page starts no transfer here.
         CWIAScanDlg scan(&sheet, [](const std::string&, const std::string&, HWND) {});
         // The order of adding gives the page numbers used below: 0 for the settings and 1 for the
         // scan.
         sheet.AddPage(&settings);
         sheet.AddPage(&scan);
         sheet.SetWizardMode();
         sheet.SetActivePage(0);
         sheet.ResetScanDefaults();
         ScriptedUser user;
         user.then([&](CDialog& shown) {
           captionMisfits(shown, where + " settings", misfits);
           // Turning the page while the sheet runs lets one modal session measure both pages; only
           // then is the sheet cancelled.
           sheet.SetActivePage(1);
           captionMisfits(shown, where + " scan", misfits);
           shown.EndDialog(IDCANCEL);
         });
         sheet.DoModal();
       }},
      {"print notice",
       [&](const std::string& where, std::vector<std::string>& misfits) {
         CMsgBox box;
         ASSERT_TRUE(box.CreateModeless());
         box.ShowWindow(TRUE);
         // Put together inside the row, so that LanguageText answers in the language being
         // measured and not the one set when the table was built.
         const std::string second = LanguageText("txt_MsgBox_Info") + "\n" + LanguageText("txt_MsgBox_Server") +
                                    " Office - 192.168.1.20\n" + LanguageText("txt_MsgBox_Printer") +
                                    " EPSON - L100 Series\n" + LanguageText("txt_MsgBox_File") + " report.pdf\n";
         // One window takes each of the notices in turn, the two error notices being a heading, an
         // empty line and a note.
         for (const std::string& first :
              {LanguageText("txt_MsgBox_Type_ServerErr") + "\n\n" + LanguageText("txt_MsgBox_Type_ServerErrNote"),
               LanguageText("txt_MsgBox_Type_PrinterErr") + "\n\n" +
                   LanguageText("txt_MsgBox_Type_PrinterErrNote"),
               LanguageText("txt_MsgBox_Type_UseByOthers"), LanguageText("txt_MsgBox_Type_Printing")}) {
           box.SetTexts(first, second);
           captionMisfits(box, where, misfits);
         }
         box.DestroyWindow();
       }},
  };
  // Every text a message box of the program shows: in the language set, and the fixed ones.
  const char* const boxTexts[] = {"txt_Error_DisconnectFail",    "txt_Error_ScannerDriver",
                                  "txt_Error_PrinterDriver",     "txt_Error_ConnectFail",
                                  "txt_Error_LoadMasterBusFail", "txt_Login_Err_AlreadyLogin",
                                  "txt_Login_Err_Incorrect",     "txt_Login_Err_LoginAgain",
                                  "txt_RequestedDeviceError",    "txt_SetFileName"};
  const char* const fixedTexts[] = {"The mode is currently in Server mode, not Tethra mode.",
                                    "Administrator is empty !",
                                    "Password is empty !",
                                    "The login could not be started. Please try again.",
                                    "ServerName must be under 15 letters !",
                                    "Please input the file name !"};
  // Misfits are gathered over all languages and compared with an empty list at the end, so a
  // failing run names every one it found instead of stopping at the first.
  std::vector<std::string> misfits;
  for (const char* language : kLanguages) {
    // Has to come before the windows are built and the keys looked up, since both take their texts
    // from the current language.
    GetLanguageTexts().SetLanguage(language);
    const std::string in = std::string(" (") + language + ")";
    for (const Shown& window : windows) {
      SCOPED_TRACE(window.name + in);
      window.measure(window.name + in, misfits);
    }
    // Rebuilt for each language: the fixed texts stay as they are, while the keys give new texts.
    // The fixed ones are measured again too, which repeats the same wording under another language
    // setting.
    std::vector<std::string> texts(std::begin(fixedTexts), std::end(fixedTexts));
    for (const char* key : boxTexts) texts.push_back(LanguageText(key));
    for (const std::string& text : texts) {
      // Each message box gets a user of its own with one step, queued before the box opens and
      // blocks.
      ScriptedUser user;
      user.then(measureAndCancel("message box" + in, misfits));
      MessageBox(&owner, text, "Hub Desk");
    }
  }
  GetLanguageTexts().SetLanguage("EN");
  owner.DestroyWindow();
  EXPECT_EQ(misfits, std::vector<std::string>{});
}

// Every text of each language, in the face the renderer draws it in, has a glyph for each of its
// characters: a language whose texts would draw as boxes fails here.
TEST_F(DialogScreenshots, EveryLanguagesTextsHaveTheirGlyphsInTheFaceTheyAreDrawnIn) {
  std::vector<std::string> missing;
  for (const char* language : kLanguages) {
    GetLanguageTexts().SetLanguage(language);
    const std::string& file = GetLanguageTexts().GetIniPath();
    // Widens byte by byte, which gives the right characters for ASCII only.
    std::u16string path(file.begin(), file.end());  // the program folder's path is plain ASCII
    std::vector<char16_t> keys(1 << 16);
    // With no key named, the call returns the names of all keys in the section, each ended by a
    // zero, and one more zero after the last.
    GetPrivateProfileStringW(u"VALUE", nullptr, u"", keys.data(), static_cast<DWORD>(keys.size()), path.c_str());
    int texts = 0;
    // Steps over each name and its zero. The extra zero at the end reads as an empty name and
    // stops the loop; an empty section stops it at once and leaves the count at 0.
    for (const char16_t* key = keys.data(); *key != 0; key += std::char_traits<char16_t>::length(key) + 1) {
      const std::string name(key, key + std::char_traits<char16_t>::length(key));
      const std::string text = LanguageText(name.c_str());
      ++texts;
      for (char32_t ch : mfc_fltk::MissingGlyphs(text)) {
        char code[16];
        // At least four hexadecimal digits are written. The longest Unicode code point, U+10FFFF,
        // takes eight characters and the terminator, well within the 16.
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(ch));
        missing.push_back(std::string(language) + " " + name + " " + code);
      }
    }
    // Guards the final check: a file that could not be read would have no missing glyphs either
    // and would otherwise pass.
    EXPECT_GT(texts, 0) << language << ": no texts read from " << file;
  }
  GetLanguageTexts().SetLanguage("EN");
  EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
