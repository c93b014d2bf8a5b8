// The main dialog's user commands headless: button states for every selection, the device menu after its
// removals, each command's queued command, the results of commands and logins, as a scripted user sees
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/main_dialog.h"
#include "platform/mfc/message_box.h"
#include "platform/win32/shell.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

constexpr UINT kButtons[6] = {IDC_BTN_CONFIGURE,  IDC_BTN_AUTO,    IDC_BTN_CONNECT,
                              IDC_BTN_DISCONNECT, IDC_BTN_REQUEST, IDC_BTN_NETWORK_SCAN};

class CommandsTest : public MainDialogTest {
 protected:
  void SetUp() override {
    MainDialogTest::SetUp();
    ASSERT_TRUE(open());
    dialog_->m_strComputerName = "THIS-PC";
    // What the start-up queued and called is not the commands' business.
    workers_.queued.clear();
    workers_.calls.clear();
    addServer("Box", "127.0.0.2");
  }
  void TearDown() override {
    win32::clearShellExecuteRecords();
    MainDialogTest::TearDown();
  }

  void addServer(const std::string& name, const std::string& ip, const std::string& location = "1",
                 int announceValue = 1) {
    {
      std::lock_guard lock(g_csServerList);
      auto server = std::make_unique<CServer>();
      server->name = name;
      server->ip = ip;
      server->location = location;
      server->mac = "00-11-22-33-44-55";
      server->announceValue = announceValue;
      server->present = 1;
      GetServerList().push_back(std::move(server));
    }
    post(WM_USER_ADD_SERVER_NODE, serverRecord(name, ip, location));
  }

  // A device in the model and its node in the tree.
  void addDevice(const std::string& ip, const std::string& deviceNo, const std::string& className,
                 const std::string& owner = "", int lockType = 0, bool autoConnectPrinter = false) {
    std::string name;
    {
      std::lock_guard lock(g_csServerList);
      CServer* server = FindServerByIp(ip);
      ASSERT_NE(server, nullptr);
      name = server->name;
      auto device = std::make_unique<CDevice>();
      device->deviceNo = deviceNo;
      device->className = className;
      device->manufacturer = "Maker";
      device->product = "Model " + deviceNo;
      device->owner = owner;
      device->deviceLockType = lockType;
      device->vid = "0781";
      device->pid = "5567";
      device->serial = "S" + deviceNo;
      device->autoConnectPrinter = autoConnectPrinter;
      device->present = 1;
      server->devices.push_back(std::move(device));
    }
    post(WM_USER_ADD_DEVICE_NODE,
         deviceRecord(name, ip, className + " - Maker - Model " + deviceNo, deviceNo, owner, lockType));
  }

  HTREEITEM node(const std::string& ip, const std::string& deviceNo = "") {
    std::lock_guard lock(dialog_->m_treeLock);
    HTREEITEM server = dialog_->FindServerItem(ip);
    if (deviceNo.empty()) return server;
    for (HTREEITEM item = dialog_->m_tree.GetChildItem(server); item != nullptr;
         item = dialog_->m_tree.GetNextSiblingItem(item)) {
      if (dialog_->NodeOf(item)->deviceNo == deviceNo) return item;
    }
    return nullptr;
  }

  void click(HTREEITEM item, UINT code = NM_CLICK) {
    dialog_->m_tree.Click(item, code);
    pump();
  }
  void press(UINT id) {
    dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
    pump();
  }

  std::string buttons() {
    std::string states;
    for (UINT id : kButtons) states += dialog_->Button(id).IsWindowEnabled() ? '1' : '0';
    return states;
  }

  std::vector<UINT> menuIds(const CMenu& menu) {
    std::vector<UINT> ids;
    for (int i = 0; i < menu.GetMenuItemCount(); ++i) ids.push_back(menu.GetMenuItemID(i));
    return ids;
  }

  template <class Command>
  Command* queued(size_t index) {
    if (index >= workers_.queued.size()) return nullptr;
    return dynamic_cast<Command*>(workers_.queued[index].get());
  }
};

