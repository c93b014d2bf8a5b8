/*
 * Keeps the state of simple window controls (text, selection, caret, check marks, positions) and
 * turns user input into changes of it; nothing here draws. The constructors hook input messages to
 * handlers, which ignore input while the control is disabled. A handler updates the state first
 * and then notifies the parent, so the parent's callback reads the new values. Setters called by
 * the program, such as SetCurSel or SetAddress, change the same state without such a notification
 * here. Text is UTF-8, while carets, selections and limits count characters, so the helpers at the
 * top convert between characters and bytes.
 */
#include "platform/mfc/controls.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Counted in characters, like each value held in limit_.
constexpr UINT kDefaultEditLimit = 30000;
constexpr UINT kLargestEditLimit = 0x7FFFFFFE;
constexpr char32_t kDefaultPasswordChar = U'\u25CF';

// UTF-8 bytes after the first of a character have the form 10xxxxxx; counting the other bytes
// therefore counts characters.
bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

size_t codePoints(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return !isContinuation(static_cast<unsigned char>(c)); }));
}

// Picks one to four bytes by the size of the code point: U+25CF takes the three-byte branch and
// becomes E2 97 8F. It does no checking of its own; typeChar filters with printable first.
void appendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

// A character a person can type into a text field: no control characters, no surrogates.
bool printable(char32_t ch) {
  return ch >= 0x20 && ch != 0x7F && !(ch >= 0x80 && ch < 0xA0) && !(ch >= 0xD800 && ch < 0xE000) &&
         ch <= 0x10FFFF;
}

// The byte where the character at this index starts (the text's size past its end).
size_t byteOfCharacter(const std::string& text, int index) {
  // Starts at -1 so that the first leading byte counts as index 0. For "aéb", index 2 gives byte
  // 3, since é takes bytes 1 and 2. An index equal to the character count gives the size, which
  // makes the result usable as an end position.
  int seen = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i])) && ++seen == index) return i;
  }
  return text.size();
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  // The size test comes first because std::equal reads as many bytes of b as a has. The casts
  // matter: tolower is undefined for negative char values, which UTF-8 bytes can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool lessIgnoringCase(const std::string& a, const std::string& b) {
  // A strict order, as upper_bound in AddString needs: texts that differ only in case are
  // equivalent, and a prefix sorts before the longer text.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Overwrites a string's bytes where they lie, so a secret does not linger in freed memory.
void scrub(std::string& text) {
  // Writing through volatile keeps the compiler from dropping the stores as dead when the string
  // is about to be freed. The length stays the same; the content becomes zero bytes.
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
}

}  // namespace

// ---- CStatic

HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
  // The old handle is returned, not destroyed, so releasing it is left to the caller.
  HBITMAP previous = bitmap_;
  bitmap_ = bitmap;
  return previous;
}

HICON CStatic::SetIcon(HICON icon) {
  HICON previous = icon_;
  icon_ = icon;
  return previous;
}

// ---- CButton

CButton::CButton() {
  OnMessage(BM_CLICK, [this](WPARAM, LPARAM) {
    Click();
    return 0;
  });
}

bool CButton::IsRadio() const {
  // Both the manual and the automatic style count, so Click also clears manual radio buttons in
  // the group of an automatic one.
  return GetButtonStyle() == BS_RADIOBUTTON || GetButtonStyle() == BS_AUTORADIOBUTTON;
}

bool CButton::IsCheckBox() const {
  return GetButtonStyle() == BS_CHECKBOX || GetButtonStyle() == BS_AUTOCHECKBOX;
}

HBITMAP CButton::SetBitmap(HBITMAP bitmap) {
  HBITMAP previous = bitmap_;
  bitmap_ = bitmap;
  return previous;
}

