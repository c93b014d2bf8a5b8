#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/application.h"
#include "platform/appkit/authorization.h"
#include "platform/appkit/foundation.h"
#include "platform/appkit/notification_center.h"
#include "platform/appkit/run_loop.h"
#include "platform/appkit/system_commands.h"
#include "platform/sysroot/scoped_sysroot.h"

namespace fs = std::filesystem;
using namespace appkit;

namespace {

// Creates the parent directories and replaces whatever the file held. The stream is a temporary,
// so it is flushed and closed when the statement ends and the next line of a test can already read
// the full text.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The clock stands at 0, then 999, then 2000 ms after the start. At 999 neither timer is due; the
// jump to 2000 makes both due at once, and they must run by deadline (1000, then 2000) although
// they were added the other way round. Had the cancelled 1500 timer survived, the result would be
// "paxb".
TEST(RunLoop, TimersRunInDeadlineOrderOnlyWhenTheManualClockReachesThem) {
  ScopedManualClock manual;
  RunLoop loop;
  std::string order;
  loop.addTimer(2000, [&] { order += "b"; });
  loop.addTimer(1000, [&] { order += "a"; });
  auto cancelled = loop.addTimer(1500, [&] { order += "x"; });
  loop.post([&] { order += "p"; });
  loop.cancelTimer(cancelled);
  // Passes are repeated until runOnce(0) returns false, so the check below sees everything that
  // could run at this clock reading.
  while (loop.runOnce(0)) {
  }
  EXPECT_EQ(order, "p");
  manual->advance(999);
  while (loop.runOnce(0)) {
  }
  EXPECT_EQ(order, "p");
  manual->advance(1001);
  while (loop.runOnce(0)) {
  }
  EXPECT_EQ(order, "pab");
}

// The callback adds a new timer that is due at once, with the clock standing still. If a pass also
// ran timers added during that pass, the first runOnce(0) would never return; one run per pass
// shows that it does not.
TEST(RunLoop, AZeroTimerAddedByATimerRunsInALaterPass) {
  ScopedManualClock manual;
  RunLoop loop;
  int runs = 0;
  // Declared as std::function because the lambda has to name itself in order to be added again.
  std::function<void()> again = [&] {
    ++runs;
    loop.addTimer(0, again);
  };
  loop.addTimer(0, again);
  loop.runOnce(0);
  EXPECT_EQ(runs, 1);
  loop.runOnce(0);
  EXPECT_EQ(runs, 2);
}

TEST(Foundation, PropertyListsAndStringTables) {
  tethra::sysroot::ScopedSysroot sysroot;
  fs::path plist = sysroot.path() / "Info.plist";
  // The ampersand and the angle brackets have to be escaped on writing and restored on reading, or
  // the values would break the XML around them.
  writeFile(plist, writePropertyList({{"CFBundleName", "Hub & Desk"}, {"Key", "<v>"}}));
  auto values = readPropertyList(plist);
  EXPECT_EQ(values["CFBundleName"], "Hub & Desk");
  EXPECT_EQ(values["Key"], "<v>");
  // Other value kinds are skipped, a truncated file keeps what came before the fault.
  writeFile(plist, "<plist><dict><key>A</key><true/><key>B</key><string>b</string><key>C</key><string>c");
  values = readPropertyList(plist);
  EXPECT_EQ(values.count("A"), 0u);
  EXPECT_EQ(values["B"], "b");
  // The text ends inside C's string element, so C is dropped while the complete entry B before it
  // is kept.
  EXPECT_EQ(values.count("C"), 0u);
  EXPECT_TRUE(readPropertyList(sysroot.path() / "missing").empty());

  fs::path strings = sysroot.path() / "Localizable.strings";
  // Unescaped, the file holds a block comment, One with escaped quotes and a newline, a line
  // comment, Two without spaces around the equals sign, and Bad without its closing semicolon. The
  // missing semicolon is what keeps Bad out of the table.
  writeFile(strings, "/* c */ \"One\" = \"1 \\\"q\\\"\\n\";\n// line\n\"Two\"=\"2\"; \"Bad\" = \"x\"");
  auto table = readStringTable(strings);
  EXPECT_EQ(table["One"], "1 \"q\"\n");
  EXPECT_EQ(table["Two"], "2");
  EXPECT_EQ(table.count("Bad"), 0u);
}

// A %@ takes the object each time it occurs and %% becomes one percent sign. Other directives such
// as %s or %n are copied through unread, since there is no argument behind them, and a lone % at
// the end stays as it is.
TEST(Foundation, FormatReplacesOnlyObjectDirectives) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"Install %@ now", "Install Hub now"}, {"%@ and %@", "Hub and Hub"}, {"100%% %s %d %n", "100% %s %d %n"}, {"%", "%"}};
  for (const Case& c : cases) EXPECT_EQ(formatWithObject(c.format, "Hub"), c.expected) << c.format;
}

