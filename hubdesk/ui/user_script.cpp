/*
 * Plays a script of user steps against the main window. A reader thread cuts the file into lines,
 * queues them in arrived_ under lock_ and posts a message to the hidden window, whose thread moves
 * them to pending_ and runs them one at a time. current_ holds the step under way and keeps the
 * next one back until finish or finishWith has reported and cleared it. A step that posts a
 * command ends with a second message queued behind it, and a wait ends from a timer.
 */
#include "hubdesk/ui/user_script.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "hubdesk/ui/main_dialog.h"
#include "platform/mfc/controls.h"
#include "platform/win32/clock.h"

namespace {

// These numbers belong to the script's own hidden window, so they may overlap the main dialog's
// messages, which also start at WM_USER + 1.
constexpr UINT kLinesArrived = WM_USER + 1;
// Posted behind a step's own message; its arrival ends the step.
constexpr UINT kCommandDispatched = WM_USER + 2;
constexpr UINT kAnswersUsed = WM_USER + 3;
constexpr UINT kSelect = WM_USER + 4;  // wParam: the tree node
constexpr UINT_PTR kWaitTimer = 1;
constexpr UINT kWaitPeriodMs = 50;
constexpr ULONGLONG kWaitLimitMs = 30'000;
// A longer line is refused whole rather than cut into two steps.
constexpr size_t kLongestLine = 64 * 1024;
// The first character of an arrived entry that stands for a refused line; the start of that line
// follows it for the report.
constexpr char kTooLong = '\0';

struct CommandName {
  std::string_view name;
  UINT id;
};
constexpr CommandName kCommandNames[] = {
    {"configure", IDC_BTN_CONFIGURE},
    {"auto", IDC_BTN_AUTO},
    {"connect", IDC_BTN_CONNECT},
    {"disconnect", IDC_BTN_DISCONNECT},
    {"request", IDC_BTN_REQUEST},
    {"scan", IDC_BTN_NETWORK_SCAN},
    {"exit", ID_SYSTEM_EXIT},
    {"about", ID_HELP_ABOUT},
    {"tools-configure", ID_TOOLS_CONFIGURE},
    {"printer-list", ID_TOOLS_PRINTER_LIST},
    {"dock-scan", ID_TOOLS_DOCK_SCAN},
    {"open", ID_TRAY_OPEN},
};

// A carriage return counts as a blank, so a file with CRLF line ends gives the same steps. The
// result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The whole text has to be a decimal number of at most 65535, because an id travels in one 16-bit
// word of WM_COMMAND. "1012" gives 1012, while "", "12x", "-1" and "65536" give nothing.
std::optional<UINT> number(std::string_view text) {
  UINT value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xFFFF)
    return std::nullopt;
  return value;
}

// Whether one of the window's controls, at any depth, shows text.
bool showsText(const CWnd& window, const std::string& text) {
  for (const CWnd* child : window.GetChildren())
    if (child->GetWindowText().find(text) != std::string::npos || showsText(*child, text)) return true;
  return false;
}

// The window is tested before the windows it owns, so a dialog wins over a message box it opened
// when both show the text. A hidden window is no match itself, but its owned windows are still
// searched.
CWnd* shownWindow(CWnd& window, const std::string& text) {
  if (window.GetSafeHwnd() != nullptr && window.IsWindowVisible()) {
    if (window.GetWindowText().find(text) != std::string::npos || showsText(window, text)) return &window;
  }
  for (CWnd* owned : window.GetOwnedWindows())
    if (CWnd* found = shownWindow(*owned, text); found != nullptr) return found;
  return nullptr;
}

}  // namespace

std::optional<UINT> ScriptCommandId(std::string_view name) {
  for (const CommandName& command : kCommandNames)
    if (command.name == name) return command.id;
  return number(name);
}

