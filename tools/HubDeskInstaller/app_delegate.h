#pragma once
// The installer application's delegate: waits for the management application to close, obtains
// administrator rights, runs the install tool of its own bundle with them, loads the kernel extension
// and, on the macOS versions that ask the person to allow a new extension, checks the load and leads
// to the Security preferences. Every wait is a run-loop timer, so the window keeps answering.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/appkit/authorization.h"
#include "platform/appkit/notification_center.h"

namespace hubdesk_installer {

// Brand data of the product line.
inline constexpr char kManagementApplicationName[] = "RUZ Uvuvar Udezav Hub Desk";
inline constexpr char kManagementApplicationIdentifier[] = "com.ruz.UvuvarUdezavHubDesk";
inline constexpr char kKextName[] = "qudsorvelle";
inline constexpr char kKextIdentifier[] = "com.ruz.kext.qudsorvelle";
inline constexpr char kToolFolder[] = "Orvelle";

inline constexpr char kAllowText[] = "Please go to System Preferences and click 'Allow' to unclock.";

// The main interface file: the two windows, their outlets and the layout.
std::vector<appkit::WindowDescription> mainInterface();

std::vector<std::string> loadCommand();
std::vector<std::string> preferencesCommand();
std::vector<std::string> restartCommand();
std::string installLogLine();

class AppDelegate : public appkit::ApplicationDelegate {
 public:
  // init: reads the product name and version and observes "toolRet".
  AppDelegate(appkit::Application& application, std::string myPath);
  ~AppDelegate() override;

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;

  void Install();
  void Cancel();
  void GotoPreferences();
  void Finish();
  // Whether the kernel extension is loaded (1 or 0), given to `done` after the check's wait.
  void CheckKextLoad(std::function<void(int)> done);
  void handleDistributedNote(const std::string& name);

  // Outlets.
  appkit::Window* MainWindow() const { return mainWindow_; }
  void setMainWindow(appkit::Window* window) { mainWindow_ = window; }
  appkit::Window* BlockWindow() const { return blockWindow_; }
  void setBlockWindow(appkit::Window* window) { blockWindow_ = window; }
  appkit::TextField* TextField1() const { return textField1_; }
  void setTextField1(appkit::TextField* field) { textField1_ = field; }
  appkit::TextField* TextField2() const { return textField2_; }
  void setTextField2(appkit::TextField* field) { textField2_ = field; }
  appkit::Button* InstallBtn() const { return installBtn_; }
  void setInstallBtn(appkit::Button* button) { installBtn_ = button; }
  appkit::Button* CancelBtn() const { return cancelBtn_; }
  void setCancelBtn(appkit::Button* button) { cancelBtn_ = button; }
  appkit::Button* GotoBtn() const { return gotoBtn_; }
  void setGotoBtn(appkit::Button* button) { gotoBtn_ = button; }
  appkit::Button* FinishBtn() const { return finishBtn_; }
  void setFinishBtn(appkit::Button* button) { finishBtn_ = button; }

  const std::string& productName() const { return productName_; }
  const std::string& productVersion() const { return productVersion_; }
  // Whether a step of the install is under way or the started tool has not reported yet.
  bool busy() const { return stepping_ || (toolStarted_ && !toolReturned_); }

 private:
  void loadInterface();
  std::string text(const std::string& key) const;
  void waitForManagementApplication();
  void authorize();
  void runTool();
  void loadExtension(std::function<void()> then);
  void endAuthorization();
  void freeAuthorization();

  appkit::Application& app_;
  std::string myPath_;
  std::string productName_;
  std::string productVersion_;
  std::unique_ptr<appkit::DistributedNotificationObserver> toolRet_;
  std::vector<std::unique_ptr<appkit::Window>> windows_;

  appkit::Window* mainWindow_ = nullptr;
  appkit::Window* blockWindow_ = nullptr;
  appkit::TextField* textField1_ = nullptr;
  appkit::TextField* textField2_ = nullptr;
  appkit::Button* installBtn_ = nullptr;
  appkit::Button* cancelBtn_ = nullptr;
  appkit::Button* gotoBtn_ = nullptr;
  appkit::Button* finishBtn_ = nullptr;

  appkit::AuthorizationRef authorization_ = nullptr;
  appkit::OSStatus status_ = appkit::errAuthorizationSuccess;
  bool stepping_ = false;
  bool toolStarted_ = false;
  bool toolReturned_ = false;
};

}  // namespace hubdesk_installer