void CButton::Click() {
  if (GetSafeHwnd() == nullptr || !IsWindowEnabled() || GetButtonStyle() == BS_GROUPBOX) return;
  // Only the automatic styles change their own mark. For a plain check box or radio button the
  // parent gets BN_CLICKED and decides.
  if (GetButtonStyle() == BS_AUTOCHECKBOX) SetCheck(!GetCheck());
  if (GetButtonStyle() == BS_AUTORADIOBUTTON && GetParent() != nullptr) {
    // The group around this button: back to its WS_GROUP start, forward to the next start.
    const std::vector<CWnd*>& siblings = GetParent()->GetChildren();
    // The search must succeed, since self + 1 is formed below: a button has to be in its parent's
    // child list.
    auto self = std::find(siblings.begin(), siblings.end(), this);
    auto first = self;
    while (first != siblings.begin() && !((*first)->GetStyle() & WS_GROUP)) --first;
    auto last = self + 1;
    while (last != siblings.end() && !((*last)->GetStyle() & WS_GROUP)) ++last;
    // With children A (WS_GROUP), B, C (WS_GROUP), D, a click on B gives the range A to B: A is
    // cleared, C and D keep their marks. Children in the range that are not radio buttons are
    // passed over.
    for (auto it = first; it != last; ++it)
      if (auto* radio = dynamic_cast<CButton*>(*it); radio != nullptr && radio->IsRadio() && radio != this)
        radio->SetCheck(FALSE);
    SetCheck(TRUE);
  }
  SetFocus();
  // Sent last, so the parent sees the new mark and focus. It is sent even when the radio button
  // was already checked.
  CommandParent(BN_CLICKED);
}

// ---- CEdit

CEdit::CEdit() : limit_(kDefaultEditLimit) {
  // Characters and Backspace arrive as WM_CHAR and go to typeChar; Delete and the caret keys
  // arrive as WM_KEYDOWN and go to pressKey.
  OnMessage(WM_CHAR, [this](WPARAM ch, LPARAM) {
    typeChar(static_cast<char32_t>(ch));
    return 0;
  });
  OnMessage(WM_KEYDOWN, [this](WPARAM key, LPARAM) {
    pressKey(key);
    return 0;
  });
  OnMessage(EM_SETSEL, [this](WPARAM anchor, LPARAM caret) {
    // The cast through intptr_t turns an unsigned WPARAM back into a negative number, so -1 keeps
    // its meaning in SetSel.
    SetSel(static_cast<int>(static_cast<intptr_t>(anchor)), static_cast<int>(caret));
    return 0;
  });
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
    // The style is looked at on creation because the constructor runs before the window has one. A
    // mask character chosen earlier through SetPasswordChar is kept.
    if ((GetStyle() & ES_PASSWORD) && passwordChar_ == 0) passwordChar_ = kDefaultPasswordChar;
    return 0;
  });
}

CEdit::~CEdit() {
  wipe();
}

void CEdit::wipe() {
  // Casts away const to overwrite the stored text itself rather than a copy. Afterwards the window
  // text is zero bytes of the same length, so the callers replace or destroy it right away.
  if (passwordChar_ != 0 || (GetStyle() & ES_PASSWORD)) scrub(const_cast<std::string&>(GetWindowText()));
}

void CEdit::SetWindowText(const std::string& text) {
  // The old password is overwritten before the base class can release its buffer. The new text
  // must therefore not be a reference to this control's own text; replace passes a copy. The
  // typing limit is not applied here.
  wipe();
  CWnd::SetWindowText(text);
  anchor_ = caret_ = static_cast<int>(codePoints(text));
}

void CEdit::SetSel(int anchor, int caret) {
  const int length = static_cast<int>(codePoints(GetWindowText()));
  // The caret is settled first because a negative anchor copies it. With five characters, (0, -1)
  // selects everything from 0 to 5, and (-1, 2) selects nothing and puts the caret at 2.
  caret = caret < 0 || caret > length ? length : caret;
  anchor = anchor < 0 ? caret : std::min(anchor, length);
  anchor_ = anchor;
  caret_ = caret;
}

void CEdit::GetSel(int& start, int& end) const {
  // The anchor may lie after the caret, as after selecting leftwards with Shift; callers get the
  // two in order.
  start = std::min(anchor_, caret_);
  end = std::max(anchor_, caret_);
}

