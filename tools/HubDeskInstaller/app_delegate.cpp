/*
 * Runs the installer's two windows and the chain of steps behind its buttons. A press on Install
 * polls until the management application is gone, then obtains rights, starts the bundled tool and
 * runs kextload. Each stage hands on to the next through run-loop timers and callbacks, with
 * status_ carrying the result of the authorization calls and the tool launch, and stepping_
 * marking the chain as under way. The tool's own end arrives separately, as a distributed
 * notification that turns the Install button into a restart button. Where the system may block the
 * extension, a sheet lets the person allow it and repeat the load with the same rights.
 */
#include "tools/HubDeskInstaller/app_delegate.h"

#include <algorithm>
#include <filesystem>

#include "platform/appkit/foundation.h"
#include "platform/appkit/system_commands.h"
#include "platform/sysroot/sysroot.h"

namespace hubdesk_installer {
namespace fs = std::filesystem;
using namespace appkit;

namespace {

// Lets the system ask for a password, grant rights not yet held, and grant them ahead of the
// privileged calls that use them.
constexpr AuthorizationFlags kRightsFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;  // 19

// For log lines only: arguments are separated by one space and not quoted, so the result must not
// be handed to a shell.
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// Both paths are resolved first, so a symbolic link or ".." cannot make an outside file look
// inside. An error in resolving counts as outside.
bool insideFolder(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  fs::path realFile = fs::weakly_canonical(file, error);
  if (error) return false;
  fs::path realFolder = fs::weakly_canonical(folder, error);
  if (error) return false;
  // Compares whole path components, not characters: /A/App.app2/x is not inside /A/App.app. The
  // second condition below rejects the folder itself, which matches to its end with nothing left
  // over.
  auto [folderEnd, fileAt] = std::mismatch(realFolder.begin(), realFolder.end(), realFile.begin(), realFile.end());
  return folderEnd == realFolder.end() && fileAt != realFile.end();
}

}  // namespace

// The order counts: loadInterface() takes index 0 as the main window and index 1 as the sheet, and
// finds the controls by these names. The empty titles and texts of the main window are filled in
// after launch.
std::vector<WindowDescription> mainInterface() {
  return {
      {"MainWindow",
       "",
       {0, 0, 520, 250},
       true,
       {{ControlKind::TextField, "TextField1", {24, 24, 472, 64}, ""},
        {ControlKind::TextField, "TextField2", {24, 100, 472, 80}, ""},
        {ControlKind::Button, "CancelBtn", {276, 198, 110, 32}, ""},
        {ControlKind::Button, "InstallBtn", {396, 198, 110, 32}, ""}}},
      {"BlockWindow",
       "",
       {0, 0, 460, 170},
       false,
       {{ControlKind::TextField, "BlockText", {20, 20, 420, 80},
         "The kernel extension was blocked. Open the Security preferences, click 'Allow', then press Finish."},
        {ControlKind::Button, "GotoBtn", {20, 120, 250, 32}, "Open Security Preferences"},
        {ControlKind::Button, "FinishBtn", {330, 120, 110, 32}, "Finish"}}},
  };
}

std::vector<std::string> loadCommand() {
  return {"kextload", std::string("/Library/Extensions/") + kKextName + ".kext"};
}
std::vector<std::string> preferencesCommand() { return {"open", "/System/Library/PreferencePanes/Security.prefPane"}; }
std::vector<std::string> restartCommand() {
  return {"/usr/bin/osascript", "-e", "tell application \"System Events\" to restart"};
}
std::string installLogLine() { return "[installer] " + joined(loadCommand()); }

AppDelegate::AppDelegate(Application& application, std::string myPath)
    : app_(application), myPath_(std::move(myPath)) {
  productName_ = mainBundle().objectForInfoDictionaryKey("CFBundleName");
  // Despite its name this holds the version of the system, which authorize() searches for 10.13
  // and 10.14.
  productVersion_ = systemVersion();
  NSLog("VERSION: " + productVersion_);
  // Registered at construction, before any press can start the tool that reports through this
  // name.
  toolRet_ = std::make_unique<DistributedNotificationObserver>(app_.runLoop(), "toolRet",
                                                               [this](const std::string& name) { handleDistributedNote(name); });
  loadInterface();
}

// Frees rights still held, for instance when the application ends while the sheet is up.
AppDelegate::~AppDelegate() { freeAuthorization(); }

void AppDelegate::loadInterface() {
  // windows_ owns the windows; the outlets set below are plain pointers that stay usable only as
  // long as it keeps them.
  for (const WindowDescription& description : mainInterface()) windows_.push_back(std::make_unique<Window>(description));
  setMainWindow(windows_[0].get());
  setBlockWindow(windows_[1].get());
  setTextField1(mainWindow_->textField("TextField1"));
  setTextField2(mainWindow_->textField("TextField2"));
  setInstallBtn(mainWindow_->button("InstallBtn"));
  setCancelBtn(mainWindow_->button("CancelBtn"));
  setGotoBtn(blockWindow_->button("GotoBtn"));
  setFinishBtn(blockWindow_->button("FinishBtn"));
  installBtn_->setAction([this] { Install(); });
  cancelBtn_->setAction([this] { Cancel(); });
  gotoBtn_->setAction([this] { GotoPreferences(); });
  finishBtn_->setAction([this] { Finish(); });
}

std::string AppDelegate::text(const std::string& key) const { return mainBundle().localizedString(key); }

void AppDelegate::applicationDidFinishLaunching() {
  mainWindow_->setTitle(productName_ + " " + mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString"));
  textField1_->setStringValue(formatWithObject(text("InstallStr1"), productName_));
  textField2_->setStringValue(text("InstallStr2"));
  cancelBtn_->setTitle(text("CancelBtn"));
  installBtn_->setTitle(text("InstallBtn"));
}

void AppDelegate::applicationWillTerminate() {}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return false;
  mainWindow_->makeKeyAndOrderFront();
  return true;
}

void AppDelegate::Install() {
  NSLog("[Tool] Install");
  installBtn_->setEnabled(false);
  cancelBtn_->setEnabled(false);
  // The title decides what the button does. handleDistributedNote() changes it to the restart
  // text, so the localized "InstallBtn" and "RestartBtn" strings must differ, or a second press
  // would install again.
  if (installBtn_->title() != text("InstallBtn")) {
    runCommand(restartCommand());
    return;
  }
  // Stays true across the timers until endAuthorization() or a refused alert clears it, which
  // keeps busy() true between steps.
  stepping_ = true;
  waitForManagementApplication();
}

void AppDelegate::waitForManagementApplication() {
  auto running = runningApplicationIdentifiers();
  if (std::find(running.begin(), running.end(), kManagementApplicationIdentifier) == running.end()) {
    authorize();
    return;
  }
  Alert alert;
  alert.messageText = productName_;
  alert.informativeText = formatWithObject(text("CloseStr1"), kManagementApplicationName);
  alert.addButtonWithTitle(text("OKBtn"));
  alert.addButtonWithTitle(text("CancelBtn"));
  // Any answer but the first button ends the installer before rights are requested.
  if (alert.runModal() != NSAlertFirstButtonReturn) {
    stepping_ = false;
    app_.terminate();
    return;
  }
  // Looks again after one second, giving the application time to quit; if it is still running, the
  // alert comes back.
  app_.runLoop().addTimer(1000, [this] { waitForManagementApplication(); });
}

void AppDelegate::authorize() {
  status_ = AuthorizationCreate(nullptr, kAuthorizationFlagDefaults, &authorization_);
  if (status_ == errAuthorizationSuccess) {
    NSLog("AuthorizationCreate ok");
    status_ = AuthorizationCopyRights(authorization_, {{kAuthorizationRightExecute}}, kRightsFlags);
  }
  if (status_ == errAuthorizationSuccess) {
    NSLog("AuthorizationCopyRights ok");
    runTool();
  }
  // Catches a failure of any step above, since each one leaves its result in status_, including
  // runTool().
  if (status_ != errAuthorizationSuccess) {
    endAuthorization();
    return;
  }
  loadExtension([this] {
    // A substring search, so "10.13.6" matches, while "10.15.7" skips the check and finishes at
    // once.
    bool asksToAllow = productVersion_.find("10.13") != std::string::npos || productVersion_.find("10.14") != std::string::npos;
    if (!asksToAllow) {
      endAuthorization();
      return;
    }
    // These five seconds follow the two in loadExtension() and precede the one in CheckKextLoad(),
    // so the sheet appears about eight seconds after kextload returns.
    app_.runLoop().addTimer(5000, [this] {
      CheckKextLoad([this](int loaded) {
        // The sheet must be attached before endAuthorization(), which looks for it to decide
        // whether to keep the rights.
        if (!loaded) mainWindow_->beginSheet(*blockWindow_);
        endAuthorization();
      });
    });
  });
}

void AppDelegate::runTool() {
  // The bundle is where this executable lies, never a cut of argv[0]: a relative or crafted argv[0]
  // would otherwise pick the program that runs with administrator rights.
  fs::path bundlePath = mainBundle().bundlePath();
  fs::path toolPath = bundlePath / "Contents" / "Resources" / "Applications" / kToolFolder / ".Data" / "Tool_install";
  fs::path desktopPath = homeDirectory() / "Desktop";
  NSLog("[Tool] myToolPath:" + toolPath.string());
  NSLog("desktopPath " + desktopPath.string() + "  ");
  if (!insideFolder(toolPath, bundlePath)) {
    NSLog("[Tool] the install tool lies outside the application bundle");
    // Makes authorize() stop here: endAuthorization() then frees the rights and terminates.
    status_ = errAuthorizationToolExecuteFailure;
    return;
  }
  NSLog("[QVTool] myArguments[0] " + bundlePath.string() + "\nmyArguments[1]=" + desktopPath.string());
  status_ = AuthorizationExecuteWithPrivileges(authorization_, toolPath.string(), kAuthorizationFlagDefaults,
                                               {bundlePath.string(), desktopPath.string()});
  if (status_ == errAuthorizationSuccess) {
    // From here busy() holds until the "toolRet" notification arrives, even after stepping_ is
    // cleared.
    toolStarted_ = true;
    NSLog("[QVTool] AuthorizationExecuteWithPrivileges ok");
  }
}

void AppDelegate::loadExtension(std::function<void()> then) {
  NSLog("[Installer] " + joined(loadCommand()));
  // With the rights obtained: kextload refuses anyone else.
  CommandResult result = runCommand(loadCommand(), authorization_);
  // A failed load is only logged and leaves status_ alone; `then` runs either way, and
  // CheckKextLoad() is what finds out whether the extension is there.
  if (result.status != 0) NSLog("[Installer] kextload status " + std::to_string(result.status) + ": " + result.output);
  app_.runLoop().addTimer(2000, [then = std::move(then)] {
    appendLine(tethra::sysroot::root() / "var" / "tmp" / "installer.txt", installLogLine());
    then();
  });
}

void AppDelegate::CheckKextLoad(std::function<void(int)> done) {
  // kextstat's output comes through a pipe, never through a file others could write.
  CommandResult result = runCommand({"kextstat"});
  // With no file in between, a failing kextstat is the only read error left.
  if (result.status != 0) NSLog("[QVTool] FSReadFork Error: " + std::to_string(result.status));
  std::string matched;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    // A last line without a newline ends at the end of the output; start then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = result.output.size();
    std::string line = result.output.substr(start, end - start);
    if (line.find(kKextIdentifier) != std::string::npos) matched += line + "\n";
    start = end + 1;
  }
  app_.runLoop().addTimer(1000, [matched, done = std::move(done)] {
    // The 24-character identifier has to lie whole within these 127 characters, so it must begin
    // at offset 103 or earlier to count as loaded.
    std::string statStr = matched.substr(0, 127);
    NSLog("[QVTool] statStr: " + statStr);
    NSLog("[QVTool] forkSize:" + std::to_string(statStr.size()));
    int loaded = statStr.find(kKextIdentifier) != std::string::npos ? 1 : 0;
    if (!loaded) NSLog("[QVTool] Kextload fail");
    done(loaded);
  });
}