TEST(Foundation, BundleSystemVersionAndRunningApplicationsComeFromTheSysroot) {
  tethra::sysroot::ScopedSysroot sysroot;
  fs::path app = sysroot.path() / "X.app";
  writeFile(app / "Contents" / "Info.plist", writePropertyList({{"CFBundleName", "X"}}));
  writeFile(app / "Contents" / "Resources" / "en.lproj" / "Localizable.strings", "\"K\" = \"V\";");
  Bundle bundle(app);
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleName"), "X");
  EXPECT_EQ(bundle.localizedString("K"), "V");
  // A key without a translation comes back as the key itself, so a caller gets text to show in
  // either case.
  EXPECT_EQ(bundle.localizedString("Missing"), "Missing");

  // Without the version file the answer is an empty string, not an error.
  EXPECT_EQ(systemVersion(), "");
  writeFile(systemVersionFile(), writePropertyList({{"ProductVersion", "10.14.6"}}));
  EXPECT_EQ(systemVersion(), "10.14.6");
  EXPECT_EQ(homeDirectory().parent_path(), sysroot.path() / "Users");

  EXPECT_TRUE(runningApplicationIdentifiers().empty());
  setApplicationRunning("com.example.app", true);
  EXPECT_EQ(runningApplicationIdentifiers(), std::vector<std::string>{"com.example.app"});
  setApplicationRunning("com.example.app", false);
  EXPECT_TRUE(runningApplicationIdentifiers().empty());
  // An identifier containing a parent-directory step is refused with an exception instead of being
  // recorded.
  EXPECT_THROW(setApplicationRunning("../escape", true), std::invalid_argument);
}