// The first blank of the trimmed line separates the step's word from the rest. Without a blank the
// word is the whole line and the rest is empty, which the steps that need a text or an id refuse.
std::variant<ScriptStep, std::string> ParseScriptStep(std::string_view line) {
  line = trim(line);
  const size_t blank = line.find_first_of(" \t");
  const std::string_view word = line.substr(0, blank);
  const std::string rest(blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank)));
  auto needsText = [&](ScriptStepKind kind) -> std::variant<ScriptStep, std::string> {
    if (rest.empty()) return std::string(word) + " needs a text";
    return ScriptStep{kind, rest};
  };
  if (word == "wait-tree") return needsText(ScriptStepKind::WaitTree);
  if (word == "select") return needsText(ScriptStepKind::Select);
  if (word == "wait-dialog") return needsText(ScriptStepKind::WaitDialog);
  if (word == "wait-hidden") return needsText(ScriptStepKind::WaitHidden);
  if (word == "screenshot") return needsText(ScriptStepKind::Screenshot);
  if (word == "exit") {
    if (!rest.empty()) return std::string("exit takes nothing");
    return ScriptStep{ScriptStepKind::Exit, {}};
  }
  if (word == "press") {
    const std::optional<UINT> id = ScriptCommandId(rest);
    if (!id) return "no command named '" + rest + "'";
    return ScriptStep{ScriptStepKind::Press, rest, *id};
  }
  if (word == "answer") {
    const std::optional<UINT> id = number(rest);
    if (!id) return "answer needs a button id";
    return ScriptStep{ScriptStepKind::Answer, {}, *id};
  }
  if (word == "where") return needsText(ScriptStepKind::Where);
  if (word == "click" || word == "where-in") {
    const ScriptStepKind kind = word == "click" ? ScriptStepKind::Click : ScriptStepKind::WhereIn;
    // The id is the last word, so the window text may contain blanks: "click Save as 1012" gives
    // the text "Save as" and the id 1012. With a single word after the step there is nothing to
    // split, and the step is refused.
    const size_t last = rest.find_last_of(" \t");
    const std::optional<UINT> id =
        last == std::string::npos ? std::nullopt : number(std::string_view(rest).substr(last + 1));
    if (!id) return std::string(word) + " needs a window text and a control id";
    return ScriptStep{kind, std::string(trim(std::string_view(rest).substr(0, last))), *id};
  }
  return "unknown step '" + std::string(word) + "'";
}

UserScript::UserScript(CLumoraHubDeskDlg& dialog, Report report, Screenshot screenshot)
    : dialog_(dialog), report_(std::move(report)), screenshot_(std::move(screenshot)) {
  if (!report_) {
    report_ = [](const std::string& line) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    };
  }
  // A post can find its lines already taken through an earlier one; both calls then simply have
  // nothing to do.
  OnMessage(kLinesArrived, [this](WPARAM, LPARAM) {
    takeLines();
    runSteps();
    return 0;
  });
  OnMessage(kCommandDispatched, [this](WPARAM, LPARAM) {
    // An empty reason means success.
    finish({});
    runSteps();
    return 0;
  });
  OnMessage(kAnswersUsed, [this](WPARAM, LPARAM) {
    // Another answer may have been queued since the message was posted, so the count is tested
    // again before the scripted user goes.
    if (answersLeft_ == 0) user_.reset();
    return 0;
  });
  OnMessage(kSelect, [this](WPARAM item, LPARAM) {
    dialog_.m_tree.Click(reinterpret_cast<HTREEITEM>(item), NM_CLICK);
    return 0;
  });
  OnMessage(WM_TIMER, [this](WPARAM, LPARAM) {
    // The timer repeats until the wait is over. waitOver has then reported the step, and the steps
    // behind it can run.
    if (waitOver()) {
      KillTimer(kWaitTimer);
      runSteps();
    }
    return 0;
  });
}

