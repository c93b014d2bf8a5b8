// hubdesk [-mini] [--tree-file PATH] [--screenshot PATH] [--script PATH]: Hub Desk in the sysroot named
// by TETHRA_SYSROOT. With a display it shows its window; without one it runs headless with the same
// behaviour. Tool options: --tree-file keeps a text picture of the device tree in PATH (rewritten when
// it changes); --screenshot saves the window as a PNG once the tree shows devices and has been still
// for three seconds, then ends the program (it needs a display); --script carries out a person's steps
// read from PATH as its lines arrive, reporting each on stdout (hubdesk/ui/user_script.h).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/ui/app.h"
#include "hubdesk/ui/main_dialog.h"
#include "hubdesk/ui/tree_picture.h"
#include "hubdesk/ui/url_opener.h"
#include "hubdesk/ui/user_script.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/system_info.h"

namespace {

using Clock = std::chrono::steady_clock;

// The main window once it exists, for the signal thread.
std::atomic<HWND> g_mainWindow{nullptr};

struct Options {
  std::string treeFile;
  std::string screenshot;
  std::string script;
};

// A hidden window owned by the main window: it is destroyed with it while the main window's object still
// lives, and tells so.
class Sentinel : public CWnd {
 public:
  explicit Sentinel(std::function<void()> gone) {
    OnMessage(WM_DESTROY, [gone = std::move(gone)](WPARAM, LPARAM) {
      gone();
      return 0;
    });
  }
  BOOL Watch(CWnd& owner) {
    if (!CreateOwned("", RECT{}, &owner, 0)) return FALSE;
    ShowWindow(FALSE);
    return TRUE;
  }
};

// A hidden window of the program's thread: its timer mirrors the main window into FLTK, keeps the
// tree file and takes the screenshot. The main window's queue stays the one that dispatches.
class Companion : public CWnd {
 public:
  Companion(const Options& options, CLumoraHubDeskDlg& dialog, bool display)
      : options_(options), dialog_(dialog), display_(display) {
    OnMessage(WM_TIMER, [this](WPARAM, LPARAM) {
      tick();
      return 0;
    });
  }
  ~Companion() override { renderer_.reset(); }

  // The renderer, made once the main window exists. It goes with the main window: closing its mirrors
  // reads the window's children, which must still be there.
  mfc_fltk::Renderer* renderer() {
    if (renderer_ == nullptr && display_ && !closed_ && dialog_.GetSafeHwnd() != nullptr) {
      sentinel_ = std::make_unique<Sentinel>([this] {
        closed_ = true;
        if (!inTurn_) renderer_.reset();
      });
      if (sentinel_->Watch(dialog_)) renderer_ = std::make_unique<mfc_fltk::Renderer>(dialog_);
    }
    return renderer_.get();
  }

  // Where a window or tree node is on the display, for --script's where steps.
  bool Locate(const CWnd& window, HTREEITEM item, RECT& screen) {
    return renderer_ != nullptr && renderer_->ScreenRect(window, item, screen);
  }

  // The window as it stands now, as a PNG.
  bool SaveScreenshot(const std::string& path, std::string& why) {
    if (!display_) {
      why = "no display";
      return false;
    }
    pump();
    if (renderer_ == nullptr) {
      why = "the window is gone";
      return false;
    }
    renderer_->Sync();
    if (mfc_fltk::SaveWindowPng(*renderer_, dialog_, path.c_str())) return true;
    why = "cannot save " + path;
    return false;
  }

 private:
  // One turn of the display's loop. It may run the window's messages (this window's timer too: no turn
  // starts inside another) and with them the main window's end: the renderer then goes once the turn
  // is over.
  void pump() {
    if (inTurn_ || renderer() == nullptr) return;
    inTurn_ = true;
    renderer_->WaitAndPump(0.0);
    inTurn_ = false;
    if (closed_) renderer_.reset();
  }

  void tick() {
    if (dialog_.GetSafeHwnd() == nullptr) return;
    g_mainWindow = dialog_.GetSafeHwnd();
    pump();
    std::string picture;
    {
      std::lock_guard lock(dialog_.m_treeLock);
      picture = TreePicture(dialog_);
    }
    if (picture != last_) {
      last_ = picture;
      changed_ = Clock::now();
      if (!options_.treeFile.empty()) writeAtomically(options_.treeFile, picture);
    }
    if (!options_.screenshot.empty() && renderer_ != nullptr &&
        picture.find("  device") != std::string::npos && Clock::now() - changed_ > std::chrono::seconds(3)) {
      renderer_->Sync();
      const bool saved = mfc_fltk::SaveWindowPng(*renderer_, dialog_, options_.screenshot.c_str());
      std::fprintf(stderr, "hubdesk: screenshot %s\n", saved ? "saved" : "failed");
      std::fflush(stderr);
      _exit(saved ? 0 : 1);
    }
  }

