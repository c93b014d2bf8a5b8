// The main window's pictures and icons as the program's files give them, its controls' classes, and
// the window minimised, activated and dragged.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "platform/imaging/image.h"
#include "platform/mfc/screen.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

using WindowPicturesTest = MainDialogTest;

// How many pixels are drawn (not fully transparent), and how many colours they use.
struct PixelCount {
  size_t drawn = 0;
  size_t colours = 0;
};

PixelCount countPixels(const imaging::Image& image) {
  PixelCount count;
  std::set<uint32_t> colours;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixel(x, y);
      if (p[3] == 0) continue;
      ++count.drawn;
      colours.insert(static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16);
    }
  }
  count.colours = colours.size();
  return count;
}

// The seven tree pictures are loaded from their icon files at 16 x 16, each a drawing of its own, and
// the nodes name them by index.
TEST_F(WindowPicturesTest, TreePicturesComeFromTheIconFiles) {
  ASSERT_TRUE(open());
  const CImageList* list = dialog_->m_tree.GetImageList();
  ASSERT_EQ(list, &dialog_->m_imageList);
  ASSERT_EQ(list->GetImageCount(), 7);
  std::set<std::vector<uint8_t>> distinct;
  for (int i = 0; i < list->GetImageCount(); ++i) {
    const auto picture = list->GetPicture(i);
    ASSERT_NE(picture, nullptr) << "picture " << i;
    EXPECT_EQ(picture->width, 16);
    EXPECT_EQ(picture->height, 16);
    const PixelCount count = countPixels(*picture);
    EXPECT_GT(count.drawn, 40u) << "picture " << i;
    EXPECT_LT(count.drawn, 256u) << "picture " << i << " has no transparent background";
    EXPECT_GE(count.colours, 2u) << "picture " << i;
    distinct.insert(picture->rgba);
  }
  EXPECT_EQ(distinct.size(), 7u);
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Office", "10.0.0.2"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Office", "10.0.0.2", "PRINTER - EPSON - L100", "3"));
  const HTREEITEM device = dialog_->m_tree.GetChildItem(dialog_->m_tree.GetRootItem());
  int image = -1, selected = -1;
  ASSERT_TRUE(dialog_->m_tree.GetItemImage(device, image, selected));
  EXPECT_EQ(list->GetPicture(image), list->GetPicture(kImagePrinter));
}

// The window's small icon and the tray icon are "ZEV_logo.ico" at 16 x 16; the window's own icon is
// resource 312, drawn centred while the window is minimised and given as its drag icon.
TEST_F(WindowPicturesTest, ProgramIconsAndTheMinimisedWindow) {
  ASSERT_TRUE(open());
  HICON small = dialog_->GetIcon(FALSE);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(small->image, nullptr);
  EXPECT_EQ(small->image->width, 16);
  EXPECT_NE(small->source.find("ZEV_logo.ico"), std::string::npos);
  ASSERT_NE(dialog_->m_nid.hIcon, nullptr);
  EXPECT_EQ(dialog_->m_nid.hIcon->image->height, 16);
  EXPECT_GT(countPixels(*dialog_->m_nid.hIcon->image).drawn, 100u);
  ASSERT_NE(dialog_->m_hIcon, nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(dialog_->SendMessage(WM_QUERYDRAGICON)), dialog_->m_hIcon);

  dialog_->ShowWindow(SW_MINIMIZE);
  EXPECT_TRUE(dialog_->IsIconic());
  dialog_->UpdateWindow();
  const std::vector<mfc::PaintOp>& ops = dialog_->GetPaintRecord().ops;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, mfc::PaintOp::Kind::DrawIcon);
  const RECT client = dialog_->GetClientRect();
  const int icon = GetSystemMetrics(SM_CXICON);
  EXPECT_EQ(ops[0].rect.left, (client.Width() - icon + 1) / 2);
  EXPECT_EQ(ops[0].rect.top, (client.Height() - icon + 1) / 2);
  EXPECT_NE(ops[0].source.find("312.ico"), std::string::npos);

  // Restored, the window paints nothing of its own again; its tree keeps its place.
  const RECT tree = dialog_->m_tree.GetWindowRect();
  dialog_->ShowWindow(SW_RESTORE);
  EXPECT_FALSE(dialog_->IsIconic());
  dialog_->UpdateWindow();
  EXPECT_TRUE(dialog_->GetPaintRecord().ops.empty());
  EXPECT_EQ(dialog_->m_tree.GetWindowRect(), tree);
}

TEST_F(WindowPicturesTest, ActivationBringsTheMainWindowForward) {
  ASSERT_TRUE(open());
  CWnd other;
  ASSERT_TRUE(other.Create("other", RECT{0, 0, 10, 10}, nullptr, 0));
  for (WORD state : {WA_ACTIVE, WA_CLICKACTIVE, WA_INACTIVE}) {
    SetForegroundWindow(other.GetSafeHwnd());
    dialog_->SendMessage(WM_ACTIVATE, state, 0);
    EXPECT_EQ(GetForegroundWindow(), state == WA_INACTIVE ? other.GetSafeHwnd() : dialog_->GetSafeHwnd())
        << state;
  }
}

// The buttons are push buttons with their pictures, the network notice a static text in red on white.
TEST_F(WindowPicturesTest, ButtonsCarryTheirPicturesAndTheNoticeIsAStaticText) {
  ASSERT_TRUE(open());
  std::set<std::string> sources;
  for (UINT id : {IDC_BTN_CONFIGURE, IDC_BTN_AUTO, IDC_BTN_CONNECT, IDC_BTN_DISCONNECT, IDC_BTN_REQUEST,
                  IDC_BTN_NETWORK_SCAN}) {
    CButton* button = dialog_->GetDlgItemAs<CButton>(id);
    ASSERT_NE(button, nullptr) << id;
    EXPECT_EQ(button->GetButtonStyle(), BS_PUSHBUTTON);
    ASSERT_NE(button->GetBitmap(), nullptr) << id;
    ASSERT_NE(button->GetBitmap()->image, nullptr) << id;
    EXPECT_EQ(button->GetBitmap()->image->width, 32);
    sources.insert(button->GetBitmap()->source);
  }
  EXPECT_EQ(sources.size(), 6u);
  EXPECT_NE(dialog_->Button(IDC_BTN_REQUEST).GetBitmap()->source.find("355.bmp"), std::string::npos);
  EXPECT_NE(dialog_->Button(IDC_BTN_NETWORK_SCAN).GetBitmap()->source.find("353.bmp"), std::string::npos);

  CStatic* notice = dialog_->GetDlgItemAs<CStatic>(IDC_NETWORK_NOTICE);
  ASSERT_NE(notice, nullptr);
  const mfc::ControlColours colours = mfc::QueryControlColours(*notice, CTLCOLOR_STATIC);
  EXPECT_TRUE(colours.answered);
  EXPECT_EQ(colours.brush, 0xFFFFFFu);
  EXPECT_EQ(colours.text, 0x0000FFu);
  EXPECT_EQ(colours.font.face, "Verdana");
  EXPECT_EQ(colours.font.height, 14);
}

// The context menus' item pictures are installed with the program, 13 x 13 as menu marks are.
TEST_F(WindowPicturesTest, ContextMenuPicturesAreInstalled) {
  for (UINT id = 357; id <= 365; ++id) {
    CBitmap bitmap;
    ASSERT_TRUE(bitmap.LoadBitmap(id)) << id;
    EXPECT_EQ(bitmap.GetWidth(), 13) << id;
    EXPECT_EQ(bitmap.GetHeight(), 13) << id;
  }
}

}  // namespace
