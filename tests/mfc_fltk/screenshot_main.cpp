// Renders the sample window on a virtual display of its own and writes it as a PNG.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/mfc/fltk/renderer.h"
#include "tests/mfc_fltk/sample_window.h"
#include "tests/mfc_fltk/xvfb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.png\n", argv[0]);
    return 2;
  }
  VirtualDisplay display;
  std::string why;
  if (!display.Start(why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", display.name().c_str(), 1);
  if (!mfc_fltk::DisplayAvailable()) {
    std::fprintf(stderr, "cannot open display %s\n", display.name().c_str());
    return 1;
  }
  bool saved = false;
  {
    CWinThread thread;
    SampleWindow window;
    if (!window.Build()) return 1;
    mfc_fltk::Renderer renderer(window);
    for (int i = 0; i < 20; ++i) renderer.WaitAndPump(0.02);
    saved = mfc_fltk::SaveWindowPng(renderer, window, argv[1]);
    window.DestroyWindow();
  }
  mfc_fltk::CloseDisplay();
  if (!saved) std::fprintf(stderr, "cannot write %s\n", argv[1]);
  return saved ? 0 : 1;
}