void AppDelegate::endAuthorization() {
  stepping_ = false;
  if (status_ != errAuthorizationSuccess) {
    freeAuthorization();
    print("Status: " + std::to_string(status_));
    app_.terminate();
    return;
  }
  print("Authorization End");
  // Finish: loads again with these rights, so they are kept while the sheet is up.
  if (mainWindow_->attachedSheet() != blockWindow_) freeAuthorization();
}

void AppDelegate::freeAuthorization() {
  if (authorization_ != nullptr) AuthorizationFree(authorization_, kAuthorizationFlagDefaults);
  // Cleared so that later calls, such as the destructor's, do not free the same rights twice.
  authorization_ = nullptr;
}

void AppDelegate::Cancel() { app_.terminate(); }

void AppDelegate::GotoPreferences() { runCommand(preferencesCommand()); }

void AppDelegate::Finish() {
  NSLog("[QVTool] Finish");
  // Disabled for the roughly three seconds of load and check, so a second click cannot start an
  // overlapping round.
  gotoBtn_->setEnabled(false);
  finishBtn_->setEnabled(false);
  stepping_ = true;
  loadExtension([this] {
    CheckKextLoad([this](int loaded) {
      stepping_ = false;
      gotoBtn_->setEnabled(true);
      finishBtn_->setEnabled(true);
      if (loaded) {
        mainWindow_->endSheet(*blockWindow_);
        freeAuthorization();
        return;
      }
      // Still not loaded: the sheet and the rights both stay, so the person can allow the
      // extension and press Finish again.
      Alert alert;
      alert.messageText = productName_;
      alert.informativeText = kAllowText;
      alert.addButtonWithTitle("OK");
      alert.runModal();
    });
  });
}

// The name is ignored because the observer listens for one name only. The Cancel button, disabled
// by Install(), stays so.
void AppDelegate::handleDistributedNote(const std::string&) {
  toolReturned_ = true;
  textField1_->setStringValue(text("RestartStr1"));
  textField2_->setStringValue(text("RestartStr2"));
  installBtn_->setTitle(text("RestartBtn"));
  installBtn_->setEnabled(true);
}

}  // namespace hubdesk_installer
