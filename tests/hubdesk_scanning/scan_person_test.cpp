// Hub Desk's network scan on a virtual display, as a person meets it: the scanner picked in the tree and
// its command clicked with the mouse through the X server's own input (clicks held about 100 ms, keys
// typed one by one). The scan wizard comes up where the X server shows it with its first page drawn; the
// person cancels it with Escape, clicks it through to the picture, and, when the transfer fails, sees the
// failure box and closes it with its OK. Each job ends with the scanner given back. Skipped when Xvfb
// cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/wia_scan.h"
#include "hubdesk/ui/wia_wizard.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/message_box.h"
#include "tests/hubdesk_scanning/scan_road_fixture.h"
#include "tests/mfc_fltk/display_suite.h"
#include "tests/mfc_fltk/x_person.h"
#include "tests/mfc_fltk/xvfb.h"

// Last: X11's headers define macros (Status, None, Bool) that the headers above use as names.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr UINT kWake = WM_USER + 0x6B0;

std::string Text(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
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

// How many of the screen's pixels inside r are dark (text on a light face).
int darkPixels(const RECT& r) {
  if (r.Width() <= 0 || r.Height() <= 0) return 0;
  XImage* image =
      XGetImage(fl_display, RootWindow(fl_display, fl_screen), r.left, r.top,
                static_cast<unsigned>(r.Width()), static_cast<unsigned>(r.Height()), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  int dark = 0;
  for (int y = 0; y < r.Height(); ++y) {
    for (int x = 0; x < r.Width(); ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      dark += ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 300 ? 1 : 0;
    }
  }
  XDestroyImage(image);
  return dark;
}

// The thread's dialog without owner whose caption is `caption` and that is up, or nullptr.
CDialog* unownedDialog(const std::string& caption) {
  for (CWnd* window : CWnd::GetUnownedWindows()) {
    auto* dialog = dynamic_cast<CDialog*>(window);
    if (dialog != nullptr && dialog->GetWindowText() == caption && dialog->IsWindowVisible()) return dialog;
  }
  return nullptr;
}

class ScanPersonTest : public OnDisplay<ScanRoadFixture> {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    std::string why;
    ASSERT_TRUE(person_.Available(why)) << why;
    ScanRoadFixture::SetUp();
    if (HasFatalFailure()) return;
    renderer_ = std::make_unique<mfc_fltk::Renderer>(*dialog_);
  }
  void TearDown() override {
    if (!skipReason().empty()) return;
    // The program ends with its window still mirrored; the mirror goes before the window's object.
    if (dialog_ && dialog_->GetSafeHwnd() != nullptr) exitHubDesk();
    renderer_.reset();
    ScanRoadFixture::TearDown();
  }

  // One thing the person does once `ready` holds and has held for a few turns of the display, so that
  // what it waits for has been drawn.
  struct Step {
    const char* what;
    std::function<bool()> ready;
    std::function<void()> act;
  };

  // Plays the steps in turn while the program runs, its modal loops included, then waits until `done`
  // holds, all within `limit`. A step that does not come within 30 s fails the test, and whatever dialog
  // without owner is up is ended so the program can go on. False when `done` never held.
  bool play(const std::vector<Step>& steps, const std::function<bool()>& done,
            std::chrono::seconds limit = 120s) {
    size_t next = 0;
    int seenFor = 0;
    bool gaveUp = false;
    Clock::time_point stepDeadline = Clock::now() + 60s;
    Clock::time_point end = Clock::now() + limit;
    const auto turn = [&] {
      if (gaveUp) {
        for (CWnd* window : CWnd::GetUnownedWindows()) {
          auto* dialog = dynamic_cast<CDialog*>(window);
          if (dialog == nullptr || dialog == dialog_.get()) continue;
          dialog->EndDialog(IDCANCEL);
          // A message no one handles: the modal loop looks at its end once it has dispatched one.
          dialog->PostMessage(kWake);
        }
        return;
      }
      if (next == steps.size()) return;
      if (!steps[next].ready()) {
        seenFor = 0;
        if (Clock::now() > stepDeadline) {
          ADD_FAILURE() << "the person never saw: " << steps[next].what;
          gaveUp = true;
          end = std::min(end, Clock::now() + 60s);
        }
        return;
      }
      if (++seenFor < 4) return;
      seenFor = 0;
      steps[next].act();
      ++next;
      stepDeadline = Clock::now() + 60s;
    };
    const CWinThread::IdleWait rendererWait = thread_->SetIdleWait(nullptr);
    thread_->SetIdleWait([&](ULONGLONG deadline) {
      rendererWait(deadline);
      turn();
    });
    bool finished = false;
    while (Clock::now() < end) {
      renderer_->WaitAndPump(0.02);
      turn();
      if ((next == steps.size() || gaveUp) && done()) {
        finished = true;
        break;
      }
    }
    thread_->SetIdleWait(rendererWait);
    return finished && !gaveUp;
  }

  // Whether the person sees the window on the screen.
  bool seen(const CWnd& window) { return onScreen(*renderer_, window).right > 0; }
  // Whether the person sees the control (a control of the window, a tree node with `item`).
  bool seen(const CWnd& control, HTREEITEM item) {
    RECT at{};
    return control.IsWindowVisible() && renderer_->ScreenRect(control, item, at);
  }

  // The person's click in the middle of a control or tree node.
  void click(const CWnd& control, HTREEITEM item = nullptr) {
    RECT at{};
    ASSERT_TRUE(renderer_->ScreenRect(control, item, at));
    EXPECT_TRUE(person_.Click((at.left + at.right) / 2, (at.top + at.bottom) / 2));
  }

  // Whether the X server shows a window of this title at its top level.
  bool xShowsWindowNamed(const std::string& title) {
    std::string found;
    return person_.Run({"search", "--onlyvisible", "--name", "^" + title + "$"}, &found) && !found.empty();
  }

  // The steps that start a scan job as a person does: the scanner's node, then the scanner command.
  std::vector<Step> startScan(HTREEITEM scanner) {
    CWnd& button = *dialog_->GetDlgItem(IDC_BTN_NETWORK_SCAN);
    return {
        Step{"the scanner in the tree", [this, scanner] { return seen(dialog_->m_tree, scanner); },
             [this, scanner] { click(dialog_->m_tree, scanner); }},
        Step{"the scanner command",
             [this, &button] { return button.IsWindowEnabled() && seen(button, nullptr); },
             [this, &button] { click(button); }},
    };
  }

  // The wizard's first page as the person sees it when it comes up: the wizard on the screen under its
  // title, the page's name field drawn with the default name in it.
  Step wizardSeen(const char* what, std::function<void()> act) {
    return Step{what,
                [this] {
                  CWIAPropertySheet& sheet = *GetWiaScanManager().GetSheet();
                  CWnd* name = GetWiaScanManager().GetSettingsPage()->GetDlgItem(IDC_WIA_NAME);
                  return sheet.GetSafeHwnd() != nullptr && sheet.GetActiveIndex() == 0 && name != nullptr &&
                         seen(sheet) && seen(*name, nullptr);
                },
                [this, act = std::move(act)] {
                  CWIAPropertySheet& sheet = *GetWiaScanManager().GetSheet();
                  EXPECT_EQ(sheet.GetWindowText(), Text("txt_WebScanner"));
                  EXPECT_TRUE(xShowsWindowNamed(Text("txt_WebScanner")));
                  CWnd& name = *GetWiaScanManager().GetSettingsPage()->GetDlgItem(IDC_WIA_NAME);
                  EXPECT_EQ(name.GetWindowText(), Text("txt_Picture") + ".jpg");
                  RECT at{};
                  EXPECT_TRUE(renderer_->ScreenRect(name, nullptr, at));
                  EXPECT_GT(darkPixels(at), 10) << "the name field shows no text";
                  act();
                }};
  }

  // Lists the box's scanner, lets its WIA device appear while the box holds it for the job, and gives
  // its number and node.
  void listScanner(tethra::serverbox::ServerBox& box, uint8_t& devNO, HTREEITEM& scanner) {
    const std::string mfp =
        listedScanner(box, [&](const std::function<bool()>& listed) { return play({}, listed, 2s); });
    ASSERT_FALSE(mfp.empty());
    devNO = static_cast<uint8_t>(std::stoi(mfp));
    scanner = node(box.address(), mfp);
    wia_.addDevice(kWiaDeviceId, [this, &box, devNO] { return heldForScan(box, devNO); });
  }

  XPerson person_;
  std::unique_ptr<mfc_fltk::Renderer> renderer_;
};

TEST_F(ScanPersonTest, TheWizardIsSeenCancelledWithEscapeAndClickedThroughToThePicture) {
  tethra::serverbox::ServerBox& box = addBox("Office", {"mfp-hp-psc2400"});
  uint8_t devNO = 0;
  HTREEITEM scanner = nullptr;
  listScanner(box, devNO, scanner);
  if (HasFatalFailure()) return;
  CWIAPropertySheet& sheet = *GetWiaScanManager().GetSheet();

  // First job: the person clicks into the name field and presses Escape; the wizard goes from the
  // screen and the scanner is given back.
  std::vector<Step> cancelled = startScan(scanner);
  cancelled.push_back(wizardSeen("the wizard's first page", [&] {
    click(*GetWiaScanManager().GetSettingsPage()->GetDlgItem(IDC_WIA_NAME));
    EXPECT_TRUE(person_.Key("Escape"));
  }));
  EXPECT_TRUE(play(cancelled, [&] { return sheet.GetSafeHwnd() == nullptr && givenBack(box, devNO); }))
      << "Escape did not end the wizard";
  EXPECT_FALSE(xShowsWindowNamed(Text("txt_WebScanner")));

  // Second job: Next, then Finish once the picture is there, both clicked.
  std::vector<Step> clicked = startScan(scanner);
  clicked.push_back(
      wizardSeen("the wizard's first page again", [&] { click(*sheet.GetButton(ID_WIZNEXT)); }));
  clicked.push_back(Step{"Finish on the scan page",
                         [&] {
                           CButton* finish = sheet.GetButton(ID_WIZFINISH);
                           return sheet.GetWizardButtons() == PSWIZB_FINISH && finish != nullptr &&
                                  finish->IsWindowEnabled() && seen(*finish, nullptr);
                         },
                         [&] {
                           EXPECT_EQ(GetWiaScanManager().GetScanPage()->GetDlgItemText(IDC_WIA_SAVE_PERCENT),
                                     "100");
                           click(*sheet.GetButton(ID_WIZFINISH));
                         }});
  EXPECT_TRUE(play(clicked, [&] { return sheet.GetSafeHwnd() == nullptr && givenBack(box, devNO); }))
      << "Finish did not end the job";
  EXPECT_TRUE(std::filesystem::exists(pictures_ / (Text("txt_Picture") + ".jpg")));
}

TEST_F(ScanPersonTest, AFailedTransferShowsTheFailureBoxWhichItsOkCloses) {
  tethra::serverbox::ServerBox& box = addBox("Office", {"mfp-hp-psc2400"});
  uint8_t devNO = 0;
  HTREEITEM scanner = nullptr;
  listScanner(box, devNO, scanner);
  if (HasFatalFailure()) return;
  wia::TransferScript jam;
  jam.failAfterReports = 2;
  wia_.setTransfer(jam);
  CWIAPropertySheet& sheet = *GetWiaScanManager().GetSheet();

  std::vector<Step> steps = startScan(scanner);
  steps.push_back(wizardSeen("the wizard's first page", [&] { click(*sheet.GetButton(ID_WIZNEXT)); }));
  steps.push_back(Step{"the failure box",
                       [&] {
                         CDialog* box = unownedDialog(Text("txt_Error"));
                         return box != nullptr && seen(*box) && seen(*box->GetDlgItem(IDOK), nullptr);
                       },
                       [&] {
                         CDialog& failure = *unownedDialog(Text("txt_Error"));
                         // The wizard went first; the box tells why.
                         EXPECT_EQ(sheet.GetSafeHwnd(), nullptr);
                         EXPECT_EQ(failure.GetDlgItem(kMessageBoxTextId)->GetWindowText(),
                                   Text("txt_RequestedDeviceError"));
                         EXPECT_TRUE(xShowsWindowNamed(Text("txt_Error")));
                         click(*failure.GetDlgItem(IDOK));
                       }});
  EXPECT_TRUE(play(steps, [&] {
    return unownedDialog(Text("txt_Error")) == nullptr && givenBack(box, devNO);
  })) << "the failure box did not close";
  EXPECT_FALSE(xShowsWindowNamed(Text("txt_Error")));
}

}  // namespace