  static void writeAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text;
    }
    std::filesystem::rename(temporary, path);
  }

  const Options& options_;
  CLumoraHubDeskDlg& dialog_;
  bool display_;
  std::unique_ptr<mfc_fltk::Renderer> renderer_;
  std::unique_ptr<Sentinel> sentinel_;
  bool closed_ = false;  // the main window went
  bool inTurn_ = false;
  std::string last_ = "-";
  Clock::time_point changed_ = Clock::now();
};

// How long a shut-down asked for by a stop signal may take: 3 s, or TETHRA_STOP_BUDGET_MS (100 ms to
// 10 min) where a test on a loaded machine needs more room than a person's computer.
std::chrono::milliseconds stopBudget() {
  const char* text = std::getenv("TETHRA_STOP_BUDGET_MS");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(3);
  char* end = nullptr;
  const unsigned long ms = std::strtoul(text, &end, 10);
  if (*end != '\0' || ms < 100 || ms > 600'000) {
    std::fprintf(stderr, "hubdesk: TETHRA_STOP_BUDGET_MS is not 100 to 600000: %s (3 s taken)\n", text);
    return std::chrono::seconds(3);
  }
  return std::chrono::milliseconds(ms);
}

// SIGTERM and SIGINT ask the window to exit as the Exit command does; a program that is still there
// when the budget has passed ends at once, with status 1: a shut-down that hung is no clean end.
void watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  const std::chrono::milliseconds budget = stopBudget();
  std::thread([set, budget] {
    int signal = 0;
    sigwait(&set, &signal);
    if (HWND window = g_mainWindow.load(); window != nullptr)
      PostMessage(window, WM_COMMAND, MAKEWPARAM(ID_SYSTEM_EXIT, BN_CLICKED), 0);
    std::this_thread::sleep_for(budget);
    char hung[96];
    const int length = std::snprintf(hung, sizeof hung, "hubdesk: the shut-down did not end within %lld ms\n",
                                     static_cast<long long>(budget.count()));
    if (length > 0) (void)!write(STDERR_FILENO, hung, static_cast<size_t>(length));
    // Straight to the kernel: exit hooks (a sanitizer's among them) may wait on the hung threads.
    ::syscall(SYS_exit_group, 1);
  }).detach();
}

void installResources() {
  const std::filesystem::path settings = tethra::sysroot::resourceFolder() / "HubDesk_Setting.ini";
  std::optional<std::string> kept;
  if (std::ifstream in(settings, std::ios::binary); in)
    kept.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::string error;
  if (!InstallProgramResources(&error)) std::fprintf(stderr, "hubdesk: %s\n", error.c_str());
  if (kept) std::ofstream(settings, std::ios::binary | std::ios::trunc) << *kept;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<char*> programArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--tree-file" || argument == "--screenshot" || argument == "--script") && i + 1 < argc) {
      (argument == "--tree-file"    ? options.treeFile
       : argument == "--screenshot" ? options.screenshot
                                    : options.script) = argv[++i];
    } else {
      programArgs.push_back(argv[i]);
    }
  }
  if (!tethra::sysroot::usableRoot("hubdesk")) return 1;
  // Signals are taken by one thread only: block them before any other thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watchSignals();

  win32::setModuleName(u"HubDesk.exe");
  // The installation's resource files; a settings file the installation (or a test) put there stays.
  installResources();
  const bool display = mfc_fltk::DisplayAvailable();
  if (!options.screenshot.empty() && !display) {
    std::fprintf(stderr, "hubdesk: --screenshot needs a display\n");
    return 2;
  }
  // A box's web page opens in the desktop's browser; headless, the address is only recorded.
  SetUpUrlOpener(display);

  CWinThread thread;
  CLumoraHubDeskApp app;
  std::unique_ptr<Companion> companion;
  std::unique_ptr<UserScript> script;
  app.onMainDialog = [&](CLumoraHubDeskDlg& dialog) {
    companion = std::make_unique<Companion>(options, dialog, display);
    companion->Create("", RECT{}, nullptr, 0);
    companion->ShowWindow(FALSE);
    companion->SetTimer(1, 50);
    if (options.script.empty()) return;
    script = std::make_unique<UserScript>(
        dialog, UserScript::Report{},
        [&](const std::string& path, std::string& why) { return companion->SaveScreenshot(path, why); });
    script->SetLocate([&](const CWnd& window, HTREEITEM item, RECT& screen) {
      return companion->Locate(window, item, screen);
    });
    if (std::string why; !script->Start(options.script, why))
      std::fprintf(stderr, "hubdesk: --script %s\n", why.c_str());
  };
  app.InitInstance(std::vector<std::string>(programArgs.begin(), programArgs.end()));
  script.reset();
  companion.reset();
  if (display) mfc_fltk::CloseDisplay();
  return 0;
}
