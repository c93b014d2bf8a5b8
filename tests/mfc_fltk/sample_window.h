#pragma once
// A small window with a tree of servers and their devices above a button, as Hub Desk's main window
// lays them out; it counts what reaches its handlers.
#include <functional>

#include "platform/mfc/tree_ctrl.h"

class SampleWindow : public CWnd {
 public:
  static constexpr UINT kButtonId = 1001;
  static constexpr UINT kTreeId = 1002;

  SampleWindow() {
    OnCommand(kButtonId, [this] { ++presses; });
    OnMessage(WM_SIZE, [this](WPARAM, LPARAM) {
      if (onSize) onSize();
      return 0;
    });
    OnNotify(NM_CUSTOMDRAW, kTreeId, [this](NMHDR& header) -> LRESULT {
      return onCustomDraw ? onCustomDraw(reinterpret_cast<NMTVCUSTOMDRAW&>(header)) : CDRF_DODEFAULT;
    });
    for (UINT code : {NM_CLICK, NM_DBLCLK, NM_RCLICK}) {
      OnNotify(code, kTreeId, [this](NMHDR& header) {
        if (header.code == NM_CLICK) ++treeClicks;
        if (onTreeNotify) onTreeNotify(header.code);
        return 0;
      });
    }
  }

  // On a thread with a CWinThread.
  bool Build() {
    if (!Create("Hub Desk", RECT{40, 40, 440, 340}, nullptr, 0)) return false;
    if (!tree.Create("", RECT{0, 0, 400, 260}, this, kTreeId)) return false;
    if (!button.Create("Refresh", RECT{300, 266, 392, 292}, this, kButtonId)) return false;
    server = tree.InsertItem("Box - 10.0.0.1");
    printer = tree.InsertItem("Printer", server);
    scanner = tree.InsertItem("Scanner", server);
    other = tree.InsertItem("Box - 10.0.0.12");
    tree.Expand(server, TVE_EXPAND);
    return true;
  }

  CTreeCtrl tree;
  CWnd button;
  HTREEITEM server = nullptr;
  HTREEITEM printer = nullptr;
  HTREEITEM scanner = nullptr;
  HTREEITEM other = nullptr;
  int presses = 0;
  int treeClicks = 0;
  std::function<void(UINT)> onTreeNotify;
  std::function<void()> onSize;
  std::function<LRESULT(NMTVCUSTOMDRAW&)> onCustomDraw;
};
