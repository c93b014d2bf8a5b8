#include <gtest/gtest.h>
#include <png.h>

// After the test framework: X11's headers define macros (None) that its templates use as names.
#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Widget.H>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/list_ctrl.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

constexpr UINT IDC_TEXT = 1001;
constexpr UINT IDC_PICTURE = 1002;
constexpr UINT IDC_GROUP = 1003;
constexpr UINT IDC_CHECK = 1004;
constexpr UINT IDC_DHCP = 1005;
constexpr UINT IDC_STATIC_IP = 1006;
constexpr UINT IDC_NAME = 1007;
constexpr UINT IDC_PASSWORD = 1008;
constexpr UINT IDC_LANGUAGE = 1009;
constexpr UINT IDC_TAB = 1010;
constexpr UINT IDC_ADDRESS = 1011;
constexpr UINT IDC_PROGRESS = 1012;
constexpr UINT IDC_LIST = 1013;

// One of each control.
const DialogTemplate kEveryControl{
    "Every control",
    WS_VISIBLE,
    20,
    20,
    300,
    240,
    {
        {ControlKind::Static, IDC_TEXT, "Server Name", SS_LEFT, 7, 7, 80, 10},
        {ControlKind::Static, IDC_PICTURE, "", SS_BITMAP, 250, 7, 40, 24},
        {ControlKind::Button, IDC_GROUP, "TCP/IP Setting", BS_GROUPBOX, 7, 20, 140, 70},
        {ControlKind::Button, IDC_DHCP, "DHCP", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 32, 60, 10},
        {ControlKind::Button, IDC_STATIC_IP, "Static IP", BS_AUTORADIOBUTTON, 14, 45, 60, 10},
        {ControlKind::IPAddress, IDC_ADDRESS, "192.168.1.20", WS_TABSTOP, 14, 60, 100, 14},
        {ControlKind::Button, IDC_CHECK, "Start with Windows", BS_AUTOCHECKBOX | WS_TABSTOP, 155, 30, 90, 10},
        {ControlKind::Edit, IDC_NAME, "HubBox", WS_TABSTOP, 155, 45, 90, 14},
        {ControlKind::Edit, IDC_PASSWORD, "", ES_PASSWORD | WS_TABSTOP, 155, 62, 90, 14},
        {ControlKind::ComboBox, IDC_LANGUAGE, "", CBS_DROPDOWNLIST | WS_TABSTOP, 155, 80, 90, 60},
        {ControlKind::Tab, IDC_TAB, "", 0, 7, 96, 140, 40},
        {ControlKind::Progress, IDC_PROGRESS, "", 0, 155, 100, 135, 10},
        {ControlKind::ListView, IDC_LIST, "", LVS_REPORT | LVS_SINGLESEL | WS_TABSTOP, 7, 140, 286, 70},
        {ControlKind::Button, IDOK, "Apply", BS_DEFPUSHBUTTON | WS_TABSTOP, 190, 218, 50, 14},
        {ControlKind::Button, IDCANCEL, "Close", BS_PUSHBUTTON | WS_TABSTOP, 243, 218, 50, 14},
    },
};

class EveryControlDialog : public CDialog {
 public:
  EveryControlDialog() : CDialog(kEveryControl) {
    OnCommand(IDC_CHECK, [this] { ++checkClicks; });
    OnControl(CBN_SELCHANGE, IDC_LANGUAGE, [this] { ++languageChanges; });
    OnNotify(NM_CLICK, IDC_LIST, [this](NMHDR&) {
      ++listClicks;
      return 0;
    });
  }
  int checkClicks = 0;
  int languageChanges = 0;
  int listClicks = 0;

 protected:
  BOOL OnInitDialog() override {
    CheckRadioButton(IDC_DHCP, IDC_STATIC_IP, IDC_STATIC_IP);
    auto* combo = GetDlgItemAs<CComboBox>(IDC_LANGUAGE);
    for (const char* language : {"English", "Deutsch", "Français"}) combo->AddString(language);
    combo->SetCurSel(0);
    auto* tab = GetDlgItemAs<CTabCtrl>(IDC_TAB);
    tab->InsertItem(0, "General");
    tab->InsertItem(1, "Advanced");
    auto* progress = GetDlgItemAs<CProgressCtrl>(IDC_PROGRESS);
    progress->SetRange(0, 100);
    progress->SetPos(60);
    auto* list = GetDlgItemAs<CListCtrl>(IDC_LIST);
    list->InsertColumn(0, "Printer", LVCFMT_LEFT, 250);
    list->InsertColumn(1, "Port", LVCFMT_LEFT, 150);
    list->InsertItem(0, "Laser on the second floor");
    list->SetItemText(0, 1, "USB001");
    list->InsertItem(1, "Label printer");
    list->SetItemText(1, 1, "LPT1");
    list->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    GetDlgItem(IDC_NAME)->SetFocus();
    return FALSE;
  }
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<png_byte> rgb;

