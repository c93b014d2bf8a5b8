#include <gtest/gtest.h>

// After the test framework: X11's headers define macros (None) that its templates use as names.
#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/list_ctrl.h"
#include "platform/mfc/message_box.h"
#include "tests/mfc_fltk/display_suite.h"
#include "tests/mfc_fltk/x_person.h"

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
constexpr UINT IDC_NOTICE = 1014;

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
        {ControlKind::Static, IDC_NOTICE, "Network is off", SS_CENTER, 155, 118, 135, 12},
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
    // The notice in red on white, as the main window shows its network notice.
    OnMessage(WM_CTLCOLORSTATIC, [this](WPARAM dc, LPARAM control) -> LRESULT {
      if (reinterpret_cast<HWND>(control) != GetDlgItem(IDC_NOTICE)->GetSafeHwnd()) return 0;
      CDC::FromHandle(reinterpret_cast<HDC>(dc))->SetTextColor(RGB(255, 0, 0));
      return reinterpret_cast<LRESULT>(static_cast<HBRUSH>(white));
    });
  }
  CBrush white{RGB(255, 255, 255)};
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

bool dark(const png_byte* p) {
  return p[0] < 96 && p[1] < 96 && p[2] < 96;
}
bool pureBlue(const png_byte* p) {
  return p[0] < 40 && p[1] < 40 && p[2] > 200;
}
bool red(const png_byte* p) {
  return p[0] > 200 && p[1] < 80 && p[2] < 80;
}
bool white(const png_byte* p) {
  return p[0] == 255 && p[1] == 255 && p[2] == 255;
}
bool progressGreen(const png_byte* p) {
  return p[0] < 0x60 && p[1] > 0x60 && p[2] < 0x60;
}

class ControlsRenderTest : public DisplaySuite {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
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

  CWinThread thread;
  CWnd owner;
  EveryControlDialog dialog;
  HBITMAP__ bitmap;
  std::unique_ptr<mfc_fltk::Renderer> renderer;
};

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
  // The parent's control colours: red text on the white brush.
  RECT notice = rectOf(IDC_NOTICE);
  EXPECT_GT(picture.count(notice, red), 15);
  EXPECT_GT(picture.count(notice, white), notice.Width() * notice.Height() / 2);
  EXPECT_EQ(picture.count(rectOf(IDC_TEXT), red), 0);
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

// The middle of a widget on the screen.
POINT screenMiddle(const Fl_Widget& widget) {
  const Fl_Window* window = widget.window();
  return POINT{window->x_root() + widget.x() + widget.w() / 2,
               window->y_root() + widget.y() + widget.h() / 2};
}

