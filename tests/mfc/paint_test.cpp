/*
 * Checks painting through the list of drawing operations a window records, and the fonts, brushes,
 * pictures, icons and coordinates that go with it. A test sets onPaint, invalidates the window and
 * pumps the thread; the WM_PAINT handler then opens a CPaintDC, onPaint draws into it, and the
 * test reads the operations back through ops(). PaintTest does the first paint in SetUp, so its
 * counts start from one. PictureTest adds a sysroot of its own with picture files in the res
 * folder. The device context and screen tests need no window.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/imaging/bmp.h"
#include "platform/imaging/codecs.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/image.h"
#include "platform/mfc/image_list.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/win32_error.h"

namespace {

using Kind = mfc::PaintOp::Kind;

// A window whose paint handler is the test's; it counts its paints.
class PaintedWindow : public CWnd {
 public:
  PaintedWindow() {
    // The count rises even when onPaint is empty, so paints can be counted without drawing; a
    // CPaintDC is opened just when there is something to call.
    OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
      ++paints;
      if (onPaint) {
        CPaintDC dc(this);
        onPaint(dc);
      }
      return 0;
    });
  }
  void handle(UINT message, MessageHandler handler) { OnMessage(message, std::move(handler)); }
  std::function<void(CDC&)> onPaint;
  int paints = 0;
};

class PaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window.Create("Painted", RECT{100, 50, 500, 350}, nullptr, 0));
    // The first paint of a new window.
    thread.PumpPending();
  }
  void TearDown() override { window.DestroyWindow(); }

  // The reference leads into the window's record, which the next paint replaces, so it must be
  // read before pumping again.
  const std::vector<mfc::PaintOp>& ops() const { return window.GetPaintRecord().ops; }

  CWinThread thread;
  PaintedWindow window;
};

TEST_F(PaintTest, PaintIsSentWhenTheQueueIsEmptyAndOncePerInvalidation) {
  EXPECT_EQ(window.paints, 1);
  EXPECT_EQ(thread.PumpPending(), 0);  // nothing marked: nothing painted, and painting is no dispatch
  EXPECT_EQ(window.paints, 1);

  // Two invalidations before a pump merge into one paint, and the returned 1 counts the posted
  // message alone.
  window.Invalidate();
  window.Invalidate();
  window.PostMessage(WM_USER + 1);
  // Posted messages go first; the paint follows once the queue is empty.
  EXPECT_EQ(thread.PumpPending(), 1);
  EXPECT_EQ(window.paints, 2);

  window.Invalidate();
  window.UpdateWindow();
  EXPECT_EQ(window.paints, 3);
  window.UpdateWindow();  // valid: no paint
  thread.PumpPending();
  EXPECT_EQ(window.paints, 3);

  // The size grows from 400 x 300 to 500 x 400, which marks the window; the second move keeps that
  // size. One paint follows, from 3 to 4.
  window.MoveWindow(RECT{100, 50, 600, 450});
  window.MoveWindow(RECT{120, 70, 620, 470});  // moved, same size
  thread.PumpPending();
  EXPECT_EQ(window.paints, 4);

  // Destroying the window drops the pending paint. TearDown calls DestroyWindow a second time
  // after this.
  window.Invalidate();
  window.DestroyWindow();
  thread.PumpPending();
  EXPECT_EQ(window.paints, 4);
}

TEST_F(PaintTest, WindowWithoutPaintHandlerIsValidatedAndNeverLoops) {
  CWnd plain;
  ASSERT_TRUE(plain.Create("plain", RECT{0, 0, 10, 10}, nullptr, 0));
  thread.PumpPending();
  // Nobody handles this window's WM_PAINT. If it stayed marked, the queue would never count as
  // empty and the pump would keep sending the paint.
  plain.Invalidate();
  thread.PumpPending();
  EXPECT_EQ(plain.GetPaintRecord().paints, 0u);
  EXPECT_EQ(thread.PumpPending(), 0);
  plain.DestroyWindow();
}

TEST_F(PaintTest, TextCarriesTheFontColoursAndModeInForce) {
  CFont verdana;
  ASSERT_TRUE(verdana.CreateFont(14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Verdana"));
  window.onPaint = [&verdana](CDC& dc) {
    // SelectObject hands back the font selected before; a new context has none, and selecting that
    // null again takes Verdana out.
    CFont* previous = dc.SelectObject(&verdana);
    EXPECT_EQ(previous, nullptr);
    dc.SetBkMode(TRANSPARENT);
    RECT version{10, 20, 200, 60};
    dc.DrawText("Software : 1.0\nDriver : 1.8.0", &version, DT_WORDBREAK | DT_VCENTER);
    dc.SetTextColor(RGB(255, 0, 0));
    EXPECT_EQ(dc.SelectObject(previous), &verdana);
    RECT info{10, 70, 200, 120};
    dc.DrawText("notice", &info, DT_WORDBREAK | DT_VCENTER);
  };
  window.Invalidate();
  thread.PumpPending();
  ASSERT_EQ(ops().size(), 2u);
  const mfc::PaintOp& first = ops()[0];
  EXPECT_EQ(first.kind, Kind::DrawText);
  EXPECT_EQ(first.text, "Software : 1.0\nDriver : 1.8.0");
  EXPECT_EQ(first.rect, (RECT{10, 20, 200, 60}));
  EXPECT_EQ(first.format, 0x14u);
  EXPECT_EQ(first.font, (FontSpec{"Verdana", 14, FW_DONTCARE, false}));
  EXPECT_EQ(first.color, RGB(0, 0, 0));
  EXPECT_EQ(first.bkMode, TRANSPARENT);
  const mfc::PaintOp& second = ops()[1];
  // A colour holds red in its lowest byte, so RGB(255, 0, 0) is 0x0000FF.
  EXPECT_EQ(second.color, 0x0000FFu);
  EXPECT_EQ(second.font, FontSpec{});
  // The handler has run twice by now, but the paint in SetUp drew nothing and opened no CPaintDC.
  EXPECT_EQ(window.GetPaintRecord().paints, 1u);
}

TEST_F(PaintTest, EachPaintReplacesTheRecordAndClientDrawingAddsToIt) {
  window.onPaint = [](CDC& dc) {
    RECT all{0, 0, 400, 300};
    dc.FillSolidRect(all, RGB(255, 255, 255));
    EXPECT_EQ(dc.GetBkColor(), RGB(255, 255, 255));
  };
  window.Invalidate();
  thread.PumpPending();
  window.Invalidate();
  thread.PumpPending();
  EXPECT_EQ(ops().size(), 1u);
  {
    // Outside a paint, a CClientDC appends to the record of the last paint: one fill from onPaint
    // plus this one makes two.
    CClientDC dc(&window);
    CBrush red(RGB(255, 0, 0));
    RECT part{1, 2, 3, 4};
    dc.FillRect(&part, &red);
  }
  ASSERT_EQ(ops().size(), 2u);
  EXPECT_EQ(ops()[1].kind, Kind::FillRect);
  EXPECT_EQ(ops()[1].color, 0x0000FFu);
  EXPECT_EQ(ops()[1].rect, (RECT{1, 2, 3, 4}));
}

TEST(DeviceContext, CalcRectMeasuresWithoutDrawing) {
  CDC dc;
  CFont font;
  font.CreateFont(20, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  dc.SelectObject(&font);
  RECT rect{0, 0, 0, 0};
  // Two lines of height 20 give 40, and the five characters of the longer line at 12 pixels give
  // 60. The rectangle receives the size and nothing is recorded.
  EXPECT_EQ(dc.DrawText("abcde\nab", &rect, DT_CALCRECT), 40);
  EXPECT_EQ(rect, (RECT{0, 0, 60, 40}));
  EXPECT_TRUE(dc.ops().empty());
  // The font is declared after the context and so is destroyed first; taking it out keeps the
  // context from holding a deleted font. The cast picks the CFont overload.
  dc.SelectObject(static_cast<CFont*>(nullptr));
}

TEST(DeviceContext, GdiObjectsAreDeletedWithTheirWrappers) {
  const size_t before = mfc::liveGdiObjects();
  {
    CFont font;
    font.CreatePointFont(90, "Verdana");
    // The size is in tenths of a point: 9 points at 96 dots per inch are 9 * 96 / 72 = 12 pixels,
    // negative because it is a character height.
    EXPECT_EQ(font.GetSpec().height, -12);
    CBrush brush(RGB(1, 2, 3));
    EXPECT_EQ(brush.GetColor(), 0x030201u);
    // A raw handle has no wrapper to delete it, so it needs its own DeleteObject; with the font
    // and the brush it makes three.
    HBRUSH loose = CreateSolidBrush(RGB(9, 9, 9));
    EXPECT_EQ(mfc::liveGdiObjects(), before + 3);
    EXPECT_TRUE(DeleteObject(loose));
  }
  EXPECT_EQ(mfc::liveGdiObjects(), before);
}

// Pictures in the program's res folder of a sysroot of the test's own.
class PictureTest : public PaintTest {
 protected:
  void SetUp() override {
    PaintTest::SetUp();
    res = tethra::sysroot::resourceFolder();
    // Left half red, right half blue, 8 x 4.
    imaging::Image picture = imaging::Image::filled(8, 4, 255, 0, 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 4; x < 8; ++x) {
        picture.pixel(x, y)[0] = 0;
        picture.pixel(x, y)[2] = 255;
      }
    ASSERT_TRUE(imaging::SaveBmp(res / "369.bmp", picture));
    ASSERT_TRUE(imaging::SavePng(res / "Picture.png", picture));
  }

  // Members are built before SetUp runs, so the res folder is looked up with this sysroot already
  // in place.
  tethra::sysroot::ScopedSysroot sysroot;
  std::filesystem::path res;
};

TEST_F(PictureTest, BitmapResourceStretchedWithHalftone) {
  CBitmap band;
  ASSERT_TRUE(band.LoadBitmap(369));
  EXPECT_EQ(band.GetWidth(), 8);
  window.onPaint = [&band](CDC& dc) {
    CDC memory;
    memory.CreateCompatibleDC(&dc);
    CBitmap* previous = memory.SelectObject(&band);
    dc.SetStretchBltMode(HALFTONE);
    EXPECT_TRUE(dc.StretchBlt(10, 10, 200, 40, &memory, 0, 0, 8, 4, SRCCOPY));
    // BitBlt does not take up the stretch mode: its record shows COLORONCOLOR despite the HALFTONE
    // set above.
    EXPECT_TRUE(dc.BitBlt(0, 0, 8, 4, &memory, 0, 0, SRCCOPY));
    memory.SelectObject(previous);
    EXPECT_FALSE(dc.StretchBlt(0, 0, 1, 1, &memory, 0, 0, 1, 1, SRCCOPY));  // nothing selected
    EXPECT_FALSE(dc.StretchBlt(0, 0, 1, 1, &dc, 0, 0, 1, 1, SRCCOPY));      // not a memory context
  };
  window.Invalidate();
  thread.PumpPending();
  ASSERT_EQ(ops().size(), 2u);
  const mfc::PaintOp& stretched = ops()[0];
  EXPECT_EQ(stretched.kind, Kind::DrawImage);
  // The arguments give a width and a height, the record holds edges: 10 + 200 = 210 and 10 + 40 =
  // 50.
  EXPECT_EQ(stretched.rect, (RECT{10, 10, 210, 50}));
  EXPECT_EQ(stretched.sourceRect, (RECT{0, 0, 8, 4}));
  EXPECT_EQ(stretched.stretchMode, HALFTONE);
  EXPECT_EQ(stretched.source, "C:\\Program Files\\Tethra\\res\\369.bmp");
  ASSERT_NE(stretched.image, nullptr);
  EXPECT_EQ(stretched.image->pixel(7, 0)[2], 255);
  EXPECT_EQ(ops()[1].stretchMode, COLORONCOLOR);

  // A bitmap deleted while selected (the caller's error) still draws what was selected, never freed memory.
  CDC memory;
  memory.CreateCompatibleDC(nullptr);
  HBITMAP loose = LoadBitmapResource(369);
  memory.SelectObject(static_cast<HGDIOBJ>(loose));
  DeleteObject(loose);
  CDC screen;
  EXPECT_TRUE(screen.StretchBlt(0, 0, 16, 8, &memory, 0, 0, 8, 4, SRCCOPY));
  EXPECT_EQ(screen.ops()[0].image->width, 8);
}

TEST_F(PictureTest, ImageClassLoadsDrawsAndSaves) {
  CImage image;
  ASSERT_EQ(image.Load(mfc::ResourcePath("Picture.png")), S_OK);
  EXPECT_EQ(image.GetWidth(), 8);
  window.onPaint = [&image](CDC& dc) {
    dc.SetStretchBltMode(HALFTONE);
    EXPECT_TRUE(image.Draw(dc.GetSafeHdc(), RECT{0, 0, 80, 40}));
  };
  window.Invalidate();
  thread.PumpPending();
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_EQ(ops()[0].image, image.pixels());
  EXPECT_EQ(ops()[0].stretchMode, HALFTONE);

  ASSERT_EQ(image.Save("C:\\Program Files\\Tethra\\res\\copy.jpg", ImageFormatJPEG), S_OK);
  CImage copy;
  ASSERT_EQ(copy.Load("C:\\Program Files\\Tethra\\res\\copy.jpg"), S_OK);
  EXPECT_EQ(imaging::SniffPictureType(*imaging::ReadWholeFile(res / "copy.jpg")), imaging::PictureType::Jpeg);

  CImage missing;
  // A failed load leaves the image null, and such an image refuses to draw or save and creates no
  // file.
  EXPECT_EQ(missing.Load(mfc::ResourcePath("SendRequestDlgYes.png")), E_FAIL);
  EXPECT_TRUE(missing.IsNull());
  EXPECT_FALSE(missing.Draw(nullptr, RECT{}));
  EXPECT_EQ(missing.Save(mfc::ResourcePath("none.bmp")), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(res / "none.bmp"));
}

// An .ico file holding the given PNG pictures, one entry each.
std::vector<uint8_t> iconFile(const std::vector<imaging::Image>& pictures) {
  std::vector<std::vector<uint8_t>> pngs;
  for (const imaging::Image& p : pictures) pngs.push_back(*imaging::EncodePng(p));
  std::vector<uint8_t> file = {0, 0, 1, 0, static_cast<uint8_t>(pictures.size()), 0};
  uint32_t offset = static_cast<uint32_t>(6 + 16 * pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    const uint32_t size = static_cast<uint32_t>(pngs[i].size());
    std::vector<uint8_t> entry = {
        static_cast<uint8_t>(pictures[i].width), static_cast<uint8_t>(pictures[i].height), 0, 0, 1, 0, 32, 0};
    for (uint32_t v : {size, offset})
      for (int b = 0; b < 4; ++b) entry.push_back(static_cast<uint8_t>(v >> (8 * b)));
    file.insert(file.end(), entry.begin(), entry.end());
    offset += size;
  }
  for (const auto& png : pngs) file.insert(file.end(), png.begin(), png.end());
  return file;
}

TEST_F(PictureTest, IconsFromFilesPickTheNearestSize) {
  auto file =
      iconFile({imaging::Image::filled(16, 16, 0, 255, 0), imaging::Image::filled(32, 32, 0, 0, 255)});
  ASSERT_TRUE(imaging::WriteFileAtomically(res / "ZEV_logo.ico", file));
  struct Case {
    int cx;
    int width;
    uint8_t blue;
  };
  // The green 16 and the blue 32 picture tell which one was picked. 24 lies equally far from both
  // and takes the smaller; 30 takes 32 and scales it down. A size of 0 gives the 32 picture
  // unscaled.
  for (const Case& c : {Case{16, 16, 0}, Case{0, 32, 255}, Case{24, 24, 0}, Case{30, 30, 255}}) {
    SCOPED_TRACE(c.cx);
    auto icon = static_cast<HICON>(
        LoadImage(nullptr, mfc::ResourcePath("ZEV_logo.ico"), IMAGE_ICON, c.cx, c.cx, LR_LOADFROMFILE));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->image->width, c.width);
    EXPECT_EQ(icon->image->pixel(0, 0)[2], c.blue);
    DestroyIcon(icon);
  }
  // No 312.ico exists yet, so the error is a missing file; the one written below announces
  // pictures but ends after its header.
  HICON small = LoadIconResource(312, 16, 16);
  EXPECT_EQ(small, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(imaging::WriteFileAtomically(res / "312.ico", std::vector<uint8_t>{0, 0, 1, 0, 9, 0}));
  EXPECT_EQ(LoadIconResource(312), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

  HICON icon = static_cast<HICON>(
      LoadImage(nullptr, mfc::ResourcePath("ZEV_logo.ico"), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  EXPECT_EQ(window.SetIcon(icon, FALSE), nullptr);
  EXPECT_EQ(window.GetIcon(FALSE), icon);
  window.onPaint = [icon](CDC& dc) { dc.DrawIcon(192, 142, icon); };
  window.Invalidate();
  thread.PumpPending();
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_EQ(ops()[0].kind, Kind::DrawIcon);
  EXPECT_EQ(ops()[0].rect, (RECT{192, 142, 208, 158}));
  DestroyIcon(icon);
}

// An image list copies an icon's pixels at its own size, so the icon may go; bitmaps stay ids.
TEST_F(PictureTest, ImageListKeepsItsOwnCopyOfEachIcon) {
  ASSERT_TRUE(
      imaging::WriteFileAtomically(res / "312.ico", iconFile({imaging::Image::filled(32, 32, 0, 0, 255)})));
  CImageList list;
  ASSERT_TRUE(list.Create(16, 16));
  HICON icon = LoadIconResource(312);
  ASSERT_NE(icon, nullptr);
  // The unsigned literal picks the overload for ids; such an entry has an id and no picture, an
  // icon's entry a picture and id 0.
  EXPECT_EQ(list.Add(369u), 0);
  EXPECT_EQ(list.Add(icon), 1);
  DestroyIcon(icon);
  EXPECT_EQ(list.Add(static_cast<HICON>(nullptr)), -1);
  EXPECT_EQ(list.GetImageCount(), 2);
  EXPECT_EQ(list.GetBitmapId(0), 369u);
  EXPECT_EQ(list.GetPicture(0), nullptr);
  const auto picture = list.GetPicture(1);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 16);
  EXPECT_EQ(picture->height, 16);
  EXPECT_EQ(picture->pixel(8, 8)[2], 255);
  EXPECT_EQ(list.GetBitmapId(1), 0u);
  EXPECT_EQ(list.GetPicture(2), nullptr);
  EXPECT_EQ(list.GetPicture(-1), nullptr);
}

TEST_F(PaintTest, ControlColoursComeFromTheParentsHandler) {
  CBrush white(RGB(255, 255, 255));
  CWnd notice;
  CWnd other;
  ASSERT_TRUE(notice.Create("network", RECT{0, 0, 100, 20}, &window, 1105));
  ASSERT_TRUE(other.Create("label", RECT{0, 30, 100, 50}, &window, 1106));
  // wParam carries the device context and lParam the asking control. The colours are set on the
  // context, while the brush goes back as the result.
  window.handle(WM_CTLCOLORSTATIC, [&](WPARAM wParam, LPARAM lParam) {
    CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(wParam));
    if (reinterpret_cast<HWND>(lParam) == notice.GetSafeHwnd()) {
      dc->SetTextColor(RGB(255, 0, 0));
      dc->SetBkColor(RGB(255, 255, 255));
      dc->SetBkMode(OPAQUE);
    }
    return reinterpret_cast<LRESULT>(static_cast<HBRUSH>(white));
  });
  mfc::ControlColours red = mfc::QueryControlColours(notice, CTLCOLOR_STATIC);
  EXPECT_TRUE(red.answered);
  EXPECT_EQ(red.brush, 0xFFFFFFu);
  EXPECT_EQ(red.text, 0x0000FFu);
  mfc::ControlColours plain = mfc::QueryControlColours(other, CTLCOLOR_STATIC);
  EXPECT_TRUE(plain.answered);
  EXPECT_EQ(plain.text, 0u);
  // No handler for buttons: the platform's own colours.
  EXPECT_FALSE(mfc::QueryControlColours(other, CTLCOLOR_BTN).answered);
}

TEST_F(PaintTest, ChildRectanglesTurnIntoClientCoordinates) {
  CWnd group;
  ASSERT_TRUE(group.Create("", RECT{10, 20, 110, 70}, &window, 1104));
  RECT rect;
  group.GetWindowRect(&rect);
  // The parent's corner at 100, 50 is added to the child's 10, 20; the size of 100 x 50 stays.
  EXPECT_EQ(rect, (RECT{110, 70, 210, 120}));
  window.ScreenToClient(&rect);
  EXPECT_EQ(rect, (RECT{10, 20, 110, 70}));
  window.ClientToScreen(&rect);
  EXPECT_EQ(rect, (RECT{110, 70, 210, 120}));
  // The client position of the screen's origin: the offset the about box adds to every rectangle.
  POINT origin{0, 0};
  window.ScreenToClient(&origin);
  EXPECT_EQ(origin.x, -100);
  EXPECT_EQ(origin.y, -50);
  // The group's corner is at 110, 70 on the screen, so -100 and -50 become 10 and 20.
  group.ClientToScreen(&origin);
  EXPECT_EQ(origin.x, 10);
  EXPECT_EQ(origin.y, 20);
}

TEST(Screen, HeadlessMetricsAndWorkArea) {
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
  EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), 16);
  RECT work{};
  ASSERT_TRUE(SystemParametersInfo(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work, (RECT{0, 0, 1280, 984}));
  EXPECT_FALSE(SystemParametersInfo(0x1234, 0, &work, 0));
  // The screen size is shared state, so ResetScreen must follow or later tests would see 800 x
  // 600.
  mfc::SetScreen(800, 600, RECT{0, 0, 800, 600});
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN) - 250, 550);
  mfc::ResetScreen();
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
}

}  // namespace
