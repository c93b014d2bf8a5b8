#pragma once
/*
 * The dialog controls as state: static text and pictures, buttons (push, default push, check box, radio,
 * group box), edits (with the password style), drop-down list combo boxes, tab controls, IP-address
 * controls and progress bars.
 *
 * Promises:
 * - Each control's state is the truth a test asserts on and a renderer draws; the calls that set it
 *   programmatically send no notification, as on the platform, except where noted.
 * - A person's action arrives as a message to the control, posted by a renderer or a test: BM_CLICK on a
 *   button, WM_CHAR and WM_KEYDOWN on an edit or IP-address control, kInputFieldCaret on an IP-address
 *   control, kInputSelect on a combo box or tab control. The control changes its state and then tells
 *   its parent: WM_COMMAND with BN_CLICKED, EN_CHANGE or
 *   CBN_SELCHANGE (sent, lParam the control's handle), or WM_NOTIFY with TCN_SELCHANGING (a non-zero
 *   answer keeps the old tab) and TCN_SELCHANGE. A disabled control ignores the person.
 * - Radio groups: a group runs from a child with WS_GROUP (or the first child) to the next child with
 *   WS_GROUP. An automatic radio button clicked is checked and the other radio buttons of its group
 *   cleared; an automatic check box toggles.
 * - A password edit hands out its text only through GetWindowText; what it shows (GetDisplayText) is one
 *   password character per character typed, and the text it held is overwritten in memory when it is
 *   replaced or the control goes.
 * - An index a caller passes is checked: one out of range is refused with CB_ERR or -1 (or FALSE),
 *   never followed.
 * - Tab items are laid out in a fixed strip so their rectangles are state too: kTabStripTop down, items
 *   kTabItemHeight high, each 12 px plus 7 px per character wide (at least 40), from x = 2.
 * - An edit keeps a caret and a selection, in characters: typing replaces the selection, Backspace and
 *   Delete remove it or the character before or after the caret, Left, Right, Home and End move the
 *   caret (with Shift held they extend the selection); EM_SETSEL (a renderer's click or drag) and SetSel
 *   set them. A program's SetWindowText puts the caret at the text's end with nothing selected, so
 *   typing after it goes on from the text (on the platform the caret would be at the start).
 * Does not: draw, scroll, or open the combo box's list (a renderer does that and posts the pick).
 */
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/mfc/wnd.h"

// Opaque picture handles: the device-context code makes them, the controls only keep them.
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HICON__;
using HICON = HICON__*;

using DWORD_PTR = uintptr_t;

// The input a renderer posts for a person who picks an entry (wParam: the index) in a combo box's list
// or a tab of a tab control; a private message of these control classes.
constexpr UINT kInputSelect = WM_USER + 0x7E01;

constexpr UINT BM_CLICK = 0x00F5;

// Static styles (the low five bits are the kind).
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_ICON = 0x0003;
constexpr DWORD SS_BITMAP = 0x000E;
constexpr DWORD SS_TYPEMASK = 0x001F;
constexpr DWORD SS_NOTIFY = 0x0100;
constexpr DWORD SS_CENTERIMAGE = 0x0200;

// Button styles (the low four bits are the kind).
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_CHECKBOX = 0x0002;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
constexpr DWORD BS_RADIOBUTTON = 0x0004;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD BS_TYPEMASK = 0x000F;

constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// Edit styles.
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_NUMBER = 0x2000;

constexpr UINT EN_CHANGE = 0x0300;
// wParam the selection's anchor, lParam its caret end, in characters; -1 as the end is the text's end,
// -1 as the anchor removes the selection.
constexpr UINT EM_SETSEL = 0x00B1;

// Combo box styles and answers.
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_SORT = 0x0100;
constexpr int CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1;

// Tab control notifications (negative codes in an unsigned field).
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);