// The outcome depends on three things: the setting file, the flags and the right asked for. A
// missing file counts as a refusal, "grant" without the interaction flag still fails, and "grant"
// covers the execute right but not system.other.right.
TEST(Authorization, TheSysrootGrantsRefusesOrCancels) {
  tethra::sysroot::ScopedSysroot sysroot;
  const AuthorizationFlags ask = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                 kAuthorizationFlagPreAuthorize;
  struct Case {
    const char* setting;  // nullptr: no setting file
    AuthorizationFlags flags;
    const char* right;
    OSStatus expected;
  } cases[] = {
      {nullptr, ask, kAuthorizationRightExecute, errAuthorizationDenied},
      {"deny", ask, kAuthorizationRightExecute, errAuthorizationDenied},
      {"cancel", ask, kAuthorizationRightExecute, errAuthorizationCanceled},
      {"grant", ask, kAuthorizationRightExecute, errAuthorizationSuccess},
      {"grant", kAuthorizationFlagDefaults, kAuthorizationRightExecute, errAuthorizationInteractionNotAllowed},
      {"grant", ask, "system.other.right", errAuthorizationDenied},
  };
  for (const Case& c : cases) {
    // Removes the previous case's setting, so that a case with nullptr really runs without a file.
    fs::remove(sysroot.path() / "etc" / "authorization");
    if (c.setting) writeFile(sysroot.path() / "etc" / "authorization", c.setting);
    AuthorizationRef ref = nullptr;
    // Creating a reference without rights succeeds even under "deny"; the setting is consulted
    // only when a right is requested.
    ASSERT_EQ(AuthorizationCreate(nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(ref, {{c.right}}, c.flags), c.expected) << (c.setting ? c.setting : "none");
    // Asks about the execute right in every case, so the last row also shows that a request for
    // another right does not leave this one behind.
    EXPECT_EQ(authorizationHoldsRight(ref, kAuthorizationRightExecute), c.expected == errAuthorizationSuccess &&
                                                                           std::string(c.right) == kAuthorizationRightExecute);
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
    // The second free of the same reference must be answered with an error status.
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
  }
}

TEST(Authorization, ExecuteWithPrivilegesRunsARealChildOnlyWithTheRight) {
  tethra::sysroot::ScopedSysroot sysroot;
  fs::path tool = sysroot.path() / "tool.sh";
  fs::path out = sysroot.path() / "args.txt";
  // The script writes its arguments to args.txt, which proves that a real process ran and what it
  // was given. echo joins them with single spaces, so "one two" and "three" arrive as the line
  // "one two three".
  writeFile(tool, "#!/bin/sh\necho \"$@\" > \"" + out.string() + "\"\n");
  fs::permissions(tool, fs::perms::owner_all);

  AuthorizationRef ref = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, 0, &ref), errAuthorizationSuccess);
  // The reference is valid but holds no right yet, so the call is denied before any question about
  // the tool arises.
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, tool, 0, {"a"}), errAuthorizationDenied);
  // The setting ends in a newline here, unlike in the table of cases above; both spellings must
  // count as a grant.
  writeFile(sysroot.path() / "etc" / "authorization", "grant\n");
  ASSERT_EQ(AuthorizationCopyRights(ref, {{kAuthorizationRightExecute}}, 19), errAuthorizationSuccess);

  // A relative path, a path that does not exist and a directory. The right is already held at this
  // point, so the failure can only come from the tool path.
  for (const std::string& bad : {std::string("tool.sh"), (sysroot.path() / "missing").string(), sysroot.path().string()})
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, bad, 0, {}), errAuthorizationToolExecuteFailure) << bad;

  pid_t pid = 0;
  ASSERT_EQ(AuthorizationExecuteWithPrivileges(ref, tool, 0, {"one two", "three"}, &pid), errAuthorizationSuccess);
  // Waits at most 3000 times 10 ms, about 30 s. The child runs on its own after the call returns,
  // and reapChildren() is called in each round to collect its exit status.
  for (int i = 0; i < 3000 && !childExitStatus(pid); ++i) {
    reapChildren();
    usleep(10000);
  }
  ASSERT_TRUE(childExitStatus(pid).has_value());
  // The stored value is a raw wait status, so the exit code has to be taken out with WEXITSTATUS.
  EXPECT_EQ(WEXITSTATUS(*childExitStatus(pid)), 0);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "one two three");
  AuthorizationFree(ref, 0);
  // Once freed, the reference is reported as invalid rather than as lacking the right.
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, tool, 0, {}), errAuthorizationInvalidRef);
}

TEST(Notifications, APostReachesObserversOfThatNameInAnotherProcess) {
  tethra::sysroot::ScopedSysroot sysroot;
  RunLoop loop;
  int toolRet = 0, other = 0;
  // Both observers are registered before the fork, so the child's post cannot come too early for
  // them.
  DistributedNotificationObserver a(loop, "toolRet", [&](const std::string&) { ++toolRet; });
  DistributedNotificationObserver b(loop, "other", [&](const std::string&) { ++other; });
  pid_t pid = fork();
  if (pid == 0) {
    postDistributedNotification("toolRet");
    // _exit leaves the child without running the test program's exit handlers or flushing stdio
    // buffers copied from the parent.
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  // The post is already made when waitpid returns, but delivery needs the loop to run. It stops at
  // the first delivery or after 100 passes.
  for (int i = 0; i < 100 && toolRet == 0; ++i) loop.runOnce(100);
  EXPECT_EQ(toolRet, 1);
  EXPECT_EQ(other, 0);
  EXPECT_THROW(postDistributedNotification(std::string(256, 'x')), std::invalid_argument);
}

// Walks kextload through its refusals before the success: 77 without a reference, 71 for a path it
// does not accept even with the right, 27 while the policy file says "block". Only the accepted
// load may appear in kextstat, and kextUnloadAll() takes it out again.
TEST(SystemCommands, KextloadNeedsRightsAndApprovalAndKextstatListsTheLoad) {
  tethra::sysroot::ScopedSysroot sysroot;
  setenv("TETHRA_KEXT_HOST", "/nonexistent", 1);  // only the record, whatever the build knows
  const std::vector<std::string> load{"kextload", "/Library/Extensions/qudsorvelle.kext"};
  EXPECT_EQ(runCommand(load).status, 77);
  writeFile(sysroot.path() / "etc" / "authorization", "grant");
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, 0, &ref), errAuthorizationSuccess);
  ASSERT_EQ(AuthorizationCopyRights(ref, {{kAuthorizationRightExecute}}, 19), errAuthorizationSuccess);
  // A path with a parent step, a path outside /Library/Extensions and a bundle with nothing before
  // its extension.
  for (const char* bad : {"/Library/Extensions/../x.kext", "/tmp/qudsorvelle.kext", "/Library/Extensions/.kext"})
    EXPECT_EQ(runCommand({"kextload", bad}, ref).status, 71) << bad;

  writeFile(sysroot.path() / "etc" / "kext-policy", "block");
  EXPECT_EQ(runCommand(load, ref).status, 27);
  EXPECT_EQ(runCommand({"kextstat"}).output.find("qudsorvelle"), std::string::npos);
  fs::remove(sysroot.path() / "etc" / "kext-policy");
  EXPECT_EQ(runCommand(load, ref).status, 0);
  EXPECT_EQ(runCommand(load, ref).status, 0);  // loaded already
  std::string listing = runCommand({"kextstat"}).output;
  EXPECT_NE(listing.find("com.ruz.kext.qudsorvelle"), std::string::npos);
  kextUnloadAll();
  EXPECT_EQ(runCommand({"kextstat"}).output.find("qudsorvelle"), std::string::npos);
  AuthorizationFree(ref, 0);
  unsetenv("TETHRA_KEXT_HOST");
}