TEST_F(ControlsRenderTest, AButtonHeldDownWhileTheWindowSyncsStillClicks) {
  XPerson person;
  std::string why;
  if (!person.Available(why)) GTEST_FAIL() << why;
  // Every turn of the loop syncs the controls into their widgets, as the timer and modal waits do
  // while a person holds the button.
  struct Case {
    UINT id;
    std::function<bool()> clicked;
  };
  const Case cases[] = {
      {IDC_CHECK, [this] { return dialog.IsDlgButtonChecked(IDC_CHECK) != 0 && dialog.checkClicks == 1; }},
      {IDC_DHCP, [this] { return dialog.GetCheckedRadioButton(IDC_DHCP, IDC_STATIC_IP) == IDC_DHCP; }},
      {IDC_CHECK, [this] { return dialog.IsDlgButtonChecked(IDC_CHECK) == 0 && dialog.checkClicks == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const POINT at = screenMiddle(widgetOf(c.id));
    ASSERT_TRUE(person.Press(at.x, at.y));
    for (int turn = 0; turn < 4; ++turn) renderer->WaitAndPump(0.03);
    EXPECT_FALSE(c.clicked());
    ASSERT_TRUE(person.Release());
    for (int turn = 0; turn < 200 && !c.clicked(); ++turn) renderer->WaitAndPump(0.02);
    EXPECT_TRUE(c.clicked());
  }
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

  // A click into the name field gives it the focus and puts the caret where it was (its start, its
  // end); typing reaches it as WM_KEYDOWN and WM_CHAR.
  RECT name = rectOf(IDC_NAME);
  auto* nameEdit = dialog.GetDlgItemAs<CEdit>(IDC_NAME);
  pressAt(widgetOf(IDC_NAME), name.left + 2, name.top + 5);
  renderer->WaitAndPump(0);
  EXPECT_EQ(CWnd::GetFocus(), nameEdit);
  EXPECT_EQ(nameEdit->GetCaret(), 0);
  pressAt(widgetOf(IDC_NAME), name.right - 3, name.top + 5);
  renderer->WaitAndPump(0);
  EXPECT_EQ(nameEdit->GetCaret(), 6);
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

// A list longer than its window scrolls to a selection that moves, and with the mouse wheel.
TEST_F(ControlsRenderTest, ListScrollsToItsSelectionAndWithTheWheel) {
  auto* rows = dialog.GetDlgItemAs<CListCtrl>(IDC_LIST);
  for (int i = 2; i < 40; ++i) rows->InsertItem(i, "Printer " + std::to_string(i));
  rows->SetItemState(0, 0, LVIS_SELECTED);
  rows->SetItemState(30, LVIS_SELECTED, LVIS_SELECTED);
  renderer->Sync();
  const RECT list = rectOf(IDC_LIST);
  const auto selectedRow = [rows] {
    POSITION pos = rows->GetFirstSelectedItemPosition();
    return rows->GetNextSelectedItem(pos);
  };
  // The first row shown is no longer row 0, and row 30 is shown.
  pressAt(widgetOf(IDC_LIST), list.left + 20, list.top + 2 + 20 + 9);
  renderer->WaitAndPump(0);
  const int first = selectedRow();
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 30);
  EXPECT_GT(first + (list.bottom - list.top - 24) / 18, 30);

  Fl::e_dy = -100;
  widgetOf(IDC_LIST).handle(FL_MOUSEWHEEL);
  Fl::e_dy = 0;
  pressAt(widgetOf(IDC_LIST), list.left + 20, list.top + 2 + 20 + 9);
  renderer->WaitAndPump(0);
  EXPECT_EQ(selectedRow(), 0);
  Fl::e_dy = 2;
  widgetOf(IDC_LIST).handle(FL_MOUSEWHEEL);
  Fl::e_dy = 0;
  pressAt(widgetOf(IDC_LIST), list.left + 20, list.top + 2 + 20 + 9);
  renderer->WaitAndPump(0);
  EXPECT_EQ(selectedRow(), 6);
}

TEST_F(ControlsRenderTest, AScriptedUserPicksFromPopupMenusBeforeAnyRenderer) {
  // The scripted user comes first, a renderer after it: the popup is still the script's, never shown.
  ScriptedUser user;
  user.pickFromMenu(IDC_CHECK);
  auto later = std::make_unique<mfc_fltk::Renderer>(owner);
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu({{MF_STRING, IDC_CHECK, "Start with Windows", {}}}));
  EXPECT_EQ(menu.TrackPopupMenu(TPM_RETURNCMD, 10, 10, &owner), static_cast<BOOL>(IDC_CHECK));
  EXPECT_EQ(user.menusShown().size(), 1u);
}

// A main window whose button opens a modal dialog, rendered by the one renderer of the main window.
class ModalRenderTest : public DisplaySuite {
 protected:
  static constexpr UINT kOpen = WM_USER + 1;
  static constexpr UINT kOpenWithNotice = WM_USER + 2;
  // Apply names an empty field in a notice, as a login dialog does.
  class NoticeDialog : public CDialog {
   public:
    explicit NoticeDialog(CWnd* owner) : CDialog(kEveryControl, owner) {
      OnCommand(IDOK, [this] { MessageBox(this, "Administrator is empty !", "Login", MB_OK); });
    }
  };
  class Main : public CWnd {
   public:
    Main() {
      OnMessage(kOpen, [this](WPARAM, LPARAM) {
        CDialog dialog(kEveryControl, this);
        result = dialog.DoModal();
        return 0;
      });
      OnMessage(kOpenWithNotice, [this](WPARAM, LPARAM) {
        NoticeDialog dialog(this);
        result = dialog.DoModal();
        return 0;
      });
      OnCommand(kButtonId, [this] { ++presses; });
    }
    static constexpr UINT kButtonId = 1;
    CButton button;
    intptr_t result = 0;
    int presses = 0;
  };

  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(main.Create("main", RECT{40, 40, 340, 240}, nullptr, 0));
    ASSERT_TRUE(main.button.Create("Open", RECT{10, 10, 90, 34}, &main, Main::kButtonId, BS_PUSHBUTTON));
    renderer = std::make_unique<mfc_fltk::Renderer>(main);
    for (int i = 0; i < 5; ++i) renderer->WaitAndPump(0.02);
  }
  void TearDown() override {
    renderer.reset();
    main.DestroyWindow();
  }
  CWinThread thread;
  Main main;
  std::unique_ptr<mfc_fltk::Renderer> renderer;
};