void CEdit::replace(int from, int to, const std::string& with) {
  const std::string& now = GetWindowText();
  std::string next;
  // Room for the whole text up front: a password is never copied into a second, unscrubbed buffer.
  next.reserve(now.size() + with.size());
  next = now;
  // Positions come in as characters and are turned into bytes here, so a replacement never splits
  // a multi-byte character.
  const size_t start = byteOfCharacter(next, from);
  next.replace(start, byteOfCharacter(next, to) - start, with);
  SetWindowText(next);
  // The working copy held the plain text as well, so it is overwritten before its memory is freed.
  scrub(next);
  // SetWindowText left the caret at the end of the text; it belongs right after the inserted part.
  // This precedes EN_CHANGE so that the parent sees the final caret.
  anchor_ = caret_ = from + static_cast<int>(codePoints(with));
  CommandParent(EN_CHANGE);
}

void CEdit::pressKey(WPARAM key) {
  if (!IsWindowEnabled()) return;
  const int length = static_cast<int>(codePoints(GetWindowText()));
  int start = 0, end = 0;
  GetSel(start, end);
  if (key == VK_DELETE) {
    // Read-only blocks deletion only; the caret keys below still work.
    if (GetStyle() & ES_READONLY) return;
    // With nothing selected, Delete takes the character after the caret. At the end of the text
    // nothing is replaced and no EN_CHANGE is sent.
    if (start == end && end < length) ++end;
    if (start != end) replace(start, end, {});
    return;
  }
  // Movement starts from the caret even when text is selected: with anchor 1 and caret 3, Left
  // without Shift leaves both at 2.
  int caret = caret_;
  switch (key) {
    case VK_LEFT:
      caret = std::max(caret - 1, 0);
      break;
    case VK_RIGHT:
      caret = std::min(caret + 1, length);
      break;
    case VK_HOME:
      caret = 0;
      break;
    case VK_END:
      caret = length;
      break;
    default:
      return;
  }
  caret_ = caret;
  // GetKeyState is negative while the key is down. With Shift held the anchor stays and the
  // selection grows or shrinks; otherwise it collapses to the caret.
  if (GetKeyState(static_cast<int>(VK_SHIFT)) >= 0) anchor_ = caret;
}

void CEdit::SetLimitText(UINT limit) {
  // Zero asks for the largest limit. Text already longer than the new limit is not cut; only
  // further typing is refused.
  limit_ = limit == 0 ? kLargestEditLimit : limit;
}

void CEdit::SetPasswordChar(char32_t ch) {
  // The mask character and ES_PASSWORD change together: wipe looks at both, and GetDisplayText at
  // the character alone.
  passwordChar_ = ch;
  if (ch != 0)
    ModifyStyle(0, ES_PASSWORD);
  else
    ModifyStyle(ES_PASSWORD, 0);
}

void CEdit::SetReadOnly(BOOL readOnly) {
  ModifyStyle(readOnly ? 0 : ES_READONLY, readOnly ? ES_READONLY : 0);
}

std::string CEdit::GetDisplayText() const {
  if (passwordChar_ == 0) return GetWindowText();
  std::string shown;
  // One mask per character, not per byte: "aé" is three bytes but shows two masks.
  for (size_t i = codePoints(GetWindowText()); i > 0; --i) appendUtf8(shown, passwordChar_);
  return shown;
}

void CEdit::typeChar(char32_t ch) {
  if (!IsWindowEnabled() || (GetStyle() & ES_READONLY)) return;
  int start = 0, end = 0;
  GetSel(start, end);
  // Handled before the printable test, which would reject Backspace as a control character.
  if (ch == VK_BACK) {
    if (start == end && start > 0) --start;
    if (start != end) replace(start, end, {});
    return;
  }
  // Selected characters are about to be replaced, so they do not count: at a limit of 5 with 5
  // characters, 2 of them selected, 3 remain and the new one fits.
  if (!printable(ch) || codePoints(GetWindowText()) - static_cast<size_t>(end - start) >= limit_) return;
  if ((GetStyle() & ES_NUMBER) && (ch < U'0' || ch > U'9')) return;
  std::string typed;
  appendUtf8(typed, ch);
  replace(start, end, typed);
}