TEST(SystemCommands, KextloadStartsTheHostAndKextstatListsItOnlyWhileItRuns) {
  tethra::sysroot::ScopedSysroot sysroot;
  fs::path host = sysroot.path() / "host.sh";
  // exec replaces the shell with sleep under the same process id, so the later SIGKILL ends the
  // host itself and leaves no sleep process behind.
  writeFile(host, "#!/bin/sh\necho \"host started in $TETHRA_SYSROOT\"\nexec sleep 600\n");
  fs::permissions(host, fs::perms::owner_all);
  setenv("TETHRA_KEXT_HOST", host.c_str(), 1);
  writeFile(sysroot.path() / "etc" / "authorization", "grant");
  AuthorizationRef ref = nullptr;
  AuthorizationRights rights{{kAuthorizationRightExecute}};
  // The rights are passed at creation here, so no separate AuthorizationCopyRights call is needed.
  ASSERT_EQ(AuthorizationCreate(&rights, 19, &ref), errAuthorizationSuccess);
  ASSERT_EQ(runCommand({"kextload", "/Library/Extensions/qudsorvelle.kext"}, ref).status, 0);
  std::ifstream record(sysroot.path() / "run" / "kext" / "com.ruz.kext.qudsorvelle.loaded");
  std::string identifier, name;
  pid_t pid = 0;
  // The load record is one line of identifier, process id and name; the id is the one killed
  // below.
  ASSERT_TRUE(record >> identifier >> pid >> name);
  EXPECT_GT(pid, 0);
  EXPECT_NE(runCommand({"kextstat"}).output.find("com.ruz.kext.qudsorvelle"), std::string::npos);
  // The host's first line, read before it is killed: kextload returns once it runs, not once it wrote.
  const std::string started = "host started in " + sysroot.path().string();
  std::string line;
  for (int i = 0; i < 1000 && line != started; ++i) {
    // The log is opened anew in each round, because a stream that has reached the end of the file
    // would not pick up text written later without being reset.
    std::ifstream log(sysroot.path() / "run" / "kext" / "qudsorvelle.log");
    std::getline(log, line);
    if (line != started) usleep(10000);
  }
  EXPECT_EQ(line, started);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  bool gone = false;
  // The kill takes effect asynchronously, so the listing is polled for up to about 10 s instead of
  // being checked once.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = runCommand({"kextstat"}).output.find("qudsorvelle") == std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  AuthorizationFree(ref, 0);
  unsetenv("TETHRA_KEXT_HOST");
}

