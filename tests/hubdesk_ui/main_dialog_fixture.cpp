/*
 * Sets up and tears down the state a headless main-dialog test runs on, and supplies the helpers
 * such a test calls. SetUp resets the process-wide flags, window handle and server list before it
 * makes the thread object. A test then writes its settings, calls open(), and feeds the dialog
 * records through post(), which dispatches them at once. What the dialog asks of its workers ends
 * up in RecordingWorkers as strings and queued commands to check.
 */
#include "tests/hubdesk_ui/main_dialog_fixture.h"

#include <algorithm>
#include <mutex>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "platform/mfc/tray.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/profile.h"

using tethra::sysroot::utf8ToUtf16;

bool RecordingWorkers::QueueCommand(CCommand* command) {
  // Takes ownership of the raw pointer, so the caller must not delete the command; it lives as
  // long as the recorder keeps it.
  queued.emplace_back(command);
  calls.push_back("queue");
  return true;
}

bool RecordingWorkers::started(const std::string& name) {
  // Recorded before the outcome is decided, so a start listed in `failing` still shows up in
  // `calls`.
  calls.push_back(name);
  return std::find(failing.begin(), failing.end(), name) == failing.end();
}

void MainDialogTest::SetUp() {
  HubDeskTest::SetUp();
  ASSERT_TRUE(InstallProgramResources());
  GetLanguageTexts().SetLanguage("EN");
  g_bStartMinimized = false;
  g_bAppListenerEnabled = false;
  g_hMainWnd = nullptr;
  {
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
  }
  thread_ = std::make_unique<CWinThread>();
}

void MainDialogTest::TearDown() {
  // Null when the test never called open(); a refused Create still leaves a dialog here to clean
  // up.
  if (dialog_ != nullptr) {
    dialog_->RemoveTrayIcon();
    dialog_.reset();
  }
  thread_.reset();
  {
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
  }
  g_hMainWnd = nullptr;
  g_strCompany.clear();
  g_bMfpMode = false;
  HubDeskTest::TearDown();
}

void MainDialogTest::setProgramSetting(const std::string& key, const std::string& value) {
  const std::string file = GetSettings().GetResDir() + std::string(kSettingsName) + ".ini";
  WritePrivateProfileStringW(u"HUBDESKSETTING", utf8ToUtf16(key).c_str(), utf8ToUtf16(value).c_str(),
                             utf8ToUtf16(file).c_str());
}

void MainDialogTest::setUserSetting(const std::string& key, const std::string& value,
                                    const std::string& section) {
  // WriteString takes the key before the section, the reverse of WritePrivateProfileStringW above.
  GetSettings().Init(kSettingsName);
  GetSettings().WriteString(key, section, value);
}

bool MainDialogTest::open() {
  dialog_ = std::make_unique<TestMainDialog>(workers_);
  if (!dialog_->Create(dialog_->GetWindowText(), dialog_->GetWindowRect(), nullptr, 0)) return false;
  dialog_->OnInitDialog();
  return true;
}

void MainDialogTest::post(UINT message, const CTreeNodeInfo& info) {
  // A failed assertion returns from this helper only: the pump is skipped, but the calling test
  // runs on.
  ASSERT_TRUE(PostRecord(dialog_->GetSafeHwnd(), message, 0, new CTreeNodeInfo(info)));
  pump();
}

CTreeNodeInfo MainDialogTest::serverRecord(const std::string& name, const std::string& ip,
                                           const std::string& location) {
  CTreeNodeInfo info;
  info.serverText = name + " - " + ip;
  info.serverIp = ip;
  info.location = location;
  return info;
}

CTreeNodeInfo MainDialogTest::deviceRecord(const std::string& name, const std::string& ip,
                                           const std::string& deviceText, const std::string& deviceNo,
                                           const std::string& owner, int lockType) {
  // No location is passed, so a device record gets the default "1".
  CTreeNodeInfo info = serverRecord(name, ip);
  info.deviceText = deviceText;
  info.deviceNo = deviceNo;
  info.owner = owner;
  info.deviceLockType = lockType;
  return info;
}
