#pragma once
// The user-interface thread of the scanning dialogs' tests: language texts, a queue, a scripted person,
// and a probe that runs checks in the order of the messages posted around them.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/settings_file.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/codecs.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/folder_browser.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/tray.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/clock.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

// Runs the actions one after another, each once everything posted before it (also by the action before
// it) has been handled, so a check sees the effect of the messages an earlier step posted.
class Probe : public CWnd {
 public:
  static constexpr UINT kRun = WM_USER + 0x6A0;
  Probe() {
    OnMessage(kRun, [this](WPARAM, LPARAM) {
      std::function<void()> action = std::move(actions_.front());
      actions_.pop_front();
      action();
      if (!actions_.empty()) PostMessage(kRun);
      return 0;
    });
    Create("probe", RECT{}, nullptr, 0);
  }
  void later(std::function<void()> action) {
    actions_.push_back(std::move(action));
    if (actions_.size() == 1) PostMessage(kRun);
  }
  bool idle() const { return actions_.empty(); }

 private:
  std::deque<std::function<void()>> actions_;
};

class ScanDialogTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    ASSERT_TRUE(InstallProgramResources());
    GetLanguageTexts().SetBaseName(kLanguageBaseName);
    GetLanguageTexts().SetLanguage("EN");
    thread_ = std::make_unique<CWinThread>();
    user_ = std::make_unique<ScriptedUser>();
    probe_ = std::make_unique<Probe>();
    pictures_ = sysroot_.path() / "Pictures";
    PicturesFolder();
    WriteProgramIcon();
  }
  void TearDown() override {
    // A subclass's SetUp may skip before this fixture's ran.
    if (probe_) {
      EXPECT_TRUE(probe_->idle());
    }
    probe_.reset();
    user_.reset();
    thread_.reset();
    HubDeskTest::TearDown();
  }

  static std::string Text(const char* key) { return GetLanguageTexts().GetString(key, "VALUE"); }

  // The program's icon file (res\ZEV_logo.ico), as the installation leaves it: one 16 x 16 PNG entry.
  static void WriteProgramIcon() {
    const auto png = imaging::EncodePng(imaging::Image::filled(16, 16, 30, 90, 200));
    ASSERT_TRUE(png.has_value());
    std::vector<uint8_t> file = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
    for (uint32_t v : {static_cast<uint32_t>(png->size()), 22u})
      for (int b = 0; b < 4; ++b) file.push_back(static_cast<uint8_t>(v >> (8 * b)));
    file.insert(file.end(), png->begin(), png->end());
    ASSERT_TRUE(imaging::WriteFileAtomically(tethra::sysroot::resourceFolder() / "ZEV_logo.ico", file));
  }
  // True when the window's small icon is the program's icon at 16 x 16.
  static bool HasProgramIcon(const CWnd& window) {
    const HICON icon = window.GetIcon(FALSE);
    return icon != nullptr && icon->source == mfc::ResourcePath("ZEV_logo.ico") && icon->image != nullptr &&
           icon->image->width == 16;
  }

  win32::ScopedManualClock clock_;
  std::unique_ptr<CWinThread> thread_;
  std::unique_ptr<ScriptedUser> user_;
  std::unique_ptr<Probe> probe_;
  std::filesystem::path pictures_;
};