// ---- CComboBox

CComboBox::CComboBox() {
  OnMessage(kInputSelect, [this](WPARAM index, LPARAM) {
    // A user's choice goes through Select, which notifies the parent; SetCurSel does not.
    Select(static_cast<int>(index));
    return 0;
  });
}

void CComboBox::showSelection() {
  // The window text mirrors the selected entry and is blank without one. Callers must bring
  // selected_ into range first, because it is used as an index.
  CWnd::SetWindowText(selected_ >= 0 ? items_[static_cast<size_t>(selected_)].text : std::string());
}

int CComboBox::AddString(const std::string& text) {
  auto at = items_.end();
  if (GetStyle() & CBS_SORT)
    at = std::upper_bound(items_.begin(), items_.end(), text, [](const std::string& t, const Item& item) {
      return lessIgnoringCase(t, item.text);
    });
  int index = static_cast<int>(at - items_.begin());
  return InsertString(index, text);
}

int CComboBox::InsertString(int index, const std::string& text) {
  if (index == -1) index = GetCount();
  if (index < 0 || index > GetCount()) return CB_ERR;
  items_.insert(items_.begin() + index, Item{text, 0});
  // Keeps the same entry selected when it moves down: with entry 2 selected, an insertion at 2
  // makes it 3. The shown text does not change.
  if (selected_ >= index) ++selected_;
  return index;
}

int CComboBox::DeleteString(int index) {
  if (index < 0 || index >= GetCount()) return CB_ERR;
  items_.erase(items_.begin() + index);
  // Removing the selected entry leaves none selected and the text blank; removing an earlier one
  // shifts the index down so that it still names the same entry.
  if (selected_ == index)
    selected_ = CB_ERR;
  else if (selected_ > index)
    --selected_;
  showSelection();
  return GetCount();
}

void CComboBox::ResetContent() {
  items_.clear();
  selected_ = CB_ERR;
  showSelection();
}

int CComboBox::SetCurSel(int index) {
  // An index out of range, such as -1, clears the selection and returns CB_ERR.
  selected_ = index >= 0 && index < GetCount() ? index : CB_ERR;
  showSelection();
  return selected_;
}

int CComboBox::GetLBText(int index, std::string& text) const {
  if (index < 0 || index >= GetCount()) return CB_ERR;
  text = items_[static_cast<size_t>(index)].text;
  // The length is in bytes, not characters. On a bad index the caller's string is left untouched.
  return static_cast<int>(text.size());
}

int CComboBox::GetLBTextLen(int index) const {
  if (index < 0 || index >= GetCount()) return CB_ERR;
  return static_cast<int>(items_[static_cast<size_t>(index)].text.size());
}

int CComboBox::SetItemData(int index, DWORD_PTR data) {
  if (index < 0 || index >= GetCount()) return CB_ERR;
  items_[static_cast<size_t>(index)].data = data;
  return 0;
}

DWORD_PTR CComboBox::GetItemData(int index) const {
  // The error value is converted to unsigned, so item data with that same value cannot be told
  // from a failure.
  if (index < 0 || index >= GetCount()) return static_cast<DWORD_PTR>(CB_ERR);
  return items_[static_cast<size_t>(index)].data;
}

int CComboBox::FindStringExact(int start, const std::string& text) const {
  int count = GetCount();
  if (count == 0) return CB_ERR;
  // The search begins after start and looks at start itself last: with four entries and start 2
  // the order is 3, 0, 1, 2. A start out of range begins at 0.
  int from = start >= 0 && start < count ? start + 1 : 0;
  // The search wraps round to the entries before start, as on the platform.
  for (int i = 0; i < count; ++i) {
    int index = (from + i) % count;
    if (equalIgnoringCase(items_[static_cast<size_t>(index)].text, text)) return index;
  }
  return CB_ERR;
}

