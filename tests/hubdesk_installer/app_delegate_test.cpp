// The installer application's delegate, path by path, on a manual clock in a fresh sysroot, with the
// testbed's install tool as a real child process.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "platform/appkit/application.h"
#include "platform/appkit/foundation.h"
#include "platform/appkit/run_loop.h"
#include "platform/appkit/system_commands.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "tools/HubDeskInstaller/app_delegate.h"

namespace fs = std::filesystem;
using namespace appkit;
using namespace hubdesk_installer;

namespace {

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the caller goes on. An existing file is replaced.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A missing file reads as "", which lets tests compare with "" to say that nothing has been
// written yet.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One installer in a fresh sysroot with its own bundle, manual clock, log capture and alert answers.
struct Harness {
  Harness() {
    setenv("TETHRA_KEXT_HOST", "/nonexistent", 1);  // loads are recorded only; the road tests start the host
    bundle = sysroot.path() / "Apps" / "HubDeskInstaller.app";
    // These two values make up the expected window title, "Product 2.5".
    writeFile(bundle / "Contents" / "Info.plist",
              writePropertyList({{"CFBundleName", "Product"}, {"CFBundleShortVersionString", "2.5"}}));
    // The %@ in InstallStr1 takes the bundle name, giving "Install Product now", while the one in
    // CloseStr1 takes the management application's name.
    writeFile(bundle / "Contents" / "Resources" / "en.lproj" / "Localizable.strings",
              "\"InstallStr1\" = \"Install %@ now\"; \"InstallStr2\" = \"Second\"; \"CancelBtn\" = \"Stop\";"
              "\"InstallBtn\" = \"Go\"; \"CloseStr1\" = \"Quit %@\"; \"OKBtn\" = \"Fine\";"
              "\"RestartStr1\" = \"Done\"; \"RestartStr2\" = \"Reboot now\"; \"RestartBtn\" = \"Reboot\";");
    tool = bundle / "Contents" / "Resources" / "Applications" / "Orvelle" / ".Data" / "Tool_install";
    fs::create_directories(tool.parent_path());
    // Each harness gets its own copy of the tool, so a test can move or replace it without
    // touching the built one.
    fs::copy_file(TETHRA_INSTALL_TOOL, tool);
    setMainBundlePath(bundle);
    // Lines on the Log channel go to log and the rest to printed. Each gets a newline, which is
    // why exact comparisons with printed end in "\n".
    previousSink = setLogSink([this](LogChannel channel, const std::string& line) {
      (channel == LogChannel::Log ? log : printed) += line + "\n";
    });
    // Answers are used up in order, and once the queue is empty each further alert gets the first
    // button.
    previousResponder = setAlertResponder([this](const Alert& alert) {
      alerts.push_back(alert.informativeText);
      long answer = answers.empty() ? NSAlertFirstButtonReturn : answers.front();
      if (!answers.empty()) answers.pop_front();
      return answer;
    });
  }

  // The delegate goes first, while the application, clock and sysroot it works with still exist.
  // The sink and responder capture this harness, so the previous ones must be back in place before
  // its members are destroyed. The remaining settings are process-wide and would otherwise carry
  // over into the next case.
  ~Harness() {
    delegate.reset();
    setAlertResponder(previousResponder);
    setLogSink(previousSink);
    setMainBundlePath({});
    kextUnloadAll();
    unsetenv("TETHRA_KEXT_HOST");
  }

  // The version and rights files are written before the delegate exists, so launching already sees
  // them. An empty argument writes no file at all.
  void launch(const std::string& version, const std::string& rights = "grant") {
    if (!version.empty()) writeFile(systemVersionFile(), writePropertyList({{"ProductVersion", version}}));
    if (!rights.empty()) writeFile(sysroot.path() / "etc" / "authorization", rights);
    delegate = std::make_unique<AppDelegate>(app, "Contents/elsewhere");
    app.setDelegate(delegate.get());
    app.finishLaunching();
    app.settle();
  }

  void advance(uint64_t ms) {
    manualClock->advance(ms);
    app.settle();
  }

  // The assertion returns only from this helper, so after a refused click the test carries on with
  // its own checks.
  void install() { ASSERT_TRUE(delegate->InstallBtn()->performClick()); app.settle(); }