  const png_byte* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  int count(const RECT& r, bool (*test)(const png_byte*)) const {
    int n = 0;
    for (int y = std::max<LONG>(r.top, 0); y < r.bottom && y < height; ++y)
      for (int x = std::max<LONG>(r.left, 0); x < r.right && x < width; ++x) n += test(at(x, y)) ? 1 : 0;
    return n;
  }
};

bool dark(const png_byte* p) {
  return p[0] < 96 && p[1] < 96 && p[2] < 96;
}
bool pureBlue(const png_byte* p) {
  return p[0] < 40 && p[1] < 40 && p[2] > 200;
}
bool progressGreen(const png_byte* p) {
  return p[0] < 0x60 && p[1] > 0x60 && p[2] < 0x60;
}

bool readPng(const std::string& path, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
}

class ControlsRenderTest : public ::testing::Test {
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
    ASSERT_TRUE(owner.Create("main", RECT{0, 0, 200, 100}, nullptr, 0));
    ASSERT_TRUE(dialog.Create(&owner));
    bitmap.image = std::make_shared<imaging::Image>(imaging::Image::filled(8, 8, 0, 0, 255));
    dialog.GetDlgItemAs<CStatic>(IDC_PICTURE)->SetBitmap(&bitmap);
    dialog.GetDlgItemAs<CEdit>(IDC_PASSWORD)->SetWindowText("hunter2");
    renderer = std::make_unique<mfc_fltk::Renderer>(dialog);
    for (int i = 0; i < 10; ++i) renderer->WaitAndPump(0.02);
  }
  void TearDown() override {
    renderer.reset();
    owner.DestroyWindow();
  }

  // A control's rectangle in the dialog's client area.
  RECT rectOf(UINT id) { return dialog.GetDlgItem(id)->GetWindowRect(); }
  Fl_Widget& widgetOf(UINT id) { return *renderer->WidgetFor(*dialog.GetDlgItem(id)); }

  static VirtualDisplay* display_;
  static std::string skipReason_;
  CWinThread thread;
  CWnd owner;
  EveryControlDialog dialog;
  HBITMAP__ bitmap;
  std::unique_ptr<mfc_fltk::Renderer> renderer;
};

VirtualDisplay* ControlsRenderTest::display_ = nullptr;
std::string ControlsRenderTest::skipReason_;

TEST_F(ControlsRenderTest, ScreenshotOfADialogWithOneOfEachControl) {
  std::string path = std::string(TETHRA_MFC_FLTK_OUTPUT) + "/every_control.png";
  ASSERT_TRUE(mfc_fltk::SaveWindowPng(*renderer, dialog, path.c_str()));
  Picture picture;
  ASSERT_TRUE(readPng(path, picture));
  EXPECT_EQ(picture.width, dialog.GetWindowRect().Width());
  EXPECT_EQ(picture.height, dialog.GetWindowRect().Height());
  // Text in dark glyphs where the texts are.
  for (UINT id : {IDC_TEXT, IDC_GROUP, IDC_CHECK, IDC_DHCP, IDC_NAME, IDC_ADDRESS, IDC_LANGUAGE, IDC_TAB,
                  IDC_LIST, IDOK, IDCANCEL}) {
    SCOPED_TRACE(id);
    EXPECT_GT(picture.count(rectOf(id), dark), 15);
  }
  // The picture's pixels fill its static; the progress bar is filled to 60 %.
  RECT pictureRect = rectOf(IDC_PICTURE);
  EXPECT_EQ(picture.count(pictureRect, pureBlue), pictureRect.Width() * pictureRect.Height());
  RECT bar = rectOf(IDC_PROGRESS);
  RECT filled{bar.left + 4, bar.top + 3, bar.left + bar.Width() * 55 / 100, bar.bottom - 3};
  RECT empty{bar.left + bar.Width() * 65 / 100, bar.top + 3, bar.right - 4, bar.bottom - 3};
  EXPECT_EQ(picture.count(filled, progressGreen), filled.Width() * filled.Height());
  EXPECT_EQ(picture.count(empty, progressGreen), 0);
}