void CComboBox::Select(int index) {
  if (!IsWindowEnabled() || index < 0 || index >= GetCount()) return;
  // Choosing the current entry again is no change, so no CBN_SELCHANGE is sent.
  if (index == selected_) return;
  SetCurSel(index);
  CommandParent(CBN_SELCHANGE);
}

// ---- CTabCtrl

CTabCtrl::CTabCtrl() {
  OnMessage(kInputSelect, [this](WPARAM index, LPARAM) {
    Select(static_cast<int>(index));
    return 0;
  });
}

int CTabCtrl::InsertItem(int index, const std::string& text) {
  if (index < 0) return -1;
  // An index past the end appends.
  index = std::min(index, GetItemCount());
  items_.insert(items_.begin() + index, text);
  // Whenever no tab is selected, tab 0 becomes the selected one, even if the new tab went in
  // elsewhere. Otherwise the selection follows its tab as it moves right.
  if (selected_ == -1)
    selected_ = 0;
  else if (selected_ >= index)
    ++selected_;
  return index;
}

BOOL CTabCtrl::DeleteItem(int index) {
  if (index < 0 || index >= GetItemCount()) return FALSE;
  items_.erase(items_.begin() + index);
  if (selected_ == index)
    selected_ = -1;
  else if (selected_ > index)
    --selected_;
  return TRUE;
}

BOOL CTabCtrl::DeleteAllItems() {
  items_.clear();
  selected_ = -1;
  return TRUE;
}

std::string CTabCtrl::GetItemText(int index) const {
  return index >= 0 && index < GetItemCount() ? items_[static_cast<size_t>(index)] : std::string();
}

BOOL CTabCtrl::SetItemText(int index, const std::string& text) {
  if (index < 0 || index >= GetItemCount()) return FALSE;
  items_[static_cast<size_t>(index)] = text;
  return TRUE;
}

int CTabCtrl::SetCurSel(int index) {
  if (index < 0 || index >= GetItemCount()) return -1;
  // Returns the former index, which is also -1 if no tab was selected.
  int previous = selected_;
  selected_ = index;
  return previous;
}

BOOL CTabCtrl::GetItemRect(int index, RECT* rect) const {
  if (rect == nullptr || index < 0 || index >= GetItemCount()) return FALSE;
  // Tabs lie side by side from x = 2, each as wide as its text needs but at least 40. "General"
  // has seven characters and takes 12 + 49 = 61, so the next tab starts at 63.
  LONG left = 2;
  // Needs no end condition: the index was checked above, so the loop returns on reaching it.
  for (int i = 0;; ++i) {
    LONG width = std::max<LONG>(40, 12 + 7 * static_cast<LONG>(codePoints(items_[static_cast<size_t>(i)])));
    if (i == index) {
      *rect = RECT{left, kTabStripTop, left + width, kTabStripTop + kTabItemHeight};
      return TRUE;
    }
    left += width;
  }
}

void CTabCtrl::AdjustRect(BOOL larger, RECT* rect) const {
  if (rect == nullptr) return;
  // The display area lies below the strip, inside a 2 px border.
  const LONG strip = kTabStripTop + kTabItemHeight;
  // With larger set, a display area is turned into the window around it; otherwise a window is
  // turned into its display area.
  if (larger) {
    *rect = RECT{rect->left - 2, rect->top - strip - 2, rect->right + 2, rect->bottom + 2};
  } else {
    *rect = RECT{rect->left + 2, rect->top + strip + 2, rect->right - 2, rect->bottom - 2};
    // A window too small for strip and border gives an empty area rather than an inverted one.
    rect->right = std::max(rect->right, rect->left);
    rect->bottom = std::max(rect->bottom, rect->top);
  }
}