class CStatic : public CWnd {
 public:
  // The previous handle.
  HBITMAP SetBitmap(HBITMAP bitmap);
  HBITMAP GetBitmap() const { return bitmap_; }
  HICON SetIcon(HICON icon);
  HICON GetIcon() const { return icon_; }

 private:
  HBITMAP bitmap_ = nullptr;
  HICON icon_ = nullptr;
};

class CButton : public CWnd {
 public:
  CButton();
  // BS_ kind of the style.
  DWORD GetButtonStyle() const { return GetStyle() & BS_TYPEMASK; }
  void SetButtonStyle(DWORD style) { ModifyStyle(BS_TYPEMASK, style & BS_TYPEMASK); }
  bool IsRadio() const;
  bool IsCheckBox() const;
  // A person's click, as BM_CLICK does it (also for a test that stands in for the person).
  void Click();
  // The picture shown above the button's text (nullptr: none), owned by the caller; the previous one.
  HBITMAP SetBitmap(HBITMAP bitmap);
  HBITMAP GetBitmap() const { return bitmap_; }

 private:
  HBITMAP bitmap_ = nullptr;
};

// EN_CHANGE comes from a person's typing only; the platform also sends it for a program's SetWindowText,
// which a dialog filling its fields would take for an edit.
class CEdit : public CWnd {
 public:
  CEdit();
  ~CEdit() override;
  void SetWindowText(const std::string& text) override;
  // In characters; 0 is the platform's largest. Text set by a program is not cut.
  void SetLimitText(UINT limit);
  void LimitText(UINT limit) { SetLimitText(limit); }
  UINT GetLimitText() const { return limit_; }
  // 0 shows the text; ES_PASSWORD starts with a bullet.
  void SetPasswordChar(char32_t ch);
  char32_t GetPasswordChar() const { return passwordChar_; }
  void SetReadOnly(BOOL readOnly);
  // What a renderer may show: the text, or one password character per character.
  std::string GetDisplayText() const;
  // The selection from anchor to caret (equal: none), in characters; see EM_SETSEL.
  void SetSel(int anchor, int caret);
  // The selection's first character and the one after its last.
  void GetSel(int& start, int& end) const;
  int GetCaret() const { return caret_; }

 private:
  void typeChar(char32_t ch);
  void pressKey(WPARAM key);
  // Replaces the characters [from, to) with the UTF-8 text and puts the caret after it.
  void replace(int from, int to, const std::string& with);
  void wipe();

  int anchor_ = 0;
  int caret_ = 0;

  UINT limit_;
  char32_t passwordChar_ = 0;
};

class CComboBox : public CWnd {
 public:
  CComboBox();
  // The index of the new entry; CBS_SORT places it by text, ignoring case.
  int AddString(const std::string& text);
  // Before index; -1 appends.
  int InsertString(int index, const std::string& text);
  // The entries left, or CB_ERR.
  int DeleteString(int index);
  void ResetContent();
  int GetCount() const { return static_cast<int>(items_.size()); }
  // -1 clears the selection; an index out of range clears it too and answers CB_ERR.
  int SetCurSel(int index);
  int GetCurSel() const { return selected_; }
  // The entry's length, or CB_ERR with text untouched.
  int GetLBText(int index, std::string& text) const;
  int GetLBTextLen(int index) const;
  int SetItemData(int index, DWORD_PTR data);
  // CB_ERR for an index out of range.
  DWORD_PTR GetItemData(int index) const;
  // The first entry from after start (-1: from the top) whose text equals text ignoring case, or CB_ERR.
  int FindStringExact(int start, const std::string& text) const;
  // A person's pick: selects and sends CBN_SELCHANGE when the selection changed.
  void Select(int index);

 private:
  struct Item {
    std::string text;
    DWORD_PTR data = 0;
  };
  void showSelection();

  std::vector<Item> items_;
  int selected_ = CB_ERR;
};

constexpr LONG kTabStripTop = 2;
constexpr LONG kTabItemHeight = 20;

