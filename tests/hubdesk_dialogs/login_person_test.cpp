// The login dialog on a virtual display, answered by a person through the X server's input (clicks held
// about 100 ms, keys typed one by one) against the simulated box's configuration service: empty fields
// named in notices, a wrong password refused, the right one accepted.
#include <gtest/gtest.h>

// After the test framework: X11's headers define macros that its templates use as names.
#include <FL/Fl.H>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/login_dlg.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/message_box.h"
#include "tests/hubdesk_dialogs/config_fixture.h"
#include "tests/mfc_fltk/x_person.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

class LoginPersonTest : public ConfigBoxTest {
 protected:
  static void SetUpTestSuite() {
    display_ = new VirtualDisplay;
    skip_.clear();
    if (!display_->Start(skip_)) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    if (!mfc_fltk::DisplayAvailable()) skip_ = "cannot open display " + display_->name();
  }
  static void TearDownTestSuite() {
    if (skip_.empty()) mfc_fltk::CloseDisplay();
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ConfigBoxTest::SetUp();
    InstallEnglishProgram();
    std::string why;
    ASSERT_TRUE(person_.Available(why)) << why;
    ASSERT_TRUE(main_.Create("main", RECT{100, 100, 700, 500}, nullptr, 0));
    g_hMainWnd = main_.GetSafeHwnd();
    renderer_ = std::make_unique<mfc_fltk::Renderer>(main_);
    for (int i = 0; i < 5; ++i) renderer_->WaitAndPump(0.02);
  }
  void TearDown() override {
    if (!skip_.empty()) return;
    CGetConfigThread::GetInstance().Join();
    renderer_.reset();
    main_.DestroyWindow();
    g_hMainWnd = nullptr;
    ConfigBoxTest::TearDown();
  }

  // One thing the person does once `ready` holds for the dialog (and its notice, when one is up).
  struct Step {
    std::function<bool(CDialog& login, CDialog* notice)> ready;
    std::function<void(CDialog& login, CDialog* notice)> act;
  };

