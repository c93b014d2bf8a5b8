// A person's steps read from a script file drive the main dialog headless: each step reports once, in the
// file's order; waits and modal dialogs keep the queue running; lines are taken as they arrive.
#include "hubdesk/ui/user_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "tests/hubdesk_commands/commands_fixture.h"

namespace {

using namespace std::chrono_literals;

// Checks first how one line becomes a step, then how whole scripts act on the main dialog.
// ParseScriptStep yields either a ScriptStep or the text of a refusal. In the later tests a
// UserScript reads its file on a thread of its own, while its steps run as the test pumps the
// dialog's messages, and each outcome lands as one line in reports_. A test therefore has to keep
// pumping until the reports it expects are there, and only then look at the dialog or the queued
// commands.
TEST(ScriptStepTest, LinesNameTheirSteps) {
  struct Case {
    const char* line;
    std::optional<ScriptStepKind> kind;  // none: the line is refused with `error`
    std::string text;
    UINT id;
    std::string error;
  };
  // Blanks around a text and the carriage return of a Windows line end are dropped, so the first
  // row yields "Model 1". For click the last word is the control id and everything before it the
  // window text: "Send Request 1" gives "Send Request" and 1, while "click 1" has no text left and
  // is refused.
  const Case cases[] = {
      {"  wait-tree  Model 1 \r", ScriptStepKind::WaitTree, "Model 1", 0, ""},
      {"select Box", ScriptStepKind::Select, "Box", 0, ""},
      {"press connect", ScriptStepKind::Press, "connect", IDC_BTN_CONNECT, ""},
      {"press exit", ScriptStepKind::Press, "exit", ID_SYSTEM_EXIT, ""},
      {"press 32789", ScriptStepKind::Press, "32789", 32789, ""},
      {"press launch", std::nullopt, "", 0, "no command named 'launch'"},
      {"press 70000", std::nullopt, "", 0, "no command named '70000'"},
      {"answer 6", ScriptStepKind::Answer, "", 6, ""},
      {"answer yes", std::nullopt, "", 0, "answer needs a button id"},
      {"wait-dialog Send Request", ScriptStepKind::WaitDialog, "Send Request", 0, ""},
      {"wait-hidden Send Request", ScriptStepKind::WaitHidden, "Send Request", 0, ""},
      {"click Send Request 1", ScriptStepKind::Click, "Send Request", 1, ""},
      {"click 1", std::nullopt, "", 0, "click needs a window text and a control id"},
      {"click Send Request OK", std::nullopt, "", 0, "click needs a window text and a control id"},
      {"screenshot /tmp/shot.png", ScriptStepKind::Screenshot, "/tmp/shot.png", 0, ""},
      {"exit", ScriptStepKind::Exit, "", 0, ""},
      {"exit now", std::nullopt, "", 0, "exit takes nothing"},
      {"select", std::nullopt, "", 0, "select needs a text"},
      {"fly away", std::nullopt, "", 0, "unknown step 'fly'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParseScriptStep(c.line);
    if (!c.kind) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.error);
      // A refused row has no kind, so going on would dereference an empty optional.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, which is when the variant
    // does hold the error string; otherwise this std::get would throw.
    ASSERT_TRUE(std::holds_alternative<ScriptStep>(parsed)) << std::get<std::string>(parsed);
    const ScriptStep& step = std::get<ScriptStep>(parsed);
    EXPECT_EQ(step.kind, *c.kind);
    EXPECT_EQ(step.text, c.text);
    EXPECT_EQ(step.id, c.id);
  }
}

class UserScriptTest : public CommandsTest {
 protected:
  void TearDown() override {
    // The script works on *dialog_ and reports into reports_, so it goes before the base class
    // takes the fixture down. Left to the members' own destruction, reports_ would go first, being
    // declared last.
    script_.reset();
    CommandsTest::TearDown();
  }

  std::string path(const std::string& name) { return (userFolder() / name).string(); }

