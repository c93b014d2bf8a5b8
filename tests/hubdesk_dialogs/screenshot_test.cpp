// Each dialog rendered on a virtual display and kept as a PNG in the build folder; a picture that is
// one flat colour means nothing was drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "hubdesk/ui/msg_box.h"
#include "hubdesk/ui/preference_dlg.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/win32/system_info.h"
#include "tests/hubdesk_dialogs/config_fixture.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

// The number of distinct colours in a PNG, or 0 when it cannot be read.
size_t coloursIn(const std::string& path) {
  Picture picture;
  if (!readPng(path, picture)) return 0;
  std::set<uint32_t> colours;
  picture.count(RECT{0, 0, picture.width, picture.height}, [&colours](const png_byte* p) {
    colours.insert(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
    return true;
  });
  return colours.size();
}

class DialogScreenshots : public DisplaySuite {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    win32::setModuleName(u"HubDesk.exe");
    InstallEnglishProgram();
  }

  // Shows the dialog, renders it and keeps the picture as <name>.png.
  void shoot(CDialog& dialog, const std::string& name) {
    dialog.ShowWindow(TRUE);
    {
      mfc_fltk::Renderer renderer(dialog);
      for (int i = 0; i < 15; ++i) renderer.WaitAndPump(0.02);
      const std::string path = std::string(TETHRA_DIALOGS_OUTPUT) + "/" + name + ".png";
      ASSERT_TRUE(mfc_fltk::SaveWindowPng(renderer, dialog, path.c_str())) << name;
      EXPECT_GT(coloursIn(path), 8u) << name << " looks blank";
    }
    dialog.DestroyWindow();
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  CWinThread thread_;
};

TEST_F(DialogScreenshots, EachDialog) {
  {
    CHubDeskDlg config;
    ASSERT_TRUE(config.CreateModeless());
    CGeneralConfiguration page(&config);
    ASSERT_TRUE(page.CreateModeless(&config.GetTab()));
    config.ApplyLanguageTexts();
    GeneralConfigBlock general{};
    std::memcpy(general.data() + 52, "Office", 6);
    TcpIpConfigBlock tcpip{};
    const uint8_t fields[] = {192, 168, 1, 20, 255, 255, 255, 0};
    std::memcpy(tcpip.data(), fields, sizeof(fields));
    page.PlaceInTab(config.GetTab());
    page.ShowSettings("192.168.1.20", general, tcpip);
    shoot(config, "configuration");
    CGetIPControlDataThread::GetInstance().StopThread();
  }
  {
    CHubDeskDlg config;
    ASSERT_TRUE(config.CreateModeless());
    CRestartDlg& wait = config.GetRestartDlg();
    wait.ApplyLanguageTexts();
    shoot(wait, "restart_wait");
  }
  {
    CLoginDlg login;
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
}

// Why a control's caption does not fit it in the renderer's font, or nothing when it fits: a text wraps
// within its static, a push button's caption within two lines of the button, a check box's or radio
// button's beside its mark, a group box's along its top edge.
std::string captionMisfit(CWnd& control) {
  const std::string text = control.GetWindowText();
  const RECT r = control.GetWindowRect();
  const int w = r.Width(), h = r.Height();
  if (text.empty()) return {};
  mfc::TextExtent needed;
  int room = w, height = h;
  if (auto* label = dynamic_cast<CStatic*>(&control)) {
    const DWORD kind = label->GetStyle() & SS_TYPEMASK;
    if (kind == SS_BITMAP || kind == SS_ICON) return {};
    needed = mfc::MeasureText(text, w);
  } else if (auto* button = dynamic_cast<CButton*>(&control)) {
    const DWORD kind = button->GetButtonStyle();
    if (kind == BS_GROUPBOX) {
      room = w - 16;
      needed = mfc::MeasureText(text);
      height = 1000;
    } else if (button->IsCheckBox() || button->IsRadio()) {
      room = w - 18;
      needed = mfc::MeasureText(text);
      height = h + 2;
    } else {
      room = w - 4;
      if (button->GetBitmap() != nullptr) height -= button->GetBitmap()->image->height;
      needed = mfc::MeasureText(text, room);
      // Two lines at most.
      height = std::min(height, 2 * mfc::MeasureText("Ag").height);
    }
  } else {
    return {};
  }
  if (needed.width <= room && needed.height <= height) return {};
  return std::to_string(control.GetDlgCtrlID()) + " \"" + text + "\" needs " + std::to_string(needed.width) +
         "x" + std::to_string(needed.height) + ", has " + std::to_string(room) + "x" + std::to_string(height);
}

// Every control below the window, pages' controls too.
void captionMisfits(CWnd& window, const std::string& where, std::vector<std::string>& out) {
  for (CWnd* child : window.GetChildren()) {
    if (std::string why = captionMisfit(*child); !why.empty()) out.push_back(where + ": " + why);
    captionMisfits(*child, where, out);
  }
}

TEST_F(DialogScreenshots, EveryCaptionFitsItsControlInEnglishGermanAndRussian) {
  std::vector<std::string> misfits;
  for (const char* language : {"EN", "DE", "RU"}) {
    GetLanguageTexts().SetLanguage(language);
    const std::string in = std::string(" (") + language + ")";
    {
      CHubDeskDlg config;
      ASSERT_TRUE(config.CreateModeless());
      CGeneralConfiguration page(&config);
      ASSERT_TRUE(page.CreateModeless(&config.GetTab()));
      config.ApplyLanguageTexts();
      page.PlaceInTab(config.GetTab());
      captionMisfits(config, "configuration" + in, misfits);
      captionMisfits(page, "configuration page" + in, misfits);
      captionMisfits(config.GetRestartDlg(), "restart wait" + in, misfits);
      CGetIPControlDataThread::GetInstance().StopThread();
      page.DestroyWindow();
      config.DestroyWindow();
    }
    {
      CLoginDlg login;
      login.serverName = "Office";
      ASSERT_TRUE(login.Create(nullptr));
      captionMisfits(login, "login" + in, misfits);
      login.DestroyWindow();
    }
    {
      COpenUSBPreferenceDlg preferences;
      ASSERT_TRUE(preferences.Create(nullptr));
      captionMisfits(preferences, "preferences" + in, misfits);
      preferences.DestroyWindow();
    }
    {
      CAboutMessageDlg about;
      ASSERT_TRUE(about.Create(nullptr));
      captionMisfits(about, "about" + in, misfits);
      about.DestroyWindow();
    }
  }
  // The message boxes size themselves to their texts: the longest of them, in German, fits its box.
  {
    ScriptedUser user;
    user.then([&](CDialog& box) {
      captionMisfits(box, "message box", misfits);
      ScriptedUser::press(IDOK)(box);
    });
    GetLanguageTexts().SetLanguage("DE");
    MessageBox(nullptr, LanguageText("txt_Error_DisconnectFail") + " " + LanguageText("txt_Login_Wait"),
               "Hub Desk");
  }
  GetLanguageTexts().SetLanguage("EN");
  EXPECT_EQ(misfits, std::vector<std::string>{});
}

}  // namespace