// The byte on the pipe wakes the reader out of a poll that has no time limit. The thread is joined
// before the descriptors are closed, because it still uses them until then.
UserScript::~UserScript() {
  if (reader_.joinable()) {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    reader_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
  user_.reset();
}

// On failure, whatever was already opened stays in the members and is closed by the destructor.
bool UserScript::Start(const std::string& path, std::string& why) {
  // Not blocking: opening a FIFO would otherwise wait here for its writer.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0 || !Create("", RECT{}, nullptr, 0)) {
    why = "cannot start the script's reader";
    return false;
  }
  ShowWindow(FALSE);
  // The thread starts last, since it needs the file, the pipe and the window's handle. Its final
  // message makes the window collect a last line that has no newline.
  reader_ = std::thread([this, window = GetSafeHwnd()] {
    readFile(window);
    ::PostMessage(window, kLinesArrived, 0, 0);
  });
  return true;
}

void UserScript::readFile(HWND window) {
  std::string buffer;
  bool skipping = false;  // inside a line that was too long
  char chunk[4096];
  for (;;) {
    // Waits for the file and the wake pipe together, so a script whose writer is silent can still
    // be stopped.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The destructor asked for the end: unread lines are dropped and ended_ stays false.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the end of the file, for a FIFO the moment its last writer closes. Another read
    // error ends the script the same way, and what was read so far is still handed over.
    if (got <= 0) break;
    buffer.append(chunk, static_cast<size_t>(got));
    std::deque<std::string> lines;
    // Takes out each complete line and leaves the unfinished rest for the next read. The first
    // newline after a refused line only ends the skipping, so the tail of that line never becomes
    // a step.
    for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      if (!skipping) lines.push_back(buffer.substr(0, end));
      skipping = false;
    }
    // Only an unfinished line is left in the buffer here. Its first 60 bytes go on for the report,
    // and the rest is thrown away up to the next newline, so the buffer cannot grow without limit.
    if (buffer.size() > kLongestLine) {
      if (!skipping) lines.push_back(std::string(1, kTooLong) + buffer.substr(0, 60));
      skipping = true;
      buffer.clear();
    }
    if (lines.empty()) continue;
    {
      std::lock_guard lock(lock_);
      for (std::string& line : lines) arrived_.push_back(std::move(line));
    }
    ::PostMessage(window, kLinesArrived, 0, 0);
  }
  // The last line and ended_ are set under one lock, so Finished cannot see the end without also
  // seeing that line.
  std::lock_guard lock(lock_);
  if (!buffer.empty() && !skipping) arrived_.push_back(std::move(buffer));
  ended_ = true;
}

// The lock covers only what the reader shares; pending_ and current_ belong to the window's
// thread, which is why the call has to come from there.
bool UserScript::Finished() const {
  std::lock_guard lock(lock_);
  return ended_ && arrived_.empty() && pending_.empty() && !current_;
}

void UserScript::takeLines() {
  std::lock_guard lock(lock_);
  while (!arrived_.empty()) {
    pending_.push_back(std::move(arrived_.front()));
    arrived_.pop_front();
  }
}

// Loops because many steps finish inside begin, such as a screenshot or a line that does not
// parse. It stops at a step that stays current; finish does not restart it, so the message
// handlers that end a step later call it again.
void UserScript::runSteps() {
  while (!current_ && !pending_.empty()) {
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    if (!line.empty() && line.front() == kTooLong) {
      // Reported directly, since finish needs a current step and this line never became one.
      report_("script: failed " + line.substr(1) + "...: a line longer than " + std::to_string(kLongestLine) +
              " bytes");
      continue;
    }
    const std::string_view step = trim(line);
    if (step.empty() || step.front() == '#') continue;
    // Set before begin, because finish reports the step from here and does nothing when it is
    // empty.
    current_ = std::string(step);
    begin(*current_);
  }
}