TEST(SystemCommands, AHostThatEndedUnreapedIsNoLongerListed) {
  tethra::sysroot::ScopedSysroot sysroot;
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // Ended, not reaped: what a host left behind under an init that does not reap looks like.
  for (int i = 0; i < 1000; ++i) {
    // Zeroed because waitid with WNOHANG also returns 0 when the child has not ended yet; a
    // matching si_pid is what tells the two apart.
    siginfo_t info{};
    // WNOWAIT reports the end but leaves the child unreaped, which is the state this test needs.
    if (waitid(P_PID, zombie, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == zombie) break;
    usleep(10000);
  }
  // Written by hand in the format kextload leaves. The process id still exists as a zombie, so a
  // plain existence check such as kill with signal 0 would succeed and wrongly keep the entry
  // listed.
  writeFile(sysroot.path() / "run" / "kext" / "com.ruz.kext.qudsorvelle.loaded",
            "com.ruz.kext.qudsorvelle " + std::to_string(zombie) + " qudsorvelle\n");
  EXPECT_EQ(runCommand({"kextstat"}).output.find("qudsorvelle"), std::string::npos);
  // Reaps the child only now, after the listing was checked.
  waitpid(zombie, nullptr, 0);
}

// Known commands are accepted by bare name or full path and recorded in call order, with the
// arguments joined by spaces. The shell gets 127 and leaves no record.
TEST(SystemCommands, OpenAndOsascriptAreRecordedOthersAreUnknown) {
  tethra::sysroot::ScopedSysroot sysroot;
  EXPECT_EQ(runCommand({"open", "/System/Library/PreferencePanes/Security.prefPane"}).status, 0);
  EXPECT_EQ(runCommand({"/usr/bin/osascript", "-e", "restart"}).status, 0);
  EXPECT_EQ(runCommand({"/bin/sh", "-c", "true"}).status, 127);
  EXPECT_EQ(recordedCommands(), (std::vector<std::string>{"open /System/Library/PreferencePanes/Security.prefPane",
                                                          "/usr/bin/osascript -e restart"}));
}

TEST(SystemCommands, AppendLineRefusesALink) {
  tethra::sysroot::ScopedSysroot sysroot;
  fs::path target = sysroot.path() / "target", link = sysroot.path() / "log";
  writeFile(target, "keep\n");
  fs::create_symlink(target, link);
  // The append must fail on the symbolic link itself; the target's unchanged text at the end shows
  // that nothing was written through it.
  EXPECT_FALSE(appendLine(link, "planted"));
  EXPECT_TRUE(appendLine(sysroot.path() / "var" / "tmp" / "installer.txt", "line"));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep\n");
}

TEST(Application, SheetsButtonsAndAlerts) {
  Window main({"MainWindow", "T", {0, 0, 100, 100}, true, {{ControlKind::Button, "B", {}, "Go"}}});
  Window sheet({"Sheet", "", {}, false, {}});
  Window other({"Other", "", {}, false, {}});
  int clicks = 0;
  main.button("B")->setAction([&] { ++clicks; });
  // Lookup goes by kind as well as name: B exists, but it is a button, so asking for a text field
  // finds nothing.
  EXPECT_EQ(main.textField("B"), nullptr);
  EXPECT_TRUE(main.button("B")->performClick());
  main.button("B")->setEnabled(false);
  // A disabled button reports the click as not performed and does not run its action, hence the
  // count of 1 below.
  EXPECT_FALSE(main.button("B")->performClick());
  EXPECT_EQ(clicks, 1);

  EXPECT_TRUE(main.beginSheet(sheet));
  // A window holds one sheet at a time, so the second is refused until the first is ended.
  EXPECT_FALSE(main.beginSheet(other));
  EXPECT_TRUE(sheet.isVisible());
  main.endSheet(sheet);
  EXPECT_EQ(main.attachedSheet(), nullptr);
  EXPECT_FALSE(sheet.isVisible());

  Alert alert;
  alert.addButtonWithTitle("OK");
  alert.addButtonWithTitle("Cancel");
  // With no responder set, the alert answers with its first button instead of waiting for a user.
  EXPECT_EQ(alert.runModal(), NSAlertFirstButtonReturn);
  auto previous = setAlertResponder([](const Alert&) { return NSAlertFirstButtonReturn + 1; });
  EXPECT_EQ(alert.runModal(), NSAlertFirstButtonReturn + 1);
  // The responder is shared by the whole process, so the earlier one is put back for later tests.
  setAlertResponder(previous);
}

}  // namespace