  // Takes the place of the report output and of the screenshot writer. The writer always refuses
  // with a reason, so a screenshot step needs no image and shows how such a reason reaches the
  // report. A failed assertion here leaves only this helper, not the calling test.
  void start(const std::string& file) {
    script_ = std::make_unique<UserScript>(
        *dialog_, [this](const std::string& line) { reports_.push_back(line); },
        [](const std::string& png, std::string& why) {
          why = "cannot save " + png;
          return false;
        });
    std::string why;
    ASSERT_TRUE(script_->Start(file, why)) << why;
  }

  // Dispatches until done holds. The reader is a thread of its own: bounded in real time.
  bool pumpUntil(const std::function<bool()>& done) {
    // The limit is read from steady_clock and not from the program's clock, which stands still in
    // the test that sets it by hand. The short sleep gives the reader thread time to deliver
    // lines.
    for (const auto limit = std::chrono::steady_clock::now() + 60s; !done();) {
      if (std::chrono::steady_clock::now() > limit) return false;
      pump();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool pumpUntilReports(size_t count) {
    // One pump can bring several reports, so the count may be passed without ever being equal.
    return pumpUntil([&] { return reports_.size() >= count; });
  }

  std::unique_ptr<UserScript> script_;
  std::vector<std::string> reports_;
};

TEST_F(UserScriptTest, StepsDriveTheWindowInOrder) {
  addServer("ServerMode", "127.0.0.3", "1", 0);
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.3", "2", "MASS STORAGE");
  // The click step has to name the message box by its title, so the dialog's own title goes into
  // both the script and the expected report.
  const std::string title = dialog_->m_strTitle;
  ASSERT_FALSE(title.empty());
  // The comment and the blank line produce no report. The line of 70000 letters is refused as a
  // whole, and reading goes on with the next line. "answer 1" is used up by the first press of
  // connect that follows it, so the second press leaves its box open for the wait and the click.
  writeFile(path("steps.txt"),
            "# a free printer is connected\n"
            "\n"
            "select Model 1\n"
            "press disconnect\n"
            "press connect\n"
            "fly\n" +
                std::string(70000, 'x') +
                "\n"
                // A box in server mode says no: answered once, then left open for the script's click.
                "select Model 2\n"
                "answer 1\n"
                "press connect\n"
                "press connect\n"
                "wait-dialog Server mode\n"
                "click " +
                title +
                " 1\nwait-hidden Server mode\nscreenshot shot.png\nselect Model 9\n"
                // Each menu command opens its window; a command nothing takes is no step done.
                "press tools-configure\nwait-dialog Start Hub Desk when Windows starts\n"
                "click Start Hub Desk when Windows starts 2\n"
                "press printer-list\nwait-dialog Auto-Connect Printer List\nclick Auto-Connect Printer List 2\n"
                // The about box has no button: it is answered as the close box would.
                "answer 2\npress about\n"
                "press 40000\n");
  start(path("steps.txt"));
  ASSERT_TRUE(pumpUntil([&] { return script_->Finished(); })) << ::testing::PrintToString(reports_);
  // Comparing the whole list proves the order and that no step reports twice or is lost; a failed
  // step does not stop those after it. The overlong line is quoted by its first 60 letters only.
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "script: ok select Model 1",
                          "script: failed press disconnect: the button is disabled",
                          "script: ok press connect",
                          "script: failed fly: unknown step 'fly'",
                          "script: failed " + std::string(60, 'x') + "...: a line longer than 65536 bytes",
                          "script: ok select Model 2",
                          "script: ok answer 1",
                          "script: ok press connect",
                          "script: ok press connect",
                          "script: ok wait-dialog Server mode",
                          "script: ok click " + title + " 1",
                          "script: ok wait-hidden Server mode",
                          "script: failed screenshot shot.png: cannot save shot.png",
                          "script: failed select Model 9: no tree item contains 'Model 9'",
                          "script: ok press tools-configure",
                          "script: ok wait-dialog Start Hub Desk when Windows starts",
                          "script: ok click Start Hub Desk when Windows starts 2",
                          "script: ok press printer-list",
                          "script: ok wait-dialog Auto-Connect Printer List",
                          "script: ok click Auto-Connect Printer List 2",
                          "script: ok answer 2",
                          "script: ok press about",
                          "script: failed press 40000: the window has no command 40000",
                      }));
  auto* connect = queued<CConnectDeviceCmd>(0);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->deviceNo, "1");
  // Both presses on Model 2 were reported as ok, yet they queued nothing: the only command is the
  // one for device 1.
  EXPECT_EQ(workers_.queued.size(), 1u);
  // Every window the script opened has been closed again by a click or an answer.
  for (CWnd* owned : dialog_->GetOwnedWindows()) EXPECT_FALSE(owned->IsWindowVisible());
}