TEST_F(ModalRenderTest, AModalDialogIsRenderedAndTakesInputWhileItsOwnerTakesNone) {
  bool dialogShown = false;
  int turns = 0;
  // Plays the person from inside the dialog's modal loop, after the renderer's own wait has run.
  CWinThread::IdleWait rendererWait = thread.SetIdleWait(nullptr);
  thread.SetIdleWait([&](ULONGLONG deadline) {
    rendererWait(deadline);
    if (++turns != 1) return;
    CWnd* dialog = main.GetOwnedWindows().empty() ? nullptr : main.GetOwnedWindows().front();
    ASSERT_NE(dialog, nullptr);
    Fl_Widget* window = renderer->WidgetFor(*dialog);
    ASSERT_NE(window, nullptr);
    dialogShown = window->visible() != 0;
    // A press on the owner's button goes nowhere while the dialog runs.
    Fl_Widget* owner = renderer->WidgetFor(main);
    Fl::e_x = 20;
    Fl::e_y = 20;
    Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
    Fl::e_state = FL_BUTTON1;
    owner->handle(FL_PUSH);
    Fl::e_state = 0;
    owner->handle(FL_RELEASE);
    // The dialog's close box is its Cancel.
    window->do_callback();
  });
  ASSERT_TRUE(main.PostMessage(kOpen));
  renderer->WaitAndPump(0);
  EXPECT_TRUE(dialogShown);
  EXPECT_EQ(main.presses, 0);
  EXPECT_EQ(main.result, IDCANCEL);
  // The dialog's window went with the dialog.
  EXPECT_TRUE(main.GetOwnedWindows().empty());
  renderer->WaitAndPump(0);
  EXPECT_TRUE(main.IsWindowEnabled());
}

