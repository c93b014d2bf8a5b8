// Dialogs on a virtual display as a person meets them. The login dialog answered through the X server's
// input (clicks held about 100 ms, keys typed one by one) against the simulated box's configuration
// service: empty fields named in notices, a wrong password refused, the right one accepted. The restart
// wait after an Apply clicked, and the exit notice, where the X server shows them, with their frames.
#include <gtest/gtest.h>

// After the test framework: X11's headers define macros that its templates use as names.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "platform/mfc/dialog_template.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/screen.h"
#include "tests/hubdesk_dialogs/config_fixture.h"
#include "tests/mfc_fltk/display_suite.h"
#include "tests/mfc_fltk/x_person.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

class DialogPersonTest : public OnDisplay<ConfigBoxTest> {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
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
    if (!skipReason().empty()) return;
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

  // Runs FLTK and the queue until `done` holds (bounded: a few seconds at most).
  bool pumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      renderer_->WaitAndPump(0.01);
    }
    return done();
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

  CWinThread thread_;
  RecordingWnd main_{{WM_USER_SERVER_CONFIG_DATA}};
  std::unique_ptr<mfc_fltk::Renderer> renderer_;
  XPerson person_;
};

TEST_F(DialogPersonTest, EmptyFieldsAreNamedAWrongPasswordIsRefusedAndTheRightOneLogsIn) {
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

// Where the X server shows the window mirroring `window`, in screen pixels, asked of the server itself;
// empty while it is not on the screen.
RECT onScreen(mfc_fltk::Renderer& renderer, const CWnd& window) {
  Fl_Widget* widget = renderer.WidgetFor(window);
  Fl_Window* shown = widget != nullptr ? widget->as_window() : nullptr;
  if (shown == nullptr || !shown->shown()) return {};
  XSync(fl_display, False);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(fl_display, fl_xid(shown), &attributes) == 0 || attributes.map_state != IsViewable)
    return {};
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(fl_display, fl_xid(shown), RootWindow(fl_display, fl_screen), 0, 0, &x, &y, &child);
  return RECT{x, y, x + attributes.width, y + attributes.height};
}

// The screen's pixel at x, y as red, green and blue.
struct Rgb {
  int r, g, b;
  int brightness() const { return r + g + b; }
};
Rgb screenPixel(int x, int y) {
  XImage* image = XGetImage(fl_display, RootWindow(fl_display, fl_screen), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return {-1, -1, -1};
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
          static_cast<int>(pixel & 0xFF)};
}

// A dialog's frame as the screen shows it: its outermost pixels are darker than the dialog's face just
// inside them, on all four sides.
void expectFramed(const RECT& at) {
  const int midX = (at.left + at.right) / 2, midY = (at.top + at.bottom) / 2;
  const Rgb face = screenPixel(at.left + 5, midY);
  const struct {
    int x, y;
    const char* side;
  } edges[] = {{at.left, midY, "left"},
               {at.right - 1, midY, "right"},
               {midX, at.top, "top"},
               {midX, at.bottom - 1, "bottom"}};
  for (const auto& edge : edges)
    EXPECT_LT(screenPixel(edge.x, edge.y).brightness() + 90, face.brightness()) << edge.side << " edge";
}

