#include "platform/mfc/message_box.h"

#include <memory>
#include <vector>

namespace {

class MessageBoxDialog : public CDialog {
 public:
  MessageBoxDialog(CWnd* owner, std::string text, UINT type)
      : CDialog(owner), text_(std::move(text)), type_(type) {
    for (UINT id : {IDYES, IDNO}) OnCommand(id, [this, id] { EndDialog(static_cast<int>(id)); });
  }

 protected:
  BOOL OnInitDialog() override {
    const RECT area = GetClientRect();
    add(text_, RECT{10, 10, area.right - 10, area.bottom - 40}, kMessageBoxTextId);
    std::vector<std::pair<UINT, const char*>> buttons;
    switch (type_ & MB_TYPEMASK) {
      case MB_OKCANCEL:
        buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        break;
      case MB_YESNO:
        buttons = {{IDYES, "Yes"}, {IDNO, "No"}};
        break;
      default:
        buttons = {{IDOK, "OK"}};
        break;
    }
    LONG right = area.right - 10;
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
      add(it->second, RECT{right - 75, area.bottom - 33, right, area.bottom - 10}, it->first);
      right -= 85;
    }
    return TRUE;
  }

 private:
  void add(const std::string& text, const RECT& rect, UINT id) {
    auto child = std::make_unique<CWnd>();
    child->Create(text, rect, this, id);
    children_.push_back(std::move(child));
  }

  std::string text_;
  UINT type_;
  std::vector<std::unique_ptr<CWnd>> children_;
};

}  // namespace

int MessageBox(CWnd* owner, const std::string& text, const std::string& caption, UINT type) {
  MessageBoxDialog box(owner, text, type);
  box.SetWindowText(caption);
  box.MoveWindow(RECT{0, 0, 320, 130});
  return static_cast<int>(box.DoModal());
}