void CTabCtrl::Select(int index) {
  if (!IsWindowEnabled() || index < 0 || index >= GetItemCount() || index == selected_) return;
  NMHDR header{};
  // A nonzero answer refuses the change. The parent still sees the old index during this call and
  // the new one during TCN_SELCHANGE.
  if (NotifyParent(header, TCN_SELCHANGING) != 0) return;
  // The parent's handler may have changed the tabs.
  if (index >= GetItemCount()) return;
  selected_ = index;
  NotifyParent(header, TCN_SELCHANGE);
}

// ---- CIPAddressCtrl

CIPAddressCtrl::CIPAddressCtrl() {
  OnMessage(WM_CHAR, [this](WPARAM ch, LPARAM) {
    typeChar(static_cast<char32_t>(ch));
    return 0;
  });
  OnMessage(WM_KEYDOWN, [this](WPARAM key, LPARAM) {
    pressKey(key);
    return 0;
  });
  OnMessage(kInputFieldCaret, [this](WPARAM field, LPARAM caret) {
    if (IsWindowEnabled()) SetFieldSel(static_cast<int>(field), static_cast<int>(caret), static_cast<int>(caret));
    return 0;
  });
  OnMessage(WM_SETFOCUS, [this](WPARAM, LPARAM) {
    // Selecting the whole first number lets the first digit typed replace it.
    enterSelected(0);
    return 0;
  });
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
    // The text given at creation is the address, like one set later.
    SetWindowText(GetWindowText());
    return 0;
  });
}

void CIPAddressCtrl::showFields() {
  // Blank fields read as 0, as the platform's control reports them.
  std::string text;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) text += '.';
    // Going through a number drops leading zeros in the shown text: a field typed as "007" keeps
    // its digits but reads as 7. Fields hold at most three digits, so stoi cannot fail.
    text += fields_[i].empty() ? "0" : std::to_string(std::stoi(fields_[i]));
  }
  CWnd::SetWindowText(text);
}

void CIPAddressCtrl::SetWindowText(const std::string& text) {
  std::array<std::string, 4> parsed;
  size_t start = 0;
  bool ok = true;
  for (size_t i = 0; i < parsed.size() && ok; ++i) {
    // The last part takes the rest of the text, so a fifth number ends up in it and fails the
    // check below. A missing dot fails at once.
    size_t end = i + 1 < parsed.size() ? text.find('.', start) : text.size();
    if (end == std::string::npos) {
      ok = false;
      break;
    }
    std::string part = text.substr(start, end - start);
    int value = -1;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not part of a number, so comparing ptr with
    // the end rejects trailing characters. It accepts a minus sign, hence the test for negative
    // values.
    ok = !part.empty() && part.size() <= 3 && ec == std::errc() && ptr == part.data() + part.size() &&
         value >= 0 && value <= 255;
    parsed[i] = std::to_string(value);
    start = end + 1;
  }
  // All or nothing: one bad part blanks all four fields. The text was read completely by now, so
  // it may be the control's own window text, which showFields overwrites.
  if (ok)
    fields_ = parsed;
  else
    fields_ = {};
  showFields();
  SetFieldSel(field_, 0, static_cast<int>(fields_[static_cast<size_t>(field_)].size()));
}

void CIPAddressCtrl::SetAddress(BYTE f0, BYTE f1, BYTE f2, BYTE f3) {
  fields_ = {std::to_string(f0), std::to_string(f1), std::to_string(f2), std::to_string(f3)};
  showFields();
  SetFieldSel(field_, 0, static_cast<int>(fields_[static_cast<size_t>(field_)].size()));
}

void CIPAddressCtrl::SetAddress(DWORD address) {
  // The first field is the highest byte: 0x01020304 gives 1, 2, 3, 4.
  SetAddress(static_cast<BYTE>(address >> 24), static_cast<BYTE>(address >> 16),
             static_cast<BYTE>(address >> 8), static_cast<BYTE>(address));
}