// The argument refers to the string in current_, which finish destroys. It must not be read after
// a finish call; the parsed step holds its own copies.
void UserScript::begin(const std::string& line) {
  auto parsed = ParseScriptStep(line);
  if (const std::string* why = std::get_if<std::string>(&parsed)) {
    finish(*why);
    return;
  }
  ScriptStep step = std::get<ScriptStep>(std::move(parsed));
  switch (step.kind) {
    case ScriptStepKind::WaitTree:
    case ScriptStepKind::WaitDialog:
    case ScriptStepKind::WaitHidden:
      waiting_ = std::move(step);
      deadline_ = win32::clock().tickCount() + kWaitLimitMs;
      // Looks once right away, so a condition that already holds ends the step without a timer.
      if (!waitOver()) SetTimer(kWaitTimer, kWaitPeriodMs);
      return;
    case ScriptStepKind::Select: {
      HTREEITEM found = findTreeItem(step.text);
      if (found == nullptr) {
        finish("no tree item contains '" + step.text + "'");
        return;
      }
      // The click runs from the queue and the report waits behind it. If the click opens a modal
      // dialog, that dialog's message loop dispatches the report, and the script can go on while
      // the dialog is open.
      PostMessage(kSelect, reinterpret_cast<WPARAM>(found));
      PostMessage(kCommandDispatched);
      return;
    }
    case ScriptStepKind::Press: {
      // A menu command has no control in the window, so a null button is no failure here; only an
      // existing one has to be enabled and visible.
      CWnd* button = dialog_.GetDlgItem(step.id);
      if (button != nullptr && (!button->IsWindowEnabled() || !button->IsWindowVisible())) {
        finish("the button is disabled");
        return;
      }
      // A command nothing takes would be dispatched and dropped: that is no step done.
      if (!dialog_.HandlesCommand(step.id)) {
        finish("the window has no command " + std::to_string(step.id));
        return;
      }
      postThenReport(dialog_.GetSafeHwnd(), step.id, button != nullptr ? button->GetSafeHwnd() : nullptr);
      return;
    }
    case ScriptStepKind::Click: {
      CWnd* window = findShownWindow(step.text);
      CWnd* control = window != nullptr ? window->GetDlgItem(step.id) : nullptr;
      if (window == nullptr) {
        finish("no shown window shows '" + step.text + "'");
      } else if (control == nullptr || !control->IsWindowEnabled() || !control->IsWindowVisible()) {
        finish("no enabled control " + std::to_string(step.id) + " in '" + window->GetWindowText() + "'");
      } else {
        postThenReport(window->GetSafeHwnd(), step.id, control->GetSafeHwnd());
      }
      return;
    }
    case ScriptStepKind::Where: {
      HTREEITEM found = findTreeItem(step.text);
      if (found == nullptr) {
        finish("no tree item contains '" + step.text + "'");
        return;
      }
      locate(dialog_.m_tree, found);
      return;
    }
    case ScriptStepKind::WhereIn: {
      CWnd* window = findShownWindow(step.text);
      // The search covers the other windows only, so the main window is tried here, by its title
      // alone.
      if (window == nullptr && dialog_.GetWindowText().find(step.text) != std::string::npos)
        window = &dialog_;
      CWnd* control = window == nullptr ? nullptr : step.id == 0 ? window : window->GetDlgItem(step.id);
      if (control == nullptr)
        finish(window == nullptr
                   ? "no shown window shows '" + step.text + "'"
                   : "no control " + std::to_string(step.id) + " in '" + window->GetWindowText() + "'");
      else
        locate(*control, nullptr);
      return;
    }
    case ScriptStepKind::Answer:
      queueAnswer(step.id);
      // Queueing is the whole step: it reports success before any dialog has asked for the answer.
      finish({});
      return;
    case ScriptStepKind::Screenshot: {
      // This reason stands when no screenshot function was given; otherwise the function can
      // replace it with its own.
      std::string why = "no display";
      finish(screenshot_ && screenshot_(step.text, why) ? std::string() : why);
      return;
    }
    case ScriptStepKind::Exit:
      // The shut-down may end the program before a later message is dispatched: report at once.
      finish(::PostMessage(dialog_.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(ID_TRAY_EXIT, BN_CLICKED), 0)
                 ? std::string()
                 : "the main window is gone");
      return;
  }
}

void UserScript::postThenReport(HWND target, UINT id, HWND control) {
  // The report follows the command through the queue, so it comes once the command was dispatched.
  if (!::PostMessage(target, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                     reinterpret_cast<LPARAM>(control))) {
    finish("the window is gone");
    return;
  }
  // A command that runs a modal dialog does not return until the dialog closes, but the dialog's
  // loop dispatches this message, so later steps can work on the dialog.
  PostMessage(kCommandDispatched);
}

