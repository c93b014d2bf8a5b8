#pragma once
/*
 * A person's steps at the main window, read from a file as its lines arrive: the test tool behind
 * `hubdesk --script PATH`, which lets a test drive the real program.
 *
 * Promises:
 * - ParseScriptStep reads one line: "wait-tree TEXT", "select TEXT", "press NAME" (a name of
 *   ScriptCommandId or a command id), "answer ID", "wait-dialog TEXT", "wait-hidden TEXT", "click TEXT ID",
 *   "screenshot PATH", "exit". Words are separated by blanks; TEXT is the rest of the line.
 * - UserScript reads the file on its own thread (a FIFO or pipe works: lines are taken as they arrive;
 *   the end of the file ends the script, never the program) and posts each line to its hidden window.
 *   The steps run on the user-interface thread one after another in the file's order. Each step reports
 *   one line: "script: ok <step>" or "script: failed <step>: <why>". Blank lines and lines starting
 *   with '#' are no steps.
 * - Waits (wait-tree, wait-dialog, and wait-hidden until no shown window shows TEXT) look again on a
 *   timer and never block the thread: the queue keeps running while a step waits. A wait fails after
 *   30 s on the Win32 clock.
 * - select clicks the first tree node (depth-first) whose text contains TEXT, as NM_CLICK does. press
 *   fails for a main-window button that is disabled or hidden and for a command the main window has
 *   no handler for; it posts the command, and its report
 *   comes once the command was dispatched (a command that runs a modal dialog reports while it runs).
 *   click does the same for a button of a shown window found as wait-dialog finds it. exit is the tray
 *   icon's Exit.
 * - answer queues a button for the next modal dialog or message box, in order. A ScriptedUser stands in
 *   for the person only while answers are queued: a dialog with none queued stays open for the other
 *   steps (wait-dialog, click, screenshot).
 * - wait-dialog, wait-hidden and click look at the windows the main window owns, at any depth (its
 *   dialogs and message boxes), then at the thread's dialogs that no window owns (the scan wizard, a
 *   scanner's device dialog): a visible one whose title or the text of one of its controls contains
 *   TEXT.
 * - where tells where a person finds something on the display, for tests that play a person's mouse
 *   through the X server: "where TEXT" the tree node whose text contains TEXT, "where-in TEXT ID" the
 *   control ID (0: the window itself) of the shown window found as click finds it, or of the main window
 *   when its title contains TEXT. It reports "script: ok <step>: X Y W H" in the display's pixels, and
 *   fails without a display.
 * Does not: pick from popup menus (press a menu command's id instead), or type into fields.
 */
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/mfc/dialog.h"
#include "platform/mfc/tree_ctrl.h"

class CLumoraHubDeskDlg;

enum class ScriptStepKind {
  WaitTree,
  Select,
  Press,
  Answer,
  WaitDialog,
  WaitHidden,
  Click,
  Screenshot,
  Where,
  WhereIn,
  Exit
};

struct ScriptStep {
  ScriptStepKind kind;
  std::string text;  // the tree or window text, or the screenshot's path
  UINT id = 0;       // the command, button or control id
};

// The command a press names: configure, auto, connect, disconnect, request, scan, exit, about,
// tools-configure, printer-list, dock-scan, open, or a decimal id.
std::optional<UINT> ScriptCommandId(std::string_view name);

// The step a line names, or why it names none.
std::variant<ScriptStep, std::string> ParseScriptStep(std::string_view line);

class UserScript : public CWnd {
 public:
  using Report = std::function<void(const std::string& line)>;
  // Saves the main window as a PNG; false with the reason when it cannot.
  using Screenshot = std::function<bool(const std::string& path, std::string& why)>;

  // An empty report prints on stdout and flushes; an empty screenshot fails with "no display".
  UserScript(CLumoraHubDeskDlg& dialog, Report report = {}, Screenshot screenshot = {});
  ~UserScript() override;

  // Where a window, or a node of a tree, is on the display; false when it is not shown there.
  using Locate = std::function<bool(const CWnd& window, HTREEITEM item, RECT& screen)>;
  void SetLocate(Locate locate) { locate_ = std::move(locate); }

  // Makes the hidden window on the calling (user-interface) thread and starts reading. False with the
  // reason when the file cannot be opened.
  bool Start(const std::string& path, std::string& why);
  // Whether the reader has reached the end of the file and every step read has reported (on the
  // user-interface thread).
  bool Finished() const;

 private:
  void takeLines();
  void runSteps();
  // Starts one step; it stays current while it waits (a wait, or a command posted, not yet dispatched).
  void begin(const std::string& line);
  // Looks at the awaited text once; true (and reported) when the wait is over.
  bool waitOver();
  void finish(const std::string& why);
  // Reports success with a result after the step.
  void finishWith(const std::string& result);
  void locate(const CWnd& window, HTREEITEM item);
  HTREEITEM findTreeItem(const std::string& text) const;
  CWnd* findShownWindow(const std::string& text) const;
  void postThenReport(HWND target, UINT id, HWND control);
  void queueAnswer(UINT id);
  void readFile(HWND window);

  CLumoraHubDeskDlg& dialog_;
  Report report_;
  Screenshot screenshot_;
  Locate locate_;

  // Lines handed from the reader to the window.
  mutable std::mutex lock_;
  std::deque<std::string> arrived_;
  bool ended_ = false;

  std::deque<std::string> pending_;
  std::optional<std::string> current_;  // the step under way
  std::optional<ScriptStep> waiting_;
  ULONGLONG deadline_ = 0;
  std::unique_ptr<ScriptedUser> user_;
  int answersLeft_ = 0;

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};