int CIPAddressCtrl::GetAddress(BYTE& f0, BYTE& f1, BYTE& f2, BYTE& f3) const {
  BYTE* out[] = {&f0, &f1, &f2, &f3};
  int filled = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    *out[i] = fields_[i].empty() ? 0 : static_cast<BYTE>(std::stoi(fields_[i]));
    filled += fields_[i].empty() ? 0 : 1;
  }
  // Blank fields read as 0, so only this count tells them from a typed 0.
  return filled;
}

int CIPAddressCtrl::GetAddress(DWORD& address) const {
  BYTE f[4];
  int filled = GetAddress(f[0], f[1], f[2], f[3]);
  // Each byte is widened before the shift; otherwise it would be promoted to int, and a first
  // field of 128 or more would reach the sign bit.
  address = (DWORD{f[0]} << 24) | (DWORD{f[1]} << 16) | (DWORD{f[2]} << 8) | DWORD{f[3]};
  return filled;
}

BOOL CIPAddressCtrl::IsBlank() const {
  return std::all_of(fields_.begin(), fields_.end(), [](const std::string& f) { return f.empty(); });
}

void CIPAddressCtrl::ClearAddress() {
  fields_ = {};
  field_ = anchor_ = caret_ = 0;
  showFields();
}

std::string CIPAddressCtrl::GetFieldText(int field) const {
  return field >= 0 && field < 4 ? fields_[static_cast<size_t>(field)] : std::string();
}

void CIPAddressCtrl::GetFieldSel(int& start, int& end) const {
  start = std::min(anchor_, caret_);
  end = std::max(anchor_, caret_);
}

void CIPAddressCtrl::SetFieldSel(int field, int anchor, int caret) {
  // Keeps field_ within 0 to 3 and both ends within the field's text, which the unchecked indexing
  // elsewhere relies on. Fields hold only digits, so bytes and characters are the same here.
  field_ = std::clamp(field, 0, 3);
  const int length = static_cast<int>(fields_[static_cast<size_t>(field_)].size());
  anchor_ = std::clamp(anchor, 0, length);
  caret_ = std::clamp(caret, 0, length);
}

void CIPAddressCtrl::enterSelected(int field) {
  SetFieldSel(field, 0, static_cast<int>(GetFieldText(field).size()));
}

bool CIPAddressCtrl::replaceSelection(const std::string& text) {
  std::string& field = fields_[static_cast<size_t>(field_)];
  int start = 0, end = 0;
  GetFieldSel(start, end);
  std::string next = field;
  next.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), text);
  // Checked on a copy, so a refused edit changes nothing and sends nothing: 6 typed after "25"
  // would make 256. The length test comes first and keeps long text away from stoi.
  if (next.size() > 3 || (!next.empty() && std::stoi(next) > 255)) return false;
  field = next;
  anchor_ = caret_ = start + static_cast<int>(text.size());
  showFields();
  CommandParent(EN_CHANGE);
  return true;
}

void CIPAddressCtrl::typeChar(char32_t ch) {
  if (!IsWindowEnabled()) return;
  const int length = static_cast<int>(fields_[static_cast<size_t>(field_)].size());
  int start = 0, end = 0;
  GetFieldSel(start, end);
  if (ch >= U'0' && ch <= U'9') {
    // A full number with the caret at its end: the digit starts the next number.
    if (length == 3 && start == end && end == length) {
      if (field_ == 3) return;
      enterSelected(field_ + 1);
    }
    if (!replaceSelection(std::string(1, static_cast<char>(ch)))) return;
    // Reads the field again because the edit changed it. The third digit moves on with the next
    // number selected, so the next digit replaces that one; a digit inserted before the end does
    // not move on.
    if (fields_[static_cast<size_t>(field_)].size() == 3 && caret_ == 3 && field_ < 3) enterSelected(field_ + 1);
  } else if (ch == U'.' || ch == U' ') {
    // Only after a digit: a dot typed just after a number filled itself lands on the next, selected,
    // number and is taken for the move already made.
    if (length > 0 && start == end && start > 0 && field_ < 3) enterSelected(field_ + 1);
  } else if (ch == VK_BACK) {
    if (start == end && start == 0) {
      if (field_ == 0) return;
      // Back across the dot: the previous number loses its last digit.
      const int previous = field_ - 1;
      const int previousLength = static_cast<int>(GetFieldText(previous).size());
      SetFieldSel(previous, previousLength, previousLength);
      // An empty previous number has nothing to delete, so only the caret moves.
      if (previousLength == 0) return;
      start = previousLength - 1;
      end = previousLength;
    } else if (start == end) {
      --start;
    }
    // replaceSelection works on the stored selection, so the range to delete has to be set first.
    // From the start of a field after "12", this selects 1 to 2 of that field and leaves "1".
    SetFieldSel(field_, start, end);
    replaceSelection({});
  }
}