class CTabCtrl : public CWnd {
 public:
  CTabCtrl();
  // Before index (the count or more appends); the new index, or -1. The first tab becomes current.
  int InsertItem(int index, const std::string& text);
  BOOL DeleteItem(int index);
  BOOL DeleteAllItems();
  int GetItemCount() const { return static_cast<int>(items_.size()); }
  std::string GetItemText(int index) const;
  BOOL SetItemText(int index, const std::string& text);
  // The previous current tab or -1; no notification.
  int SetCurSel(int index);
  int GetCurSel() const { return selected_; }
  // In the control's client coordinates.
  BOOL GetItemRect(int index, RECT* rect) const;
  // FALSE: a window rectangle to its display area (below the strip); TRUE: the reverse.
  void AdjustRect(BOOL larger, RECT* rect) const;
  // A person's click on a tab: TCN_SELCHANGING, then (unless refused) the change and TCN_SELCHANGE.
  void Select(int index);

 private:
  std::vector<std::string> items_;
  int selected_ = -1;
};

// A person's click in an IP-address control: wParam the field (0-3), lParam the caret in it.
constexpr UINT kInputFieldCaret = WM_USER + 0x7E03;

// Four numbers, each edited on its own as the platform's control edits them: the focus arriving selects
// the first; a click (kInputFieldCaret) puts the caret in the number clicked; a third digit, or '.' or
// ' ' after a digit, moves on to the next number with it selected; Backspace at a number's start goes
// back into the previous one and takes its last digit; Left and Right at a number's edge cross into
// the next; Delete, Home and End stay in the number. A digit that would make a number above 255 is
// refused. Tab leaves the control like any other (the dialog's business). A renderer draws the numbers
// in four equal slots of the control's width, left to right.
class CIPAddressCtrl : public CWnd {
 public:
  CIPAddressCtrl();
  // "a.b.c.d" with decimal fields 0-255; anything else (also "") leaves the control blank.
  void SetWindowText(const std::string& text) override;
  void SetAddress(BYTE f0, BYTE f1, BYTE f2, BYTE f3);
  // The first field in the high byte.
  void SetAddress(DWORD address);
  // The number of fields that are not blank; blank fields read as 0.
  int GetAddress(BYTE& f0, BYTE& f1, BYTE& f2, BYTE& f3) const;
  int GetAddress(DWORD& address) const;
  BOOL IsBlank() const;
  void ClearAddress();
  // The digits of one field as shown (empty: blank); "" for a field out of range.
  std::string GetFieldText(int field) const;
  // The field with the caret, and the caret and selection in it, in digits.
  int GetCurrentField() const { return field_; }
  int GetFieldCaret() const { return caret_; }
  void GetFieldSel(int& start, int& end) const;
  // Puts the caret (and the selection's other end) in a field; out-of-range values are clamped.
  void SetFieldSel(int field, int anchor, int caret);

 private:
  void typeChar(char32_t ch);
  void pressKey(WPARAM key);
  void showFields();
  // Moves to another field with its whole number selected.
  void enterSelected(int field);
  // Replaces the current field's selection with text (digits) when the number stays 0-255.
  bool replaceSelection(const std::string& text);

  // Digits as typed; empty is blank.
  std::array<std::string, 4> fields_;
  int field_ = 0;
  int anchor_ = 0;
  int caret_ = 0;
};

class CProgressCtrl : public CWnd {
 public:
  CProgressCtrl();
  void SetRange(short lower, short upper) { SetRange32(lower, upper); }
  void SetRange32(int lower, int upper);
  void GetRange(int& lower, int& upper) const;
  // The previous position; the new one is kept within the range.
  int SetPos(int position);
  int GetPos() const { return position_; }
  int OffsetPos(int delta);
  int SetStep(int step);
  int GetStep() const { return step_; }
  // Advances by the step; past the upper end it starts over from the lower. The previous position.
  int StepIt();

 private:
  int clamp(int position) const;

  int lower_ = 0;
  int upper_ = 100;
  int position_ = 0;
  int step_ = 10;
};