TEST_F(ModalRenderTest, AButtonHeldThroughTheModalLoopsWaitsStillClicks) {
  XPerson person;
  std::string why;
  if (!person.Available(why)) GTEST_FAIL() << why;
  // The modal dialog's check box is held over several of the loop's waits (each syncs), then released.
  CWinThread::IdleWait rendererWait = thread.SetIdleWait(nullptr);
  int turns = 0;
  bool checked = false;
  thread.SetIdleWait([&](ULONGLONG deadline) {
    rendererWait(deadline);
    auto* dialog =
        main.GetOwnedWindows().empty() ? nullptr : dynamic_cast<CDialog*>(main.GetOwnedWindows().front());
    ASSERT_NE(dialog, nullptr);
    ++turns;
    // The dialog's window is on the display a few turns after it opened.
    if (turns == 5) {
      const POINT at = screenMiddle(*renderer->WidgetFor(*dialog->GetDlgItem(IDC_CHECK)));
      EXPECT_TRUE(person.Press(at.x, at.y));
    } else if (turns == 9) {
      EXPECT_FALSE(dialog->IsDlgButtonChecked(IDC_CHECK));
      EXPECT_TRUE(person.Release());
    } else if (turns > 9) {
      checked = dialog->IsDlgButtonChecked(IDC_CHECK) != 0;
      if (checked || turns > 100) dialog->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
  });
  ASSERT_TRUE(main.PostMessage(kOpen));
  renderer->WaitAndPump(0);
  thread.SetIdleWait(rendererWait);
  EXPECT_TRUE(checked);
}

TEST_F(ModalRenderTest, KeysTypedIntoAModalDialogReachTheFieldClickedEvenWhileTheOwnerHadTheFocus) {
  XPerson person;
  std::string why;
  if (!person.Available(why)) GTEST_FAIL() << why;
  // The person last worked in the owner: FLTK's keyboard focus lies in its window.
  Fl::focus(renderer->WidgetFor(main));
  struct Field {
    UINT id;
    const char* typed;
    const char* expected;
  };
  // Into an edit, and into the last number of an IP-address control (clicked at its end).
  const Field fields[] = {{IDC_NAME, "xy", "HubBoxxy"}, {IDC_ADDRESS, "1", "192.168.1.201"}};
  CWinThread::IdleWait rendererWait = thread.SetIdleWait(nullptr);
  int turns = 0;
  size_t field = 0;
  int typedAt = 0;
  std::vector<std::string> texts;
  thread.SetIdleWait([&](ULONGLONG deadline) {
    rendererWait(deadline);
    auto* dialog =
        main.GetOwnedWindows().empty() ? nullptr : dynamic_cast<CDialog*>(main.GetOwnedWindows().front());
    ASSERT_NE(dialog, nullptr);
    ++turns;
    if (field < std::size(fields) && turns == 5 + typedAt) {
      // A click at the field's end, then the keys.
      const Fl_Widget& widget = *renderer->WidgetFor(*dialog->GetDlgItem(fields[field].id));
      const POINT at = screenMiddle(widget);
      EXPECT_TRUE(person.Click(at.x + widget.w() / 2 - 3, at.y));
      for (int i = 0; i < 3; ++i) rendererWait(deadline);
      EXPECT_TRUE(person.Type(fields[field].typed));
    } else if (field < std::size(fields) && turns > 5 + typedAt) {
      const std::string text = dialog->GetDlgItem(fields[field].id)->GetWindowText();
      if (text == fields[field].expected || turns > typedAt + 100) {
        texts.push_back(text);
        ++field;
        typedAt = turns;
      }
    } else if (field == std::size(fields)) {
      dialog->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      ++field;
    }
  });
  ASSERT_TRUE(main.PostMessage(kOpen));
  renderer->WaitAndPump(0);
  thread.SetIdleWait(rendererWait);
  EXPECT_EQ(texts, (std::vector<std::string>{"HubBoxxy", "192.168.1.201"}));
}

TEST_F(ModalRenderTest, AfterANoticeOverADialogTheDialogsControlsTakeClicksAgain) {
  XPerson person;
  std::string why;
  if (!person.Available(why)) GTEST_FAIL() << why;
  CWinThread::IdleWait rendererWait = thread.SetIdleWait(nullptr);
  int turns = 0;
  int stage = 0;
  int stageAt = 0;
  bool noticeSeen = false;
  bool checked = false;
  const auto clickOn = [&](CWnd& control) {
    RECT at{};
    ASSERT_TRUE(renderer->ScreenRect(control, nullptr, at));
    EXPECT_TRUE(person.Click((at.left + at.right) / 2, (at.top + at.bottom) / 2));
  };
  const auto next = [&] {
    ++stage;
    stageAt = turns;
  };
  thread.SetIdleWait([&](ULONGLONG deadline) {
    rendererWait(deadline);
    ++turns;
    auto* dialog =
        main.GetOwnedWindows().empty() ? nullptr : dynamic_cast<CDialog*>(main.GetOwnedWindows().front());
    if (dialog == nullptr) return;
    auto* notice = dialog->GetOwnedWindows().empty()
                       ? nullptr
                       : dynamic_cast<CDialog*>(dialog->GetOwnedWindows().front());
    if (turns - stageAt > 150) {
      // Given up: everything is closed so the test ends.
      if (notice != nullptr) notice->PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      dialog->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return;
    }
    if (turns - stageAt < 5) return;  // the windows reach the display
    switch (stage) {
      case 0:  // Apply with an empty field
        clickOn(*dialog->GetDlgItem(IDOK));
        next();
        break;
      case 1:  // the notice is read and answered with its OK
        if (notice == nullptr) break;
        noticeSeen = true;
        clickOn(*notice->GetDlgItem(IDOK));
        next();
        break;
      case 2: {  // back in the dialog: its field takes typing, its check box and Close the clicks
        if (notice != nullptr) break;
        RECT at{};
        ASSERT_TRUE(renderer->ScreenRect(*dialog->GetDlgItem(IDC_NAME), nullptr, at));
        EXPECT_TRUE(person.Click(at.right - 3, (at.top + at.bottom) / 2));
        EXPECT_TRUE(person.Type("ab"));
        next();
        break;
      }
      case 3:
        if (dialog->GetDlgItem(IDC_NAME)->GetWindowText() != "HubBoxab") break;
        clickOn(*dialog->GetDlgItem(IDC_CHECK));
        next();
        break;
      case 4:
        checked = dialog->IsDlgButtonChecked(IDC_CHECK) != 0;
        if (!checked) break;
        clickOn(*dialog->GetDlgItem(IDCANCEL));
        next();
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(main.PostMessage(kOpenWithNotice));
  renderer->WaitAndPump(0);
  thread.SetIdleWait(rendererWait);
  EXPECT_TRUE(noticeSeen);
  EXPECT_TRUE(checked);
  EXPECT_EQ(stage, 5);
  EXPECT_EQ(main.result, IDCANCEL);
}

}  // namespace