void CIPAddressCtrl::pressKey(WPARAM key) {
  if (!IsWindowEnabled()) return;
  const int length = static_cast<int>(fields_[static_cast<size_t>(field_)].size());
  int start = 0, end = 0;
  GetFieldSel(start, end);
  switch (key) {
    case VK_DELETE:
      // Delete stays within its number: at the end of a field it does nothing, unlike Backspace at
      // the start.
      if (start == end && end < length) ++end;
      if (start != end) {
        SetFieldSel(field_, start, end);
        replaceSelection({});
      }
      return;
    case VK_LEFT:
      // A selection collapses to its left end before the caret moves. At the start of a field the
      // caret goes to the end of the previous one: position 3 is cut to that field's length.
      if (start != end)
        SetFieldSel(field_, start, start);
      else if (caret_ > 0)
        SetFieldSel(field_, caret_ - 1, caret_ - 1);
      else if (field_ > 0)
        SetFieldSel(field_ - 1, 3, 3);
      return;
    case VK_RIGHT:
      if (start != end)
        SetFieldSel(field_, end, end);
      else if (caret_ < length)
        SetFieldSel(field_, caret_ + 1, caret_ + 1);
      else if (field_ < 3)
        SetFieldSel(field_ + 1, 0, 0);
      return;
    case VK_HOME:
      SetFieldSel(field_, 0, 0);
      return;
    case VK_END:
      SetFieldSel(field_, length, length);
      return;
    default:
      return;
  }
}

// ---- CProgressCtrl

CProgressCtrl::CProgressCtrl() = default;

int CProgressCtrl::clamp(int position) const {
  // The range may be given upside down, but std::clamp requires its lower bound not to exceed the
  // upper one.
  return std::clamp(position, std::min(lower_, upper_), std::max(lower_, upper_));
}

void CProgressCtrl::SetRange32(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  position_ = clamp(position_);
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
  lower = lower_;
  upper = upper_;
}

int CProgressCtrl::SetPos(int position) {
  int previous = position_;
  position_ = clamp(position);
  return previous;
}

int CProgressCtrl::OffsetPos(int delta) {
  // Adding in 64 bits avoids int overflow; the sum is cut to the int range before SetPos fits it
  // to the bar's range.
  return SetPos(static_cast<int>(
      std::clamp<long long>(static_cast<long long>(position_) + delta, INT32_MIN, INT32_MAX)));
}

int CProgressCtrl::SetStep(int step) {
  int previous = step_;
  step_ = step;
  return previous;
}

int CProgressCtrl::StepIt() {
  int previous = position_;
  long long next = static_cast<long long>(position_) + step_;
  long long span = static_cast<long long>(upper_) - lower_;
  // Steps past an end wrap by the overshoot. On 0 to 100, a step of 10 from 95 gives 105 and lands
  // on 5; a step of -10 from 3 gives -7 and lands on 93. Reaching 100 exactly does not wrap. An
  // empty or reversed range skips the wrap, which also avoids a remainder by zero, and is only
  // clamped.
  if (span > 0 && next > upper_)
    next = lower_ + (next - upper_) % span;
  else if (span > 0 && next < lower_)
    next = upper_ - (lower_ - next) % span;
  position_ = clamp(static_cast<int>(std::clamp<long long>(next, INT32_MIN, INT32_MAX)));
  return previous;
}
