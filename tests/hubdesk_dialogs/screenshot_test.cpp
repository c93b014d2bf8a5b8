// Each dialog rendered on a virtual display and kept as a PNG in the build folder; a picture that is
// one flat colour means nothing was drawn.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "hubdesk/ui/msg_box.h"
#include "hubdesk/ui/preference_dlg.h"
#include "platform/mfc/fltk/renderer.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

// The number of distinct colours in a PNG, or 0 when it cannot be read.
size_t coloursIn(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return 0;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return 0;
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return colours.size();
}

class DialogScreenshots : public HubDeskTest {
 protected:
  static void SetUpTestSuite() {
    display_ = new VirtualDisplay;
    if (!display_->Start(skipReason_)) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    if (!mfc_fltk::DisplayAvailable()) skipReason_ = "cannot open display " + display_->name();
  }
  static void TearDownTestSuite() {
    if (skipReason_.empty()) mfc_fltk::CloseDisplay();
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    HubDeskTest::SetUp();
    ASSERT_TRUE(InstallProgramResources());
    GetSettings().Init(kSettingsName);
    GetLanguageTexts().SetBaseName(kLanguageBaseName);
    GetLanguageTexts().SetLanguage("EN");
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

  CWinThread thread_;
  static VirtualDisplay* display_;
  static std::string skipReason_;
};

VirtualDisplay* DialogScreenshots::display_ = nullptr;
std::string DialogScreenshots::skipReason_;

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

}  // namespace
