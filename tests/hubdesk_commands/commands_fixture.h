/*
 * Keeps the server model and the tree in step for the tests: the add helpers first change the list
 * under its lock, then post the message that makes the matching node. Clicks and presses pump the
 * message queue before they return, so a test can read the button states or the commands collected
 * in workers_ straight afterwards.
 */
#pragma once
// The main dialog headless with one server, and helpers that add devices, find their nodes, click and
// press as a person does.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/main_dialog.h"
#include "platform/win32/shell.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

// The order fixes the positions in the string from buttons(): "001000" means that only Connect is
// enabled.
constexpr UINT kButtons[6] = {IDC_BTN_CONFIGURE,  IDC_BTN_AUTO,    IDC_BTN_CONNECT,
                              IDC_BTN_DISCONNECT, IDC_BTN_REQUEST, IDC_BTN_NETWORK_SCAN};

class CommandsTest : public MainDialogTest {
 protected:
  void SetUp() override {
    MainDialogTest::SetUp();
    ASSERT_TRUE(open());
    // A fixed name lets a test make a device its own by passing "THIS-PC" as owner, whatever
    // machine it runs on.
    dialog_->m_strComputerName = "THIS-PC";
    // What the start-up queued and called is not the commands' business.
    workers_.queued.clear();
    workers_.calls.clear();
    // Comes after the lists are cleared, so anything recorded for this server is kept.
    addServer("Box", "127.0.0.2");
  }
  void TearDown() override {
    win32::clearShellExecuteRecords();
    MainDialogTest::TearDown();
  }

  void addServer(const std::string& name, const std::string& ip, const std::string& location = "1",
                 int announceValue = 1) {
    {
      // Held for the model change only; the block ends before the post, so code handling the
      // message can take this lock itself.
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
    // Copied out under the lock, because the node's record is built after the lock is released.
    std::string name;
    {
      std::lock_guard lock(g_csServerList);
      CServer* server = FindServerByIp(ip);
      // ASSERT leaves only this helper: an unknown ip marks the test failed and posts no node, but
      // the caller runs on.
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
      device->key2 = "0781-5567-S" + deviceNo;
      device->autoConnectPrinter = autoConnectPrinter;
      device->present = 1;
      server->devices.push_back(std::move(device));
    }
    // The text repeats the manufacturer and product set above, so change them together: class
    // "PRINTER" with number "3" gives "PRINTER - Maker - Model 3".
    post(WM_USER_ADD_DEVICE_NODE,
         deviceRecord(name, ip, className + " - Maker - Model " + deviceNo, deviceNo, owner, lockType));
  }

  // Without a device number the result is the server's own node. Otherwise only the server's
  // direct children are searched, and null means that none has that number.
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
    // Posted without looking at whether the button is enabled; buttons() tells that.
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

  // Null means either that the index is past the end or that the command there is of another type.
  // The command stays owned by workers_.queued, so the pointer must not be deleted or used after
  // that list is cleared.
  template <class Command>
  Command* queued(size_t index) {
    if (index >= workers_.queued.size()) return nullptr;
    return dynamic_cast<Command*>(workers_.queued[index].get());
  }
};