  // The tool is a real child process, so its end does not depend on the manual clock and has to be
  // waited for. Call this after the click: until then Install is still enabled and the wait would
  // end at once.
  bool waitForToolRet() {
    return app.runUntil([this] { return delegate->InstallBtn()->isEnabled(); }, 60000);
  }

  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
  std::string commands() const { return readFile(sysroot.path() / "run" / "appkit" / "commands.log"); }
  std::string installLog() const { return readFile(sysroot.path() / "var" / "tmp" / "installer.txt"); }
  void setPolicy(const std::string& word) { writeFile(sysroot.path() / "etc" / "kext-policy", word); }

  // Members are destroyed in reverse order, so the sysroot, declared first, outlasts the clock and
  // the application.
  tethra::sysroot::ScopedSysroot sysroot;
  ScopedManualClock manualClock;
  Application app;
  std::unique_ptr<AppDelegate> delegate;
  fs::path bundle, tool;
  std::string log, printed;
  std::vector<std::string> alerts;
  std::deque<long> answers;
  LogSink previousSink;
  AlertResponder previousResponder;
};

TEST(Installer, LaunchShowsTheStringTableTextsAndReopenBringsTheWindowBack) {
  Harness h;
  h.launch("10.15.7");
  EXPECT_EQ(h.delegate->MainWindow()->title(), "Product 2.5");
  EXPECT_EQ(h.delegate->TextField1()->stringValue(), "Install Product now");
  EXPECT_EQ(h.delegate->TextField2()->stringValue(), "Second");
  EXPECT_EQ(h.delegate->CancelBtn()->title(), "Stop");
  EXPECT_EQ(h.delegate->InstallBtn()->title(), "Go");
  EXPECT_TRUE(h.logged("VERSION: 10.15.7"));

  // With a window visible, reopening reports false. After orderOut it reports true and shows the
  // window again.
  EXPECT_FALSE(h.app.reopen(true));
  h.delegate->MainWindow()->orderOut();
  EXPECT_TRUE(h.app.reopen(false));
  EXPECT_TRUE(h.delegate->MainWindow()->isVisible());

  ASSERT_TRUE(h.delegate->CancelBtn()->performClick());
  EXPECT_TRUE(h.app.terminated());
}

// In the first case two first-button answers each bring the alert back, and the third answer, the
// next button, quits the installer before authorization. In the second case the application closes
// after two alerts, and the installation goes ahead.
TEST(Installer, TheAlertComesBackEverySecondWhileTheManagementApplicationRuns) {
  struct Case {
    std::vector<long> answers;
    bool closeAfterAlerts;  // the person quits the management application after the answers
    bool terminated;
  } cases[] = {
      {{NSAlertFirstButtonReturn, NSAlertFirstButtonReturn, NSAlertFirstButtonReturn + 1}, false, true},
      {{NSAlertFirstButtonReturn, NSAlertFirstButtonReturn}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.size());
    Harness h;
    setApplicationRunning(kManagementApplicationIdentifier, true);
    h.launch("10.15.7");
    h.answers.assign(c.answers.begin(), c.answers.end());
    h.install();
    EXPECT_EQ(h.alerts.size(), 1u);
    EXPECT_EQ(h.alerts[0], std::string("Quit ") + kManagementApplicationName);
    // The first alert comes with the click itself. For i = 1 the count is still 1 after 999 ms and
    // becomes 2 with the last millisecond.
    for (size_t i = 1; i < c.answers.size(); ++i) {
      h.advance(999);
      EXPECT_EQ(h.alerts.size(), i);
      h.advance(1);
      EXPECT_EQ(h.alerts.size(), i + 1);
    }
    if (c.closeAfterAlerts) {
      setApplicationRunning(kManagementApplicationIdentifier, false);
      // The next one-second check finds the application gone and moves on to authorization without
      // another alert.
      h.advance(1000);
    }
    EXPECT_EQ(h.app.terminated(), c.terminated);
    EXPECT_EQ(h.logged("AuthorizationCreate ok"), !c.terminated);
    if (!c.terminated) {
      // Once authorized, the tool is running as a child, so the case waits for it and lets the
      // 2000 ms step pass before the harness is torn down.
      ASSERT_TRUE(h.waitForToolRet());
      h.advance(2000);
    }
    // The running flag is not reset by the harness, so the first case would leave it set for later
    // tests.
    setApplicationRunning(kManagementApplicationIdentifier, false);
  }
}

// Creating the authorization succeeds in both cases and the refusal comes when the rights are
// copied. Neither the tool's log nor a kextload command may exist afterwards.
TEST(Installer, RefusedRightsEndWithTheStatusAndRunNothing) {
  struct Case {
    const char* rights;
    const char* status;
  } cases[] = {{"deny", "Status: -60005"}, {"cancel", "Status: -60006"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rights);
    Harness h;
    h.launch("10.14.6", c.rights);
    h.install();
    EXPECT_TRUE(h.logged("AuthorizationCreate ok"));
    EXPECT_FALSE(h.logged("AuthorizationCopyRights ok"));
    EXPECT_EQ(h.printed, std::string(c.status) + "\n");
    EXPECT_TRUE(h.app.terminated());
    EXPECT_FALSE(fs::exists(h.sysroot.path() / "var" / "log" / "Tool_install.log"));
    EXPECT_EQ(h.commands().find("kextload"), std::string::npos);
  }
}

// The path inside the bundle stays valid but is now a link to a tool outside it, so a check of the
// path's text alone would let it through.
TEST(Installer, AToolOutsideTheBundleIsNeverRun) {
  Harness h;
  fs::path outside = h.sysroot.path() / "elsewhere" / "Tool_install";
  fs::create_directories(outside.parent_path());
  fs::rename(h.tool, outside);
  fs::create_symlink(outside, h.tool);
  h.launch("10.15.7");
  h.install();
  EXPECT_EQ(h.printed, "Status: -60031\n");
  EXPECT_TRUE(h.app.terminated());
  EXPECT_FALSE(fs::exists(h.sysroot.path() / "var" / "log" / "Tool_install.log"));
}

// The load is checked on 10.14.6 and 10.13.6, but not on 10.15.7 or when the version is unknown.
// The 10.15.7 row therefore blocks the extension and still expects no sheet, because without a
// check nobody notices the block.
TEST(Installer, GrantedRightsRunTheToolLoadTheExtensionAndCheckOnlyWhereAsked) {
  struct Case {
    const char* version;
    const char* policy;
    bool checked;
    bool sheet;
  } cases[] = {
      {"10.15.7", "block", false, false},
      {"10.14.6", "allow", true, false},
      {"10.13.6", "block", true, true},
      {"", "allow", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Harness h;
    // The row with an empty version needs the file to be absent, since launch writes nothing for
    // it.
    fs::remove(systemVersionFile());
    h.setPolicy(c.policy);
    h.launch(c.version);
    // The click greys both buttons; the tool's note, which may come as soon as the loop runs (the tool is
    // a real process), gives Install back as Restart.
    ASSERT_TRUE(h.delegate->InstallBtn()->performClick());
    EXPECT_FALSE(h.delegate->InstallBtn()->isEnabled());
    EXPECT_FALSE(h.delegate->CancelBtn()->isEnabled());
    h.app.settle();
    EXPECT_TRUE(h.logged("[QVTool] AuthorizationExecuteWithPrivileges ok"));
    EXPECT_TRUE(h.logged("[Installer] kextload /Library/Extensions/qudsorvelle.kext"));
    EXPECT_NE(h.commands().find("kextload /Library/Extensions/qudsorvelle.kext"), std::string::npos);
    // The steps are tested one millisecond either side of their due time. The install log line
    // comes 2000 ms after the click, kextstat 5000 ms later at 7000, and the verdict 1000 ms after
    // that at 8000.
    h.advance(1999);
    EXPECT_EQ(h.installLog(), "");
    h.advance(1);
    EXPECT_EQ(h.installLog(), installLogLine() + "\n");
    if (c.checked) {
      h.advance(4999);
      EXPECT_EQ(h.commands().find("kextstat"), std::string::npos);
      h.advance(1);
      EXPECT_NE(h.commands().find("kextstat"), std::string::npos);
      h.advance(999);
      EXPECT_EQ(h.printed, "");
      h.advance(1);
    }
    // The kextstat output is logged wherever the check ran, but the failure line and the sheet
    // need a blocked load as well.
    EXPECT_EQ(h.logged("[QVTool] statStr:"), c.checked);
    EXPECT_EQ(h.logged("[QVTool] Kextload fail"), c.sheet);
    EXPECT_EQ(h.delegate->MainWindow()->attachedSheet() == h.delegate->BlockWindow(), c.sheet);
    EXPECT_EQ(h.printed, "Authorization End\n");
    EXPECT_FALSE(h.app.terminated());

    // The tool writes its log in its own time, so the file is read only after the wait. Its line
    // shows the two arguments passed: the bundle path and the user's desktop.
    ASSERT_TRUE(h.waitForToolRet());
    EXPECT_EQ(readFile(h.sysroot.path() / "var" / "log" / "Tool_install.log"),
              "Tool_install [" + h.bundle.string() + "] [" + (homeDirectory() / "Desktop").string() + "]\n");
  }
}

TEST(Installer, ToolRetTurnsInstallIntoRestartWhichIsRecorded) {
  Harness h;
  h.launch("10.15.7");
  h.install();
  ASSERT_TRUE(h.waitForToolRet());
  EXPECT_EQ(h.delegate->TextField1()->stringValue(), "Done");
  EXPECT_EQ(h.delegate->TextField2()->stringValue(), "Reboot now");
  EXPECT_EQ(h.delegate->InstallBtn()->title(), "Reboot");
  EXPECT_FALSE(h.delegate->CancelBtn()->isEnabled());
  h.advance(2000);
  ASSERT_TRUE(h.delegate->InstallBtn()->performClick());
  // The comparison is with the whole list, so the earlier kextload must not appear in it; that one
  // is looked for in commands.log instead.
  EXPECT_EQ(recordedCommands(), std::vector<std::string>{"/usr/bin/osascript -e tell application \"System Events\" to restart"});
  EXPECT_FALSE(h.delegate->InstallBtn()->isEnabled());
}

TEST(Installer, FinishFromTheSheetLoadsAgainAndClosesItOnlyOnceLoaded) {
  Harness h;
  // The sheet needs both a policy that blocks and a version on which the load is checked.
  h.setPolicy("block");
  h.launch("10.14.6");
  h.install();
  // The delays follow one another: the install log line, then kextstat, then the verdict that
  // opens the sheet.
  h.advance(2000);
  h.advance(5000);
  h.advance(1000);
  ASSERT_EQ(h.delegate->MainWindow()->attachedSheet(), h.delegate->BlockWindow());

  ASSERT_TRUE(h.delegate->GotoBtn()->performClick());
  EXPECT_EQ(recordedCommands(), std::vector<std::string>{"open /System/Library/PreferencePanes/Security.prefPane"});

  // Still blocked: the alert about the preferences, the sheet stays.
  ASSERT_TRUE(h.delegate->FinishBtn()->performClick());
  EXPECT_TRUE(h.logged("[QVTool] Finish"));
  EXPECT_FALSE(h.delegate->FinishBtn()->performClick());  // busy until the check ends
  // A load started from Finish gives its verdict after 2000 and 1000 ms, without the 5000 ms wait
  // of the first installation.
  h.advance(2000);
  // One line comes from the installation and the second from Finish, which shows that the load
  // really ran again.
  EXPECT_EQ(h.installLog(), installLogLine() + "\n" + installLogLine() + "\n");
  h.advance(1000);
  EXPECT_EQ(h.alerts, std::vector<std::string>{kAllowText});
  EXPECT_EQ(h.delegate->MainWindow()->attachedSheet(), h.delegate->BlockWindow());

  // Allowed now: the load goes through with the rights kept for it, and the sheet closes.
  h.setPolicy("allow");
  ASSERT_TRUE(h.delegate->FinishBtn()->performClick());
  h.advance(2000);
  h.advance(1000);
  EXPECT_EQ(h.delegate->MainWindow()->attachedSheet(), nullptr);
  EXPECT_NE(runCommand({"kextstat"}).output.find(kKextIdentifier), std::string::npos);
  // The count is still the one alert from the blocked attempt, so the successful load raised none.
  EXPECT_EQ(h.alerts.size(), 1u);
  ASSERT_TRUE(h.waitForToolRet());
}

}  // namespace