// Buttons in the order Configure, Auto-Connect Printer, Connect, Disconnect, Request, Network Scanner.
TEST_F(CommandsTest, ButtonStatesForEverySelection) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "SCANNER", "THIS-PC", 2);
  addDevice("127.0.0.2", "3", "MFP", "OTHER-PC", 2);
  addDevice("127.0.0.2", "4", "MASS STORAGE", "OTHER-PC", 1);
  addDevice("127.0.0.2", "5", "HID", "THIS-PC", 1);
  struct Case {
    const char* name;
    std::string deviceNo;  // "" the server node, "-" empty space
    const char* expected;
  } cases[] = {
      {"server", "", "100000"},
      {"free printer", "1", "011000"},
      {"scanner of this computer", "2", "000101"},
      {"MFP another computer uses by hand", "3", "011011"},
      {"disk another computer uses for a job", "4", "001000"},
      {"device of this computer, lock type 1", "5", "000100"},
      {"nothing", "-", "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (UINT id : kButtons) dialog_->Button(id).EnableWindow(c.deviceNo == "-" ? TRUE : FALSE);
    click(c.deviceNo == "-" ? nullptr : node("127.0.0.2", c.deviceNo));
    EXPECT_EQ(buttons(), c.expected);
  }
  EXPECT_EQ(dialog_->m_tree.GetSelectedItem(), nullptr);

  // The special markers, and a device the model no longer has: the buttons keep their state.
  dialog_->UpdateButtonStates("", "-1");
  EXPECT_EQ(buttons(), "100000");
  dialog_->UpdateButtonStates("", "-2");
  EXPECT_EQ(buttons(), "000000");
  dialog_->UpdateButtonStates("127.0.0.2", "1");
  dialog_->UpdateButtonStates("127.0.0.9", "1");
  EXPECT_EQ(buttons(), "011000");
}

TEST_F(CommandsTest, TheDeviceMenuKeepsOnlyWhatApplies) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "SCANNER", "THIS-PC", 2);
  addDevice("127.0.0.2", "3", "MFP", "OTHER-PC", 2);
  addDevice("127.0.0.2", "4", "PRINTER", "", 0, true);
  addDevice("127.0.0.2", "5", "AUDIO", "OTHER-PC", 1);
  struct Case {
    const char* name;
    std::string deviceNo;
    bool mfpMode;
    std::string brand;
    std::vector<UINT> expected;
  } cases[] = {
      {"free printer", "1", false, "", {ID_MENU_CONNECT, ID_MENU_ADD_AUTO}},
      {"scanner of this computer", "2", false, "", {ID_MENU_DISCONNECT, ID_MENU_NETWORK_SCAN}},
      {"MFP used by another by hand",
       "3",
       false,
       "",
       {ID_MENU_CONNECT, ID_MENU_REQUEST, ID_MENU_ADD_AUTO, ID_MENU_NETWORK_SCAN}},
      {"the same in MFP mode", "3", true, "", {ID_MENU_CONNECT, ID_MENU_ADD_AUTO, ID_MENU_NETWORK_SCAN}},
      {"the same for a brand without the scanner item",
       "3",
       false,
       "ZE-BRIX",
       {ID_MENU_CONNECT, ID_MENU_REQUEST, ID_MENU_ADD_AUTO}},
      {"auto-connect printer", "4", false, "", {ID_MENU_CONNECT, ID_MENU_DELETE_AUTO}},
      {"audio used for a job", "5", false, "", {ID_MENU_CONNECT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_bMfpMode = c.mfpMode;
    g_strCompany = c.brand;
    click(node("127.0.0.2", c.deviceNo), NM_RCLICK);
    ASSERT_NE(dialog_->ContextMenu(), nullptr);
    EXPECT_EQ(menuIds(*dialog_->ContextMenu()), c.expected);
    EXPECT_EQ(dialog_->m_tree.GetSelectedItem(), node("127.0.0.2", c.deviceNo));
  }
  g_strCompany.clear();
  g_bMfpMode = false;
  // What the person picks comes back as the command.
  ScriptedUser user;
  user.pickFromMenu(ID_MENU_CONNECT);
  click(node("127.0.0.2", "1"), NM_RCLICK);
  pump();
  ASSERT_EQ(workers_.queued.size(), 1u);
  EXPECT_NE(queued<CConnectDeviceCmd>(0), nullptr);
  click(node("127.0.0.2"), NM_RCLICK);
  EXPECT_EQ(menuIds(*dialog_->ContextMenu()), std::vector<UINT>{ID_MENU_CONFIGURE_SERVER});
  EXPECT_EQ(buttons(), "100000");
}

TEST_F(CommandsTest, TheAutoConnectPopupGraysWhatDoesNotApply) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "PRINTER", "", 0, true);
  for (const auto& [deviceNo, bound] : {std::pair{"1", false}, std::pair{"2", true}}) {
    click(node("127.0.0.2", deviceNo));
    press(IDC_BTN_AUTO);
    ASSERT_NE(dialog_->ContextMenu(), nullptr);
    EXPECT_EQ(dialog_->ContextMenu()->GetMenuState(ID_MENU_ADD_AUTO, MF_BYCOMMAND) & MF_GRAYED,
              bound ? MF_GRAYED : 0u);
    EXPECT_EQ(dialog_->ContextMenu()->GetMenuState(ID_MENU_DELETE_AUTO, MF_BYCOMMAND) & MF_GRAYED,
              bound ? 0u : MF_GRAYED);
  }
}

