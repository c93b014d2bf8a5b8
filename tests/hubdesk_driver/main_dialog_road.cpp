/*
 * Brings up the main dialog on top of the driver host, pumps its messages on the test's own
 * thread, and looks devices up in the model and in the tree. The server list is global and
 * outlives a test, so it is emptied before the dialog is created and again once it is gone. Model
 * lookups hold g_csServerList, while tree lookups hold the dialog's own m_treeLock.
 */
#include "tests/hubdesk_driver/main_dialog_road.h"

#include <mutex>
#include <thread>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/system_info.h"

namespace {

void clearModel() {
  std::lock_guard lock(g_csServerList);
  GetServerList().clear();
}

}  // namespace

void MainDialogRoadTest::SetUpRoad(HubDeskWorkers& workers) {
  // The computer name is seeded first, so it is already in the registry when the driver host
  // starts.
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
                "REG_SZ | ROAD-PC"),
            tethra::sysroot::RegistryResult::Ok);
  DriverHostTest::SetUp();
  // A fatal assertion inside the base SetUp returns only from that function, so it has to be
  // checked here.
  if (HasFatalFailure()) return;
  win32::setModuleName(u"HubDesk.exe");
  ASSERT_TRUE(InstallProgramResources());
  clearModel();
  g_strLastDeviceNo = LastDevice{};
  g_nThreadExitCount = 0;
  thread_ = std::make_unique<CWinThread>();
  dialog_ = std::make_unique<RoadDialog>(workers);
  ASSERT_TRUE(dialog_->Create(dialog_->GetWindowText(), dialog_->GetWindowRect(), nullptr, 0));
  dialog_->OnInitDialog();
}

void MainDialogRoadTest::TearDown() {
  dialog_.reset();
  thread_.reset();
  clearModel();
  g_hMainWnd = nullptr;
  DriverHostTest::TearDown();
}

// The condition is tested after each pump, so one that already holds still costs one pump. A zero
// limit returns false without testing it.
bool MainDialogRoadTest::pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    thread_->PumpPending();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The first match in list order wins, and "" covers both an unknown box and a missing class.
std::string MainDialogRoadTest::deviceOfClass(const std::string& ip, const std::string& className) {
  std::lock_guard lock(g_csServerList);
  const CServer* server = FindServerByIp(ip);
  if (server == nullptr) return "";
  for (const auto& device : server->devices) {
    if (device->className == className) return device->deviceNo;
  }
  return "";
}

HTREEITEM MainDialogRoadTest::node(const std::string& ip, const std::string& deviceNo) {
  std::lock_guard lock(dialog_->m_treeLock);
  for (HTREEITEM item = dialog_->m_tree.GetChildItem(dialog_->FindServerItem(ip)); item != nullptr;
       item = dialog_->m_tree.GetNextSiblingItem(item)) {
    if (dialog_->NodeOf(item)->deviceNo == deviceNo) return item;
  }
  return nullptr;
}