  // Runs the login dialog for the box while the person plays the steps in turn; how many were played,
  // and the result the login posted to the main window, if any.
  std::optional<int> login(const std::vector<Step>& steps, size_t& played) {
    CLoginDlg dialog(&main_);
    dialog.serverName = "Office";
    dialog.serverIp = "127.0.0.1";
    dialog.identify = box_->identify();
    CWinThread::IdleWait rendererWait = thread_.SetIdleWait(nullptr);
    int turns = 0;
    int readyAt = 0;
    int seenAt = 0;
    played = 0;
    thread_.SetIdleWait([&](ULONGLONG deadline) {
      rendererWait(deadline);
      ++turns;
      if (dialog.GetSafeHwnd() == nullptr) return;
      auto* notice = dialog.GetOwnedWindows().empty()
                         ? nullptr
                         : dynamic_cast<CDialog*>(dialog.GetOwnedWindows().front());
      if (played == steps.size() || turns - readyAt > 300) {
        // Done, or given up: whatever is open is closed so the test ends.
        if (played < steps.size()) {
          if (notice != nullptr) notice->PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
          dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
        return;
      }
      if (!steps[played].ready(dialog, notice)) {
        seenAt = 0;
        return;
      }
      // What the step waits for has been on the screen for a few turns: the display has drawn it.
      if (seenAt == 0) seenAt = turns;
      if (turns - seenAt < 4) return;
      seenAt = 0;
      steps[played].act(dialog, notice);
      ++played;
      readyAt = turns;
    });
    const intptr_t result = dialog.DoModal();
    thread_.SetIdleWait(rendererWait);
    if (result != IDOK) return std::nullopt;
    for (int i = 0; i < 500 && main_.received.empty(); ++i) renderer_->WaitAndPump(0.01);
    if (main_.received.empty()) return std::nullopt;
    const int code = static_cast<int>(main_.received.back().wParam);
    main_.freeRecords();
    return code;
  }

  // The person's click in the middle of a control (or at its right end, where typing goes on).
  void click(CWnd& control, bool atEnd = false) {
    RECT at{};
    ASSERT_TRUE(renderer_->ScreenRect(control, nullptr, at));
    EXPECT_TRUE(person_.Click(atEnd ? at.right - 3 : (at.left + at.right) / 2, (at.top + at.bottom) / 2));
  }

  static Step whenNotice(const std::string& text, std::function<void(CDialog&, CDialog*)> act) {
    return Step{[text](CDialog&, CDialog* notice) {
                  return notice != nullptr && notice->GetDlgItem(kMessageBoxTextId)->GetWindowText() == text;
                },
                std::move(act)};
  }
  static Step whenNoNotice(std::function<void(CDialog&, CDialog*)> act) {
    return Step{[](CDialog&, CDialog* notice) { return notice == nullptr; }, std::move(act)};
  }
  static Step whenText(UINT id, const std::string& text, std::function<void(CDialog&, CDialog*)> act) {
    return Step{
        [id, text](CDialog& login, CDialog*) { return login.GetDlgItem(id)->GetWindowText() == text; },
        std::move(act)};
  }

  static inline VirtualDisplay* display_ = nullptr;
  static inline std::string skip_;
  CWinThread thread_;
  RecordingWnd main_{{WM_USER_SERVER_CONFIG_DATA}};
  std::unique_ptr<mfc_fltk::Renderer> renderer_;
  XPerson person_;
};

TEST_F(LoginPersonTest, EmptyFieldsAreNamedAWrongPasswordIsRefusedAndTheRightOneLogsIn) {
  startBox();
  const auto type = [this](const std::string& text) { EXPECT_TRUE(person_.Type(text)); };
  const auto press = [this](const std::string& key) { EXPECT_TRUE(person_.Key(key)); };
  size_t played = 0;

  // Empty fields: OK names the empty one; after each notice the dialog's fields still take typing.
  const std::vector<Step> wrong = {
      whenNoNotice([&](CDialog& login, CDialog*) { click(*login.GetDlgItem(IDOK)); }),
      whenNotice("Administrator is empty !",
                 [&](CDialog&, CDialog* notice) { click(*notice->GetDlgItem(IDOK)); }),
      whenNoNotice([&](CDialog& login, CDialog*) {
        click(*login.GetDlgItem(IDC_LOGIN_USER));
        type("admin");
      }),
      whenText(IDC_LOGIN_USER, "admin", [&](CDialog& login, CDialog*) { click(*login.GetDlgItem(IDOK)); }),
      whenNotice("Password is empty !", [&](CDialog&, CDialog*) { press("Return"); }),
      whenNoNotice([&](CDialog& login, CDialog*) {
        click(*login.GetDlgItem(IDC_LOGIN_PASSWORD));
        type("wrong");
      }),
      whenText(IDC_LOGIN_PASSWORD, "wrong", [&](CDialog&, CDialog*) { press("Return"); }),
  };
  const std::optional<int> refused = login(wrong, played);
  EXPECT_EQ(played, wrong.size());
  ASSERT_TRUE(refused.has_value()) << "the login did not answer";
  EXPECT_NE(*refused, 0);

  const std::vector<Step> right = {
      whenNoNotice([&](CDialog& login, CDialog*) {
        click(*login.GetDlgItem(IDC_LOGIN_USER));
        type("admin");
      }),
      whenText(IDC_LOGIN_USER, "admin",
               [&](CDialog& login, CDialog*) {
                 click(*login.GetDlgItem(IDC_LOGIN_PASSWORD));
                 type("admin");
               }),
      whenText(IDC_LOGIN_PASSWORD, "admin",
               [&](CDialog& login, CDialog*) { click(*login.GetDlgItem(IDOK)); }),
  };
  EXPECT_EQ(login(right, played), 0);
  EXPECT_EQ(played, right.size());
}

}  // namespace