TEST_F(CommandsTest, ConnectAndDisconnectQueueTheirCommands) {
  addDevice("127.0.0.2", "1", "PRINTER");
  addDevice("127.0.0.2", "2", "PRINTER", "THIS-PC", 2, true);
  {
    std::lock_guard lock(g_csServerList);
    FindDevice("127.0.0.2", "2")->localPrinter = "Office";
  }
  click(node("127.0.0.2", "1"));
  press(IDC_BTN_CONNECT);
  click(node("127.0.0.2", "2"));
  press(ID_MENU_DISCONNECT);
  ASSERT_EQ(workers_.queued.size(), 2u);
  auto* connect = queued<CConnectDeviceCmd>(0);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->serverIp, "127.0.0.2");
  EXPECT_EQ(connect->deviceNo, "1");
  EXPECT_EQ(connect->lockType, 2);
  EXPECT_EQ(connect->resultMsg, WM_USER_CMD_RESULT);
  EXPECT_EQ(connect->failMode, 0);
  auto* disconnect = queued<CDisconnectDeviceCmd>(1);
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->deviceNo, "2");
  EXPECT_EQ(disconnect->lockType, 2);
  EXPECT_EQ(disconnect->resultMsg, WM_USER_CMD_RESULT);
  // The watcher's entry of the bound printer is told first, with no model lock held.
  EXPECT_NE(std::find(workers_.calls.begin(), workers_.calls.end(),
                      "update-print-data 00-11-22-33-44-55 2 Office 127.0.0.2 0"),
            workers_.calls.end());

  // A server node, or nothing selected: nothing happens.
  click(node("127.0.0.2"));
  press(IDC_BTN_CONNECT);
  press(IDC_BTN_DISCONNECT);
  EXPECT_EQ(workers_.queued.size(), 2u);
}

TEST_F(CommandsTest, MassStorageNeedsTheRightModeToConnectAndAnEjectToDisconnect) {
  addServer("ServerMode", "127.0.0.3", "1", 0);
  addDevice("127.0.0.3", "1", "MASS STORAGE");
  addDevice("127.0.0.2", "2", "MASS STORAGE", "THIS-PC", 2);
  ScriptedUser user;
  click(node("127.0.0.3", "1"));
  press(IDC_BTN_CONNECT);
  ASSERT_EQ(user.shown().size(), 1u);
  EXPECT_TRUE(workers_.queued.empty());

  // The system refuses the eject: the disconnect is not sent and the user is told.
  workers_.ejectResult = -3;
  click(node("127.0.0.2", "2"));
  press(IDC_BTN_DISCONNECT);
  EXPECT_EQ(user.shown().size(), 2u);
  EXPECT_TRUE(workers_.queued.empty());
  EXPECT_EQ(workers_.calls.back(), "eject 0781 5567 S2");
  // No device node is also fine.
  for (int result : {0, -2}) {
    workers_.ejectResult = result;
    press(IDC_BTN_DISCONNECT);
  }
  EXPECT_EQ(user.shown().size(), 2u);
  ASSERT_EQ(workers_.queued.size(), 2u);
  EXPECT_NE(queued<CDisconnectDeviceCmd>(1), nullptr);
}

