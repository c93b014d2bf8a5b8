/*
 * Checks that what a window draws while handling WM_PAINT ends up as pixels on a virtual display.
 * The fixture creates a window, attaches a renderer and pumps it, so that painting has happened
 * before a test body runs. A test then saves the window as a PNG, reads it back and counts the
 * pixels in a rectangle that pass a colour predicate. After changing a window, a test has to pump
 * again before the next screenshot.
 */
#include <memory>
#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/screen.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

constexpr COLORREF kBand = RGB(0x20, 0x40, 0xC0);

// A window that paints as the notice and about boxes do: a coloured band with white text, a picture
// stretched into a frame, and a text block below.
class PaintedSample : public CWnd {
 public:
  PaintedSample() {
    picture_ = std::make_shared<imaging::Image>(imaging::Image::filled(8, 4, 255, 0, 0));
    for (int y = 0; y < 4; ++y)
      for (int x = 4; x < 8; ++x) {
        // Clearing red and setting green to 160 turns columns 4 to 7 into (0, 160, 0), which
        // passes isGreen's limit of 120; columns 0 to 3 stay red.
        picture_->pixel(x, y)[0] = 0;
        picture_->pixel(x, y)[1] = 160;
      }
    font_.CreateFont(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Verdana");
    OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
      CPaintDC dc(this);
      dc.FillSolidRect(RECT{0, 0, 400, 60}, kBand);
      CFont* previous = dc.SelectObject(&font_);
      dc.SetBkMode(TRANSPARENT);
      dc.SetTextColor(RGB(255, 255, 255));
      RECT title{0, 0, 400, 60};
      dc.DrawText(title_, &title, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      // Puts the former font back, so the notice below is not drawn in the bold title font and
      // font_ is no longer selected when the paint ends.
      dc.SelectObject(previous);
      dc.SetTextColor(RGB(0, 0, 0));
      RECT notice{10, 200, 390, 280};
      dc.DrawText("Lumora Hub Desk\nAll rights reserved.", &notice, DT_WORDBREAK);
      dc.SetStretchBltMode(HALFTONE);
      dc.DrawPicture(RECT{100, 80, 300, 180}, picture_, RECT{0, 0, 8, 4}, "sample");
      return 0;
    });
  }
  void SetTitle(const std::string& title) {
    title_ = title;
    Invalidate();
  }

 private:
  std::shared_ptr<imaging::Image> picture_;
  CFont font_;
  std::string title_ = "Hub Desk";
};

class PaintReplayTest : public DisplaySuite {
 protected:
  // Hides the base's static function of the same name, so the base version must be called
  // explicitly or the display would never be closed.
  static void TearDownTestSuite() {
    DisplaySuite::TearDownTestSuite();
    mfc::ResetScreen();
  }

  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(window.Create("Painted", RECT{20, 20, 420, 320}, nullptr, 0));
    renderer = std::make_unique<mfc_fltk::Renderer>(window);
    settle();
  }
  // Runs after a skipped SetUp too, when renderer is still null and reset does nothing. The
  // renderer goes first because it was built on the window.
  void TearDown() override {
    renderer.reset();
    window.DestroyWindow();
  }
  void settle() {
    for (int i = 0; i < 10; ++i) renderer->WaitAndPump(0.02);
  }
  // A PNG that cannot be opened gives a 0 by 0 picture whose counts are all 0, which would satisfy
  // the tests' zero checks; the EXPECTs here record that failure.
  Picture screenshot(const char* name) {
    std::string path = std::string(TETHRA_MFC_FLTK_OUTPUT) + "/" + name;
    Picture picture;
    EXPECT_TRUE(mfc_fltk::SaveWindowPng(*renderer, window, path.c_str()));
    EXPECT_TRUE(readPng(path, picture));
    return picture;
  }

  // Members are destroyed in reverse order: renderer, window, then thread.
  CWinThread thread;
  PaintedSample window;
  std::unique_ptr<mfc_fltk::Renderer> renderer;
};

bool isBand(const png_byte* p) {
  return p[0] == 0x20 && p[1] == 0x40 && p[2] == 0xC0;
}
bool isLight(const png_byte* p) {
  return p[0] > 200 && p[1] > 200 && p[2] > 200;
}
bool isDark(const png_byte* p) {
  return p[0] < 96 && p[1] < 96 && p[2] < 96;
}
bool isRed(const png_byte* p) {
  return p[0] > 200 && p[1] < 40 && p[2] < 40;
}
bool isGreen(const png_byte* p) {
  return p[0] < 40 && p[1] > 120 && p[2] < 40;
}

TEST_F(PaintReplayTest, PaintedWindowShowsBandTextAndPicture) {
  Picture picture = screenshot("painted_window.png");
  ASSERT_EQ(picture.width, 400);
  // The band, with white glyphs in its middle and none at its ends.
  EXPECT_GT(picture.count(RECT{0, 0, 400, 60}, isBand), 400 * 60 / 2);
  EXPECT_GT(picture.count(RECT{100, 10, 300, 50}, isLight), 50);
  EXPECT_EQ(picture.count(RECT{0, 0, 40, 60}, isLight), 0);
  // The picture's two halves, stretched into their frame.
  EXPECT_EQ(picture.count(RECT{110, 90, 190, 170}, isRed), 80 * 80);
  // The 8 by 4 source is enlarged 25 times, so the colours meet at x = 200. Both sampled squares
  // keep 10 pixels away from that seam and the frame's edges, where halftone stretching may blend
  // colours.
  EXPECT_EQ(picture.count(RECT{210, 90, 290, 170}, isGreen), 80 * 80);
  // Dark text lines below, the rest of the window white.
  EXPECT_GT(picture.count(RECT{10, 200, 390, 240}, isDark), 50);
  EXPECT_EQ(picture.count(RECT{10, 290, 390, 300}, isDark), 0);
}

TEST_F(PaintReplayTest, RepaintReachesTheScreen) {
  Picture before = screenshot("before_repaint.png");
  window.SetTitle("");
  settle();
  Picture after = screenshot("after_repaint.png");
  EXPECT_GT(before.count(RECT{100, 10, 300, 50}, isLight), 50);
  EXPECT_EQ(after.count(RECT{100, 10, 300, 50}, isLight), 0);
}

// A page inside the window paints on its own area, in its own coordinates.
class PaintedPage : public CDialog {
 public:
  PaintedPage() {
    OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
      CPaintDC dc(this);
      dc.FillSolidRect(RECT{10, 10, 50, 50}, RGB(0, 160, 0));
      return 0;
    });
  }
};

TEST_F(PaintReplayTest, PagesShowTheirOwnPaint) {
  PaintedPage page;
  ASSERT_TRUE(page.Create("", RECT{320, 220, 390, 290}, &window, 0));
  settle();
  Picture picture = screenshot("painted_page.png");
  // The page's corner (320, 220) plus its fill from 10 to 50 gives 330 to 370 across and 230 to
  // 270 down.
  EXPECT_EQ(picture.count(RECT{330, 230, 370, 270}, isGreen), 40 * 40);
  EXPECT_EQ(picture.count(RECT{322, 222, 328, 288}, isGreen), 0);
  page.DestroyWindow();
}

TEST_F(PaintReplayTest, ScreenMetricsAreTheDisplays) {
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 600);
}

}  // namespace