TEST_F(DialogPersonTest, TheRestartWaitStandsFramedInTheMiddleOfTheScreen) {
  startBox();
  CHubDeskDlg config(&main_);
  ASSERT_TRUE(config.CreateModeless());
  CGeneralConfiguration page(&config);
  ASSERT_TRUE(page.CreateModeless(&config.GetTab()));
  GeneralConfigBlock general{};
  std::memcpy(general.data() + 52, "Office", 6);
  TcpIpConfigBlock tcpip{};
  const uint8_t fields[] = {192, 168, 1, 20, 255, 255, 255, 0};
  std::memcpy(tcpip.data(), fields, sizeof(fields));
  config.InitConfiguration(box_->identify());
  CentreOnScreen(config);
  config.ShowWindow(TRUE);
  page.PlaceInTab(config.GetTab());
  page.ShowSettings("127.0.0.1", general, tcpip);

  // The person presses Apply; the settings go to the box and the restart wait comes up.
  CWnd& apply = *config.GetDlgItem(IDOK);
  ASSERT_TRUE(pumpUntil([&] { return onScreen(*renderer_, config).right > 0; }));
  click(apply);
  CRestartDlg& wait = config.GetRestartDlg();
  RECT at{};
  ASSERT_TRUE(pumpUntil([&] {
    at = onScreen(*renderer_, wait);
    return wait.IsWindowVisible() && at.right > 0;
  })) << "the restart wait is not on the screen";
  for (int i = 0; i < 5; ++i) renderer_->WaitAndPump(0.02);

  // Its size from its dialog units, in the middle of the 800 x 600 screen, framed.
  EXPECT_EQ(at.right - at.left, DialogUnitsToPixelsX(224));
  EXPECT_EQ(at.bottom - at.top, DialogUnitsToPixelsY(70));
  EXPECT_NEAR((at.left + at.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((at.top + at.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  expectFramed(at);
  // Its notice is drawn (dark text on the face) and its Close waits.
  RECT notice{};
  ASSERT_TRUE(renderer_->ScreenRect(*wait.GetDlgItem(IDC_RESTART_NOTICE), nullptr, notice));
  int dark = 0;
  for (int y = notice.top; y < notice.bottom; y += 2)
    for (int x = notice.left; x < notice.right; x += 2) dark += screenPixel(x, y).brightness() < 200 ? 1 : 0;
  EXPECT_GT(dark, 20);
  EXPECT_FALSE(wait.GetDlgItem(IDCANCEL)->IsWindowEnabled());
  page.DestroyWindow();
  config.DestroyWindow();
}

TEST_F(DialogPersonTest, AClickOnANumberOfTheAddressEditsThatNumberAndTabGoesOnToTheMask) {
  CHubDeskDlg config(&main_);
  ASSERT_TRUE(config.CreateModeless());
  CGeneralConfiguration page(&config);
  ASSERT_TRUE(page.CreateModeless(&config.GetTab()));
  GeneralConfigBlock general{};
  std::memcpy(general.data() + 52, "Office", 6);
  TcpIpConfigBlock tcpip{};
  const uint8_t fields[] = {127, 0, 9, 57, 255, 255, 255, 0};
  std::memcpy(tcpip.data(), fields, sizeof(fields));
  CentreOnScreen(config);
  config.ShowWindow(TRUE);
  page.PlaceInTab(config.GetTab());
  page.ShowSettings("127.0.0.1", general, tcpip);
  auto& address = static_cast<CIPAddressCtrl&>(*page.GetDlgItem(IDC_IP_ADDRESS));
  auto& mask = static_cast<CIPAddressCtrl&>(*page.GetDlgItem(IDC_SUBNET_MASK));
  ASSERT_TRUE(pumpUntil([&] { return onScreen(*renderer_, config).right > 0; }));
  RECT at{};
  ASSERT_TRUE(renderer_->ScreenRect(address, nullptr, at));
  // The numbers stand in four equal slots inside the field's 2-pixel edge and 2-pixel margin; a point
  // a little right of a slot's middle is past the end of a number of up to three digits.
  const auto numberX = [&](int number, int offset) {
    const int inner = at.right - at.left - 8;
    return at.left + 4 + inner * (2 * number + 1) / 8 + offset;
  };
  const int y = (at.top + at.bottom) / 2;
  const auto shows = [&](CIPAddressCtrl& field, const std::string& text) {
    return pumpUntil([&] { return field.GetWindowText() == text; });
  };

  // Each number clicked at its end: Backspace takes its last digit and a digit typed takes its place,
  // in that number and no other.
  const struct {
    int number;
    const char* typed;
    const char* shown;
  } edits[] = {{3, "8", "127.0.9.58"}, {0, "6", "126.0.9.58"}, {2, "4", "126.0.4.58"}, {1, "7", "126.7.4.58"}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.shown);
    ASSERT_TRUE(person_.Click(numberX(edit.number, 12), y));
    ASSERT_TRUE(pumpUntil([&] { return address.GetCurrentField() == edit.number && CWnd::GetFocus() == &address; }));
    ASSERT_TRUE(person_.Key("BackSpace"));
    ASSERT_TRUE(person_.Type(edit.typed));
    EXPECT_TRUE(shows(address, edit.shown)) << address.GetWindowText();
  }
  // At the start of the last number, Backspace goes back across the dot into the third.
  ASSERT_TRUE(person_.Click(numberX(3, -12), y));
  ASSERT_TRUE(pumpUntil([&] { return address.GetCurrentField() == 3 && address.GetFieldCaret() == 0; }));
  ASSERT_TRUE(person_.Key("BackSpace"));
  ASSERT_TRUE(person_.Type("9"));
  EXPECT_TRUE(shows(address, "126.7.9.58")) << address.GetWindowText();
  // The arrows cross the dots; a number above 255 is refused.
  ASSERT_TRUE(person_.Key("Left"));
  ASSERT_TRUE(person_.Key("Left"));
  ASSERT_TRUE(person_.Key("Left"));
  ASSERT_TRUE(person_.Type("3"));
  EXPECT_TRUE(shows(address, "126.37.9.58")) << address.GetWindowText();
  ASSERT_TRUE(person_.Type("9"));
  ASSERT_TRUE(person_.Key("Right"));
  ASSERT_TRUE(person_.Key("Right"));
  ASSERT_TRUE(person_.Type("1"));
  EXPECT_TRUE(shows(address, "126.37.19.58")) << address.GetWindowText();
  // Tab goes on to the mask with its first number selected, as the platform's field does.
  ASSERT_TRUE(person_.Key("Tab"));
  ASSERT_TRUE(pumpUntil([&] { return CWnd::GetFocus() == &mask; }));
  ASSERT_TRUE(person_.Type("254"));
  EXPECT_TRUE(shows(mask, "254.255.255.0")) << mask.GetWindowText();
  // Back with Shift+Tab, a whole address typed over the old one.
  ASSERT_TRUE(person_.Key("shift+Tab"));
  ASSERT_TRUE(pumpUntil([&] { return CWnd::GetFocus() == &address; }));
  ASSERT_TRUE(person_.Type("10.0.12.1"));
  EXPECT_TRUE(shows(address, "10.0.12.1")) << address.GetWindowText();
  EXPECT_EQ(mask.GetWindowText(), "254.255.255.0");
  page.DestroyWindow();
  config.DestroyWindow();
}

TEST_F(DialogPersonTest, TheExitNoticeStandsFramedInTheMiddleOfTheWindowItCloses) {
  const RECT window = onScreen(*renderer_, main_);
  ASSERT_GT(window.right, 0);
  CExitMessageDlg notice(&main_);
  RECT at{};
  CWinThread::IdleWait rendererWait = thread_.SetIdleWait(nullptr);
  int seen = 0;
  thread_.SetIdleWait([&](ULONGLONG deadline) {
    rendererWait(deadline);
    if (notice.GetSafeHwnd() == nullptr) return;
    at = onScreen(*renderer_, notice);
    // On the screen for a few turns: drawn. Then it is measured and closed.
    if (at.right > 0 && ++seen == 5) {
      expectFramed(at);
      // Its notice is a centred text, not a grey button with the text on it.
      auto* text = dynamic_cast<CStatic*>(notice.GetDlgItem(1048));
      EXPECT_NE(text, nullptr);
      if (text != nullptr) {
        EXPECT_EQ(text->GetStyle() & SS_TYPEMASK, SS_CENTER);
      }
      notice.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
  });
  notice.DoModal();
  thread_.SetIdleWait(rendererWait);
  CExitThread::GetInstance().Join();
  ASSERT_GE(seen, 5) << "the exit notice was not on the screen";
  EXPECT_NEAR((at.left + at.right) / 2, (window.left + window.right) / 2, 1);
  EXPECT_NEAR((at.top + at.bottom) / 2, (window.top + window.bottom) / 2, 1);
}

}  // namespace