TEST_F(CommandsTest, ConfigureOpensALocalServersPageOnlyForAnAddress) {
  addServer("Odd", "127.0.0.4;x", "1");
  click(node("127.0.0.2"));
  press(IDC_BTN_CONFIGURE);
  click(node("127.0.0.4;x"));
  press(ID_MENU_CONFIGURE_SERVER);
  const auto records = win32::shellExecuteRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, u"http://127.0.0.2");
  EXPECT_EQ(records[0].showCommand, SW_SHOWNORMAL);
}

TEST_F(CommandsTest, CommandResultsShowTellAndQueue) {
  addDevice("127.0.0.2", "1", "SCANNER", "THIS-PC", 1);
  ScriptedUser user;
  std::vector<std::string> texts;
  auto note = [&texts](CDialog& box) {
    texts.push_back(box.GetDlgItem(kMessageBoxTextId)->GetWindowText());
    ScriptedUser::press(IDOK)(box);
  };
  user.then(note).then(note);
  auto post = [this](int code, CCmdResult* record) {
    ASSERT_TRUE(PostRecord(dialog_->GetSafeHwnd(), WM_USER_CMD_RESULT, static_cast<WPARAM>(code), record));
    pump();
  };
  post(CMD_ERR_CONNECT, nullptr);
  post(CMD_ERR_MASTER_BUS, nullptr);
  EXPECT_EQ(texts,
            (std::vector<std::string>{GetLanguageTexts().GetString("txt_Error_ConnectFail", "VALUE"),
                                      GetLanguageTexts().GetString("txt_Error_LoadMasterBusFail", "VALUE")}));

  // A list update sets the buttons for the device named.
  for (UINT id : kButtons) dialog_->Button(id).EnableWindow(FALSE);
  post(CMD_OK, new CCmdResult{DEVICE_LIST_UPDATED, 1, "127.0.0.2", "1"});
  EXPECT_EQ(buttons(), "000101");

  // A failed scan gives the scanner back with lock type 1 and ends the scan.
  dialog_->m_bScanInProgress = true;
  post(CMD_SCAN_FAILED, new CCmdResult{0, 1, "127.0.0.2", "1"});
  EXPECT_FALSE(dialog_->m_bScanInProgress);
  auto* disconnect = queued<CDisconnectDeviceCmd>(0);
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->lockType, 1);
  EXPECT_EQ(user.shown().size(), 2u);
}

TEST_F(CommandsTest, LoginResults) {
  ScriptedUser user;
  std::vector<std::string> texts;
  auto note = [&texts](CDialog& box) {
    texts.push_back(box.GetDlgItem(kMessageBoxTextId)->GetWindowText());
    ScriptedUser::press(IDOK)(box);
  };
  user.then(note).then(note).then(note);
  for (int code : {80, 1, 81}) {
    auto* data = new CServerConfigData;
    data->general = new GeneralConfigBlock{};
    data->tcpip = new TcpIpConfigBlock{};
    ASSERT_TRUE(
        PostRecord(dialog_->GetSafeHwnd(), WM_USER_SERVER_CONFIG_DATA, static_cast<WPARAM>(code), data));
    pump();
  }
  auto text = [](const char* key) { return GetLanguageTexts().GetString(key, "VALUE"); };
  EXPECT_EQ(texts,
            (std::vector<std::string>{text("txt_Login_Err_AlreadyLogin"), text("txt_Login_Err_Incorrect"),
                                      text("txt_Login_Err_LoginAgain")}));
}

TEST_F(CommandsTest, TheToolsCommandRestartsTheCompanionProgramOnlyWhenItIsUsed) {
  for (bool used : {false, true}) {
    workers_.calls.clear();
    dialog_->m_bRunCompanionClient = used;
    press(ID_TOOLS_DOCK_SCAN);
    EXPECT_EQ(workers_.calls,
              used ? std::vector<std::string>{"companion-program"} : std::vector<std::string>{});
  }
}

}  // namespace
