#include "platform/mfc/message_box.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/mfc/controls.h"
#include "platform/mfc/screen.h"

namespace {

// The box's measures in pixels: its margin, the widest its text runs before it wraps, its buttons.
constexpr int kMargin = 12;
constexpr int kWrapWidth = 420;
constexpr int kMinTextWidth = 160;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 8;
// Room the caption needs beside its text: the close box and the frame.
constexpr int kCaptionExtra = 48;

std::vector<std::pair<UINT, const char*>> buttonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO:
      return {{IDYES, "Yes"}, {IDNO, "No"}};
    default:
      return {{IDOK, "OK"}};
  }
}

class MessageBoxDialog : public CDialog {
 public:
  MessageBoxDialog(CWnd* owner, std::string text, UINT type)
      : CDialog(owner), text_(std::move(text)), type_(type) {
    for (UINT id : {IDYES, IDNO}) OnCommand(id, [this, id] { EndDialog(static_cast<int>(id)); });
  }

  // The box's size for its text, caption and buttons, centred on its owner (on the work area when it
  // has none shown), and kept on the work area.
  RECT Placement(const std::string& caption) const {
    const mfc::TextExtent text = mfc::MeasureText(text_, kWrapWidth);
    const auto count = static_cast<int>(buttonsOf(type_).size());
    const int buttons = count * kButtonWidth + (count - 1) * kButtonGap;
    const int captionWidth = mfc::MeasureText(caption).width + kCaptionExtra;
    const int width =
        std::max({text.width, buttons, kMinTextWidth, captionWidth - 2 * kMargin}) + 2 * kMargin;
    const int height = kMargin + text.height + kMargin + kButtonHeight + kMargin;
    RECT area{};
    SystemParametersInfo(SPI_GETWORKAREA, 0, &area, 0);
    RECT around = area;
    if (CWnd* owner = GetOwner(); owner != nullptr && owner->IsWindowVisible() && !owner->IsIconic())
      around = owner->GetWindowRect();
    LONG left = around.left + (around.Width() - width) / 2;
    LONG top = around.top + (around.Height() - height) / 2;
    left = std::max(area.left, std::min(left, area.right - width));
    top = std::max(area.top, std::min(top, area.bottom - height));
    return RECT{left, top, left + width, top + height};
  }

 protected:
  BOOL OnInitDialog() override {
    const RECT area = GetClientRect();
    const mfc::TextExtent text = mfc::MeasureText(text_, kWrapWidth);
    text_control_.Create(text_, RECT{kMargin, kMargin, kMargin + text.width, kMargin + text.height}, this,
                         kMessageBoxTextId, SS_LEFT);
    // The buttons in a row, centred under the text; the first is the default.
    const std::vector<std::pair<UINT, const char*>> buttons = buttonsOf(type_);
    const auto count = static_cast<LONG>(buttons.size());
    LONG left = (area.right - (count * kButtonWidth + (count - 1) * kButtonGap)) / 2;
    const LONG top = area.bottom - kMargin - kButtonHeight;
    for (const auto& [id, caption] : buttons) {
      auto button = std::make_unique<CButton>();
      button->Create(caption, RECT{left, top, left + kButtonWidth, top + kButtonHeight}, this, id,
                     (id == buttons.front().first ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP);
      left += kButtonWidth + kButtonGap;
      buttons_.push_back(std::move(button));
    }
    buttons_.front()->SetFocus();
    return FALSE;
  }

 private:
  std::string text_;
  UINT type_;
  CStatic text_control_;
  std::vector<std::unique_ptr<CButton>> buttons_;
};

}  // namespace

int MessageBox(CWnd* owner, const std::string& text, const std::string& caption, UINT type) {
  MessageBoxDialog box(owner, text, type);
  box.SetWindowText(caption);
  box.MoveWindow(box.Placement(caption));
  return static_cast<int>(box.DoModal());
}