TEST_F(UserScriptTest, AWaitKeepsTheQueueRunningUntilItSeesItsTextOrTimesOut) {
  // The script's waits run on this clock, so their 30 seconds pass without real waiting.
  win32::ScopedManualClock clock;
  writeFile(path("waits.txt"), "select Box\nwait-tree Model 7\nselect Model 7\nwait-dialog Nothing\n");
  start(path("waits.txt"));
  // The file came in one read: the first step reported, the wait began.
  ASSERT_TRUE(pumpUntilReports(1));
  auto& manual = static_cast<win32::ManualClock&>(win32::clock());
  manual.advance(100ms);
  pump();
  // Time has passed, but no tree item matches yet, so the wait holds back the select behind it.
  EXPECT_EQ(reports_.size(), 1u);
  // The tree changes while the script waits: the window's own messages run.
  addDevice("127.0.0.2", "7", "PRINTER");
  manual.advance(100ms);
  // Two more reports are due: the wait ends and the select behind it runs without a further push.
  ASSERT_TRUE(pumpUntilReports(3));
  EXPECT_EQ(reports_[1], "script: ok wait-tree Model 7");
  EXPECT_EQ(reports_[2], "script: ok select Model 7");
  EXPECT_TRUE(dialog_->Button(IDC_BTN_CONNECT).IsWindowEnabled());
  // The clock stood at 200 ms when the dialog wait began, so its limit lies at 30.2 s. This step
  // reaches 29.2 s, still too early, and the next second reaches the limit exactly.
  manual.advance(29s);
  pump();
  EXPECT_EQ(reports_.size(), 3u);
  manual.advance(1s);
  ASSERT_TRUE(pumpUntilReports(4));
  EXPECT_EQ(reports_[3], "script: failed wait-dialog Nothing: not seen in 30 s");
}

TEST_F(UserScriptTest, AFifoIsReadAsItsLinesArrive) {
  const std::string fifo = path("steps.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start(fifo);
  pump();
  // No writer yet: that is no end of the file.
  EXPECT_FALSE(script_->Finished());
  // Opening a fifo for writing blocks until some reader has it open, so the script's reader is in
  // place once this returns.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto send = [&](const std::string& line) {
    ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send("select Box\n");
  ASSERT_TRUE(pumpUntilReports(1));
  EXPECT_EQ(reports_.back(), "script: ok select Box");
  // Half a line is no step until its end comes.
  send("press dock-");
  pump();
  EXPECT_EQ(reports_.size(), 1u);
  // The two writes join into the single line "press dock-scan".
  send("scan\n");
  ASSERT_TRUE(pumpUntilReports(2));
  EXPECT_EQ(reports_.back(), "script: ok press dock-scan");
  // Closing the last writer gives the reader its end of file, and only then can the script finish.
  close(writer);
  EXPECT_TRUE(pumpUntil([&] { return script_->Finished(); }));
}

TEST_F(UserScriptTest, AFileThatCannotBeOpenedIsRefused) {
  // No report or screenshot function is passed, so this constructor call also shows that both are
  // optional.
  UserScript script(*dialog_);
  std::string why;
  EXPECT_FALSE(script.Start(path("missing.txt"), why));
  EXPECT_NE(why.find("missing.txt"), std::string::npos);
}

}  // namespace