TEST_F(ControlsRenderTest, AClickOnAWidgetBecomesTheControlsOwnInput) {
  // Check box: posted as BM_CLICK, the control toggles and tells the dialog.
  widgetOf(IDC_CHECK).do_callback();
  renderer->WaitAndPump(0);
  EXPECT_TRUE(dialog.IsDlgButtonChecked(IDC_CHECK));
  EXPECT_EQ(dialog.checkClicks, 1);

  // Radio: the group follows the control, and the widgets follow the state.
  widgetOf(IDC_DHCP).do_callback();
  renderer->WaitAndPump(0);
  EXPECT_EQ(dialog.GetCheckedRadioButton(IDC_DHCP, IDC_STATIC_IP), IDC_DHCP);

  // Drop list: the person's pick.
  auto& choice = static_cast<Fl_Choice&>(widgetOf(IDC_LANGUAGE));
  ASSERT_EQ(choice.size(), 4);  // three entries and the end mark
  choice.value(2);
  choice.do_callback();
  renderer->WaitAndPump(0);
  EXPECT_EQ(dialog.GetDlgItemAs<CComboBox>(IDC_LANGUAGE)->GetCurSel(), 2);
  EXPECT_EQ(dialog.languageChanges, 1);
  EXPECT_EQ(choice.value(), 2);
}

// A mouse press inside a widget at x, y of the dialog, through the widget's own event handling.
void pressAt(Fl_Widget& widget, int x, int y, int button = FL_LEFT_MOUSE) {
  Fl::e_x = x;
  Fl::e_y = y;
  Fl::e_keysym = FL_Button + button;
  Fl::e_clicks = 0;
  Fl::e_state = FL_BUTTON(button);
  widget.handle(FL_PUSH);
  Fl::e_state = 0;
  widget.handle(FL_RELEASE);
}

TEST_F(ControlsRenderTest, ClicksOnTabsAndListRowsAndKeysFromTheKeyboard) {
  RECT tab = rectOf(IDC_TAB);
  RECT second{};
  dialog.GetDlgItemAs<CTabCtrl>(IDC_TAB)->GetItemRect(1, &second);
  pressAt(widgetOf(IDC_TAB), tab.left + second.left + 5, tab.top + second.top + 5);
  renderer->WaitAndPump(0);
  EXPECT_EQ(dialog.GetDlgItemAs<CTabCtrl>(IDC_TAB)->GetCurSel(), 1);

  // The second row of the list lies one row below the first, under the header.
  RECT list = rectOf(IDC_LIST);
  pressAt(widgetOf(IDC_LIST), list.left + 20, list.top + 2 + 20 + 18 + 9);
  renderer->WaitAndPump(0);
  auto* rows = dialog.GetDlgItemAs<CListCtrl>(IDC_LIST);
  POSITION pos = rows->GetFirstSelectedItemPosition();
  EXPECT_EQ(rows->GetNextSelectedItem(pos), 1);
  EXPECT_EQ(dialog.listClicks, 1);

  // A click into the name field gives it the focus; typing reaches it as WM_KEYDOWN and WM_CHAR.
  RECT name = rectOf(IDC_NAME);
  pressAt(widgetOf(IDC_NAME), name.left + 5, name.top + 5);
  renderer->WaitAndPump(0);
  EXPECT_EQ(CWnd::GetFocus(), dialog.GetDlgItem(IDC_NAME));
  auto key = [&](int fltkKey, const char* text) {
    Fl::e_keysym = fltkKey;
    Fl::e_text = const_cast<char*>(text);
    Fl::e_length = static_cast<int>(std::string(text).size());
    renderer->WidgetFor(dialog)->handle(FL_KEYBOARD);
    renderer->WaitAndPump(0);
  };
  key('x', "x");
  key(FL_BackSpace, "\b");
  key(FL_BackSpace, "\b");
  EXPECT_EQ(dialog.GetDlgItemText(IDC_NAME), "HubBo");
  // Enter presses the default button: the modeless dialog is hidden, the renderer follows.
  key(FL_Enter, "\r");
  EXPECT_FALSE(dialog.IsWindowVisible());
  EXPECT_FALSE(renderer->WidgetFor(dialog)->visible());
}

}  // namespace