// True also when no wait is under way. The condition counts before the deadline does: a text found
// at a late look is still a success.
bool UserScript::waitOver() {
  if (!waiting_) return true;
  bool found = false;
  switch (waiting_->kind) {
    case ScriptStepKind::WaitTree:
      found = findTreeItem(waiting_->text) != nullptr;
      break;
    case ScriptStepKind::WaitHidden:
      found = findShownWindow(waiting_->text) == nullptr;
      break;
    default:
      found = findShownWindow(waiting_->text) != nullptr;
  }
  if (!found && win32::clock().tickCount() < deadline_) return false;
  waiting_.reset();
  finish(found ? std::string() : "not seen in " + std::to_string(kWaitLimitMs / 1000) + " s");
  return true;
}

// A null item asks for the window itself.
void UserScript::locate(const CWnd& window, HTREEITEM item) {
  RECT at{};
  if (!locate_) {
    finish("no display");
  } else if (!locate_(window, item, at)) {
    finish("not shown on the display");
  } else {
    // A rectangle from 100,40 to 180,60 is reported as "100 40 80 20".
    finishWith(std::to_string(at.left) + ' ' + std::to_string(at.top) + ' ' + std::to_string(at.Width()) +
               ' ' + std::to_string(at.Height()));
  }
}

// Kept apart from finish, where a text that is not empty means failure.
void UserScript::finishWith(const std::string& result) {
  if (!current_) return;
  report_("script: ok " + *current_ + ": " + result);
  current_.reset();
}

// Without a current step nothing is reported, so one step cannot be reported twice.
void UserScript::finish(const std::string& why) {
  if (!current_) return;
  report_("script: " + (why.empty() ? "ok " + *current_ : "failed " + *current_ + ": " + why));
  current_.reset();
}

HTREEITEM UserScript::findTreeItem(const std::string& text) const {
  // Each move starts from the item before it, so the lock is held for the whole walk.
  std::lock_guard lock(dialog_.m_treeLock);
  const CTreeCtrl& tree = dialog_.m_tree;
  // Servers and their devices, depth first.
  for (HTREEITEM item = tree.GetRootItem(); item != nullptr; item = tree.GetNextSiblingItem(item)) {
    if (tree.GetItemText(item).find(text) != std::string::npos) return item;
    for (HTREEITEM child = tree.GetChildItem(item); child != nullptr; child = tree.GetNextSiblingItem(child))
      if (tree.GetItemText(child).find(text) != std::string::npos) return child;
  }
  return nullptr;
}

// Starts at the windows the main window owns and passes over the main window itself, so its own
// texts never satisfy a wait or a click.
CWnd* UserScript::findShownWindow(const std::string& text) const {
  for (CWnd* owned : dialog_.GetOwnedWindows())
    if (CWnd* found = shownWindow(*owned, text); found != nullptr) return found;
  // Then the dialogs that no window owns (the scan wizard, a scanner's device dialog), as the desktop
  // shows them too.
  for (CWnd* unowned : CWnd::GetUnownedWindows()) {
    // The cast to CDialog leaves out plain windows without an owner, among them the script's own
    // hidden window.
    if (unowned == &dialog_ || dynamic_cast<CDialog*>(unowned) == nullptr) continue;
    if (CWnd* found = shownWindow(*unowned, text); found != nullptr) return found;
  }
  return nullptr;
}

// answersLeft_ counts the answers queued but not yet given. The scripted user is made for the
// first one and goes after the last, so between answers a dialog waits for the other steps.
void UserScript::queueAnswer(UINT id) {
  if (!user_) user_ = std::make_unique<ScriptedUser>();
  ++answersLeft_;
  user_->then([this, id](CDialog& dialog) {
    // The button is posted, so the dialog handles it from its message loop and not inside this
    // callback.
    dialog.PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
    // The scripted user is put away later, outside its own answer.
    if (--answersLeft_ == 0) PostMessage(kAnswersUsed);
  });
}
