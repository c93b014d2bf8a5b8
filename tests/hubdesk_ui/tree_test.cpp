// The device tree: what the model's messages make of it, its tips and colours, and the records the
// messages carry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/section_name.h"
#include "hubdesk/ui/tree_picture.h"
#include "hubdesk/ui/url_opener.h"
#include "platform/mfc/message_box.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

// Feeds device and server records to the main dialog as window messages and reads back what they
// leave behind: the tree's text picture, its tips and colours, the button states, and the commands
// and calls that reach workers_. Two stores are involved, the tree of nodes and the model in
// GetServerList(), with a lock for each. Tests about nodes alone post records, while tests about
// tips, buttons or printers fill the model first, so that a handler finds its device there when
// the record arrives. Checks compare whole lists and pictures, so they depend on the order of the
// posts and on the clean start that SetUp gives.
class TreeTest : public MainDialogTest {
 protected:
  // What opening the window itself hands to the workers is dropped here, after open(). Tests
  // compare the full contents of calls and queued, so a leftover from start-up would make them
  // fail.
  void SetUp() override {
    MainDialogTest::SetUp();
    ASSERT_TRUE(open());
    workers_.calls.clear();
    workers_.queued.clear();
  }

  // The tree is walked with m_treeLock held, so the picture shows one consistent state of the
  // nodes.
  std::string picture() {
    std::lock_guard lock(dialog_->m_treeLock);
    return TreePicture(*dialog_);
  }

  // A server with devices in the model, as the driver's lists put them there.
  static CServer& modelServer(const std::string& name, const std::string& ip,
                              const std::string& location = "1") {
    // The lock ends with this function, yet the returned reference stays good: the list holds
    // pointers, so its growth moves the pointers and not the server. It is valid until that entry
    // is taken out of the list.
    std::lock_guard lock(g_csServerList);
    auto server = std::make_unique<CServer>();
    server->name = name;
    server->ip = ip;
    server->location = location;
    server->mac = "00:11:22:33:44:55";
    server->modelName = "HB-4";
    server->fwVersion = "1.2.3";
    GetServerList().push_back(std::move(server));
    return *GetServerList().back();
  }
  // The product is built from the number, so device "3" of class PRINTER matches the record text
  // "PRINTER - Acme - P3". key2, which names the device's settings section, becomes "04B8-0005-S1"
  // by default; two devices made with the default serial share it.
  static CDevice& modelDevice(CServer& server, const std::string& deviceNo, const std::string& className,
                              const std::string& serial = "S1") {
    std::lock_guard lock(g_csServerList);
    auto device = std::make_unique<CDevice>();
    device->deviceNo = deviceNo;
    device->className = className;
    device->manufacturer = "Acme";
    device->product = "P" + deviceNo;
    device->owner = "HOST-2";
    device->key2 = "04B8-0005-" + serial;
    server.devices.push_back(std::move(device));
    return *server.devices.back();
  }

  // Finds the server by address and then the device below it, both under one hold of the lock so
  // that the server's node cannot go in between. deviceText is the text without the owner's
  // suffix: "HID - Acme - K" finds the node shown as "HID - Acme - K [Connected by PC-9]".
  HTREEITEM deviceItem(const std::string& ip, const std::string& deviceText, const std::string& deviceNo) {
    std::lock_guard lock(dialog_->m_treeLock);
    return dialog_->FindDeviceItem(dialog_->FindServerItem(ip), deviceText, deviceNo);
  }
};

TEST_F(TreeTest, DevicesTakeTheirImageFromTheFirstClassWordTheirTextContains) {
  // The rank of the class words decides, not their place in the text: "HID AUDIO" is audio
  // although HID comes first. The match is case-sensitive, so "printer" gets the same image as a
  // text with no known class word.
  const std::pair<const char*, int> cases[] = {
      {"PRINTER - Acme - P", kImagePrinter}, {"MFP - Acme - P", kImagePrinter},
      {"SCANNER - Acme - P", kImageScanner}, {"MASS STORAGE - Acme - P", kImageMassStorage},
      {"HID AUDIO - Acme - P", kImageAudio}, {"HID - Acme - P", kImageHid},
      {"VIDEO - Acme - P", kImageOther},     {"printer - acme - p", kImageOther},
  };
  for (const auto& [text, image] : cases) EXPECT_EQ(DeviceImage(text), image) << text;
}

TEST_F(TreeTest, ServersAndDevicesComeAndGoWithTheirTextsImagesAndData) {
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  // The last argument is the location: "2" makes the node's text end in "(in another subnet)",
  // while the default leaves the text plain.
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Far", "10.0.9.1", "2"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "PRINTER - Acme - L1", "3"));
  // The last two arguments are the owner and the lock type. Type 2 is shown as "Connected by" and
  // type 1, on the next record, as "Auto-connected by"; the printer above has no owner and so no
  // suffix.
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "7", "PC-9", 2));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "AUDIO - Acme - S", "8", "PC-7", 1));
  EXPECT_EQ(picture(),
            "server \"Box - 10.0.0.1\" image 0 (server)\n"
            "  device 3 \"PRINTER - Acme - L1\" image 1 (printer)\n"
            "  device 7 \"HID - Acme - K [Connected by PC-9]\" image 5 (hid)\n"
            "  device 8 \"AUDIO - Acme - S [Auto-connected by PC-7]\" image 4 (audio)\n"
            "server \"Far - 10.0.9.1 (in another subnet)\" image 0 (server)\n");
  HTREEITEM box = dialog_->m_tree.GetRootItem();
  // The server's node opens by itself once devices are added; nothing in the test expands it.
  EXPECT_TRUE(dialog_->m_tree.GetItemState(box, TVIS_EXPANDED) != 0);

  // An owner's change rewrites the text; the device is the same node.
  HTREEITEM keyboard = deviceItem("10.0.0.1", "HID - Acme - K", "7");
  // The handle was taken before this update. Reading the new text through it shows that the node
  // was rewritten in place, which keeps a selection or a stored handle usable.
  post(WM_USER_UPDATE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "7"));
  EXPECT_EQ(dialog_->m_tree.GetItemText(keyboard), "HID - Acme - K");

  post(WM_USER_REMOVE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "PRINTER - Acme - L1", "3"));
  post(WM_USER_REMOVE_SERVER_NODE, serverRecord("Far", "10.0.9.1", "2"));
  EXPECT_EQ(picture(),
            "server \"Box - 10.0.0.1\" image 0 (server)\n"
            "  device 7 \"HID - Acme - K\" image 5 (hid)\n"
            "  device 8 \"AUDIO - Acme - S [Auto-connected by PC-7]\" image 4 (audio)\n");
  // Records that name nothing in the tree change nothing.
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Gone", "10.0.0.5", "HID - Acme - K", "1"));
  // The server and text match a node here, but the number 99 does not, so the number has to agree
  // as well.
  post(WM_USER_REMOVE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "99"));
  post(WM_USER_REMOVE_SERVER_NODE, serverRecord("Gone", "10.0.0.5"));
  // One server and its two devices remain; GetCount counts nodes of both levels.
  EXPECT_EQ(dialog_->m_tree.GetCount(), 3u);
}

TEST_F(TreeTest, ServersAreFoundByTheirAddressNotByText) {
  // "Box - 10.0.0.1" is contained in "Box - 10.0.0.12": each record reaches its own node only.
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.12"));
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "1"));
  // The device is not removed separately. It goes with its server's node, so the picture has no
  // device line left.
  post(WM_USER_REMOVE_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  EXPECT_EQ(picture(), "server \"Box - 10.0.0.12\" image 0 (server)\n");
  // The same server announced twice keeps one node.
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.12"));
  EXPECT_EQ(dialog_->m_tree.GetCount(), 1u);
}

TEST_F(TreeTest, TwinDevicesAreToldApartByTheirNumbers) {
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "1"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "2"));
  // Both nodes have the same text, so a match by text alone would mark device 1 as connected. The
  // next removal would then take the marked node and leave device 2 without its owner.
  post(WM_USER_UPDATE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "2", "PC-1", 2));
  post(WM_USER_REMOVE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "1"));
  EXPECT_EQ(picture(),
            "server \"Box - 10.0.0.1\" image 0 (server)\n"
            "  device 2 \"HID - Acme - K [Connected by PC-1]\" image 5 (hid)\n");
}

TEST_F(TreeTest, AnEmptiedTreeShowsTheNetworkNoticeOnlyWhileTheNetworkIsDown) {
  // The order matters: the second round leaves the network down, and the checks after the loop
  // rely on that.
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready);
    dialog_->PostMessage(WM_USER_NETWORK_STATE, 0, ready ? 1 : 0);
    pump();
    EXPECT_EQ(dialog_->m_bNetworkReady, ready);
    post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
    // A server in the tree keeps the notice hidden even in the round where the network is down.
    EXPECT_FALSE(dialog_->m_networkNotice.IsWindowVisible());
    dialog_->PostMessage(WM_USER_REMOVE_ALL_NODES);
    pump();
    EXPECT_EQ(dialog_->m_tree.GetCount(), 0u);
    // The BOOL is turned into a bool before it is compared with !ready, so any nonzero value
    // counts as visible.
    EXPECT_EQ(dialog_->m_networkNotice.IsWindowVisible() != FALSE, !ready);
  }
  EXPECT_EQ(dialog_->m_networkNotice.GetWindowText(), "The network is not ready.");
  // A server that appears hides it again; removing the last one while down shows it.
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  EXPECT_FALSE(dialog_->m_networkNotice.IsWindowVisible());
  // Removing the last server by its own record has to bring the notice up just as
  // WM_USER_REMOVE_ALL_NODES does.
  post(WM_USER_REMOVE_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  EXPECT_TRUE(dialog_->m_networkNotice.IsWindowVisible());
}

TEST_F(TreeTest, InAutoConnectModeAFreeDeviceIsConnectedOnItsOwnServer) {
  dialog_->m_bAutoConnectDevice = true;
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  // The second address begins with the first, so a connect command aimed by partial text could go
  // to the wrong server.
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.12"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.12", "HID - Acme - K", "4", "PC-3", 2));
  EXPECT_TRUE(workers_.queued.empty()) << "a held device is not taken";
  // The same device now comes without an owner. Becoming free through an update queues a connect
  // command, just as the arrival of a free device does on the next line.
  post(WM_USER_UPDATE_DEVICE_NODE, deviceRecord("Box", "10.0.0.12", "HID - Acme - K", "4"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - M", "5"));
  ASSERT_EQ(workers_.queued.size(), 2u);
  const std::pair<const char*, const char*> expected[] = {{"10.0.0.12", "4"}, {"10.0.0.1", "5"}};
  for (size_t i = 0; i < 2; ++i) {
    // The queue holds commands through their base type. The ASSERT below ends the test before a
    // command of another kind could be dereferenced as null.
    auto* connect = dynamic_cast<CConnectDeviceCmd*>(workers_.queued[i].get());
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->serverIp, expected[i].first);
    EXPECT_EQ(connect->deviceNo, expected[i].second);
    EXPECT_EQ(connect->lockType, 2);
    EXPECT_EQ(connect->resultMsg, WM_USER_CMD_RESULT);
    EXPECT_EQ(connect->failMode, 0);
  }
}

TEST_F(TreeTest, TheButtonsFollowTheSelectedDeviceWhenItIsHandedOverGivenBackOrGone) {
  CServer& server = modelServer("Box", "10.0.0.1");
  CDevice& device = modelDevice(server, "3", "PRINTER");
  // Changes the model only. It is called before the matching record is posted, so that the model
  // and the tree agree by the time the message is handled.
  const auto holds = [&](const std::string& owner, int lockType) {
    std::lock_guard lock(g_csServerList);
    device.owner = owner;
    device.deviceLockType = lockType;
  };
  holds(dialog_->m_strComputerName, 2);
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "PRINTER - Acme - P3", "3",
                                             dialog_->m_strComputerName, 2));
  HTREEITEM item = deviceItem("10.0.0.1", "PRINTER - Acme - P3", "3");
  ASSERT_NE(item, nullptr);
  dialog_->m_tree.SelectItem(item);
  // Called by hand for the first selection only. The loop below never calls it, so later changes
  // of the buttons must come from the update and remove messages themselves.
  dialog_->UpdateButtonStates("10.0.0.1", "3");
  // Gives one digit per button in the order of the ids, '1' for enabled: "010100" means that Auto
  // and Disconnect can be pressed.
  const auto enabled = [&] {
    std::string on;
    for (UINT id : {IDC_BTN_CONFIGURE, IDC_BTN_AUTO, IDC_BTN_CONNECT, IDC_BTN_DISCONNECT, IDC_BTN_REQUEST,
                    IDC_BTN_NETWORK_SCAN})
      on += dialog_->Button(id).IsWindowEnabled() ? '1' : '0';
    return on;
  };
  // Configure, Auto, Connect, Disconnect, Request, Network Scanner.
  EXPECT_EQ(enabled(), "010100");
  struct Change {
    const char* what;
    bool here;  // this computer takes it
    const char* owner;
    int lockType;
    const char* buttons;
  };
  // Held by another computer, the device offers Auto, Connect and Request ("011010"). Free, it
  // loses Request, as there is no owner to ask ("011000"). Held here, it offers Auto and
  // Disconnect.
  const Change changes[] = {{"handed over to another computer", false, "PC-9", 2, "011010"},
                            {"given back", false, "", 0, "011000"},
                            {"taken again here", true, "", 2, "010100"}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // This computer's name is known only at run time, so the table carries a flag for it, and the
    // owner column is ignored when the flag is set.
    const std::string owner = c.here ? dialog_->m_strComputerName : c.owner;
    holds(owner, c.lockType);
    post(WM_USER_UPDATE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "PRINTER - Acme - P3", "3", owner, c.lockType));
    EXPECT_EQ(enabled(), c.buttons);
  }
  // Gone from the tree: nothing is selected and nothing is enabled.
  post(WM_USER_REMOVE_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "PRINTER - Acme - P3", "3"));
  // The device is still in the model at this point; losing its tree node is enough to disable the
  // buttons.
  EXPECT_EQ(enabled(), "000000");
}

TEST_F(TreeTest, ConfigureWithNoBrowserOnTheDisplayTellsThePersonTheAddress) {
  modelServer("Box", "127.0.0.2");
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "127.0.0.2"));
  HTREEITEM item = nullptr;
  {
    std::lock_guard lock(dialog_->m_treeLock);
    item = dialog_->FindServerItem("127.0.0.2");
  }
  ASSERT_NE(item, nullptr);
  dialog_->m_tree.SelectItem(item);
  dialog_->UpdateButtonStates("", "-1");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "on a display without a browser" : "headless");
    // PATH leads nowhere only while the opener is set up, so no browser can be found through it.
    // It is put back before the button is pressed, and the rest of the test runs with the usual
    // PATH.
    setenv("PATH", "/nonexistent", 1);
    SetUpUrlOpener(display);
    setenv("PATH", path.c_str(), 1);
    std::string told;
    ScriptedUser user;
    // The step is registered before the button is pressed because SendMessage returns only after
    // the handler, and with it the message box, is done. The text is read before IDOK closes the
    // box. In the headless round no box appears, so the step stays unused and shown() is empty.
    user.then([&](CDialog& box) {
      told = box.GetDlgItem(kMessageBoxTextId)->GetWindowText();
      ScriptedUser::press(IDOK)(box);
    });
    dialog_->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_CONFIGURE, BN_CLICKED), 0);
    if (display) {
      EXPECT_NE(told.find("http://127.0.0.2"), std::string::npos) << told;
      EXPECT_NE(told.find("could not be opened"), std::string::npos) << told;
    } else {
      EXPECT_TRUE(user.shown().empty()) << "nobody is there to read a notice";
    }
  }
  // Leaves the opener in its headless setting, so the tests that follow do not inherit the display
  // round.
  SetUpUrlOpener(false);
}

TEST_F(TreeTest, InfoTipsDescribeTheServerOrTheDeviceFromTheModel) {
  CServer& server = modelServer("Box", "10.0.0.1");
  CDevice& printer = modelDevice(server, "3", "PRINTER");
  modelDevice(server, "4", "HID");
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "PRINTER - Acme - P3", "3", "HOST-2"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - P4", "4", "HOST-2"));
  CTreeCtrl& tree = dialog_->m_tree;
  HTREEITEM box = tree.GetRootItem();
  EXPECT_EQ(tree.GetInfoTip(box),
            "Server name: Box\nIP address: 10.0.0.1\nModel: HB-4\nMAC address: 00:11:22:33:44:55\n"
            "Firmware version: 1.2.3\n");
  HTREEITEM printerItem = tree.GetChildItem(box);
  EXPECT_EQ(tree.GetInfoTip(printerItem), "Type: PRINTER\nManufacturer: Acme\nProduct: P3\nUsed by: HOST-2");
  {
    // Only the model changes and no message is posted. The next tip still has the new line, so
    // tips are made from the model when asked for and not kept with the node.
    std::lock_guard lock(g_csServerList);
    printer.autoConnectPrinter = true;
    printer.localPrinter = "Office Laser";
  }
  EXPECT_EQ(
      tree.GetInfoTip(printerItem),
      "Type: PRINTER\nManufacturer: Acme\nProduct: P3\nUsed by: HOST-2\nAuto-connect printer: Office Laser");
  // A node whose device left the model has no tip.
  {
    std::lock_guard lock(g_csServerList);
    // Takes out device 4, the last one added, while its node stays in the tree. The reference to
    // the printer is not affected.
    server.devices.pop_back();
  }
  EXPECT_EQ(tree.GetInfoTip(tree.GetNextSiblingItem(printerItem)), "");
}

TEST_F(TreeTest, ALongTipIsCutToTheBuffer) {
  // A name of 2000 characters makes the tip longer than its buffer by itself.
  CServer& server = modelServer(std::string(2000, 'n'), "10.0.0.1");
  post(WM_USER_ADD_SERVER_NODE, serverRecord(server.name, "10.0.0.1"));
  const std::string tip = dialog_->m_tree.GetInfoTip(dialog_->m_tree.GetRootItem());
  // One less than INFOTIPSIZE, which leaves room for the terminating null.
  EXPECT_EQ(tip.size(), static_cast<size_t>(INFOTIPSIZE - 1));
  // rfind with position 0 tests the beginning only: the cut takes the end of the tip and keeps its
  // start.
  EXPECT_EQ(tip.rfind("Server name: nnn", 0), 0u);
}

TEST_F(TreeTest, CustomDrawColoursServersByLocationDevicesAndTheFocusedSelection) {
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.1"));
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Far", "10.0.9.1", "2"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.1", "HID - Acme - K", "1"));
  CTreeCtrl& tree = dialog_->m_tree;
  HTREEITEM box = tree.GetRootItem();
  HTREEITEM far = tree.GetNextSiblingItem(box);
  HTREEITEM keyboard = tree.GetChildItem(box);
  tree.SelectItem(keyboard);
  struct Case {
    HTREEITEM item;
    bool focused;
    COLORREF text;
    COLORREF background;
  };
  // A COLORREF holds blue, green and red from the high byte down, so 0x0000FF is red, used for the
  // server in the other subnet, and 0x934848 is a blue with 0x93 in its blue byte. The keyboard is
  // selected in both of its rows, but its background turns grey only while the tree has the focus.
  const Case cases[] = {
      {box, true, 0x934848, 0xFFFFFF},
      {far, true, 0x0000FF, 0xFFFFFF},
      {keyboard, true, 0x2F2F60, 0xD2D2D2},
      {keyboard, false, 0x2F2F60, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    const CTreeCtrl::ItemColours colours =
        tree.CustomDrawItem(c.item, nullptr, RECT{0, 0, 100, 16}, c.focused);
    EXPECT_EQ(colours.text, c.text) << tree.GetItemText(c.item);
    EXPECT_EQ(colours.background, c.background) << tree.GetItemText(c.item);
  }
}

TEST_F(TreeTest, ABoundPrinterIsHandedToThePrintWatcherAndAMovedServerRewritesItsSection) {
  CServer& server = modelServer("Box", "10.0.0.7");
  CDevice& printer = modelDevice(server, "3", "PRINTER");
  // The section is named by the printer's key2 and has to be complete before the device record is
  // posted, since the handler for that record looks up the binding.
  setUserSetting("ConnectType", "shared", printer.key2);
  setUserSetting("PrinterDriver", "Office Laser", printer.key2);
  setUserSetting("IP", "10.0.0.1", printer.key2);
  setUserSetting("ServerMac", "00:11:22:33:44:55", printer.key2);
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.7"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.7", "PRINTER - Acme - P3", "3", "HOST-2"));
  // The old address is reported first with device number -1, then the new address with the real
  // number 3. The comparison is exact, so the order counts and an additional call would fail it.
  const std::vector<std::string> expected = {"update-print-data 00:11:22:33:44:55 -1 Office Laser 10.0.0.1 0",
                                             "update-print-data 00:11:22:33:44:55 3 Office Laser 10.0.0.7 0"};
  EXPECT_EQ(workers_.calls, expected);
  EXPECT_EQ(GetSettings().GetString("IP", printer.key2), "10.0.0.7");
  // The test never set this key; rewriting the section fills it in with "30".
  EXPECT_EQ(GetSettings().GetString("DisconnectTime", printer.key2), "30");
  {
    std::lock_guard lock(g_csServerList);
    EXPECT_TRUE(printer.autoConnectPrinter);
    EXPECT_EQ(printer.localPrinter, "Office Laser");
  }

  // The auto-connect printer dialog's Delete: the mark goes.
  dialog_->PostMessage(WM_USER_REMOVE_AUTO_CONNECT_PRINTER,
                       reinterpret_cast<WPARAM>(new std::string("10.0.0.7")),
                       reinterpret_cast<LPARAM>(new std::string(printer.key2)));
  // Both strings are owned by the message once it is posted, so the test does not delete them. The
  // model is looked at only after pump() has let the handler run.
  pump();
  std::lock_guard lock(g_csServerList);
  EXPECT_FALSE(printer.autoConnectPrinter);
}

TEST_F(TreeTest, PeerDataThatCouldBreakTheSettingsFileIsNeverASection) {
  // The refused names hold a closing bracket, an equals sign, a line break or another control
  // character, begin with "[" or ";", or are empty. In an INI file these could end a section
  // header, start a new line or turn the header into something else.
  const std::pair<std::string, bool> names[] = {
      {"04B8-0005-ABC123", true}, {"04B8-0005-A]B", false},
      {"04B8-0005-A=B", false},   {"04B8-0005-A\nB", false},
      {"04B8-0005-A\rB", false},  {std::string("04B8-0005-A\x01", 12), false},
      {"[04B8", false},           {"", false},
      {";04B8", false},
  };
  for (const auto& [name, safe] : names) EXPECT_EQ(IsSafeSectionName(name), safe) << name;

  CServer& server = modelServer("Box", "10.0.0.7");
  // key2 becomes "04B8-0005-X]", a line break and "[Evil". Written as a section name, it would
  // close its own header early and open a second section called Evil.
  CDevice& printer = modelDevice(server, "3", "PRINTER", "X]\n[Evil");
  post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", "10.0.0.7"));
  post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", "10.0.0.7", "PRINTER - Acme - P3", "3", "HOST-2"));
  // The printer is otherwise an ordinary one, but with such a key it is neither handed to the
  // print watcher nor marked as auto-connect, and nothing of the key reaches the user's settings
  // file.
  EXPECT_TRUE(workers_.calls.empty());
  const std::string userCopy = readFile(userFolder() / "HubDesk_Setting.ini");
  EXPECT_EQ(userCopy.find("Evil"), std::string::npos);
  std::lock_guard lock(g_csServerList);
  EXPECT_FALSE(printer.autoConnectPrinter);
}

TEST_F(TreeTest, RecordsLeftInTheQueueAreFreedWithTheWindow) {
  // Nothing is dispatched: the window goes with its records still queued (the sanitizer sees any leak).
  for (UINT message : {WM_USER_ADD_SERVER_NODE, WM_USER_ADD_DEVICE_NODE, WM_USER_UPDATE_DEVICE_NODE,
                       WM_USER_REMOVE_DEVICE_NODE, WM_USER_REMOVE_SERVER_NODE})
    ASSERT_TRUE(
        PostRecord(dialog_->GetSafeHwnd(), message, 0, new CTreeNodeInfo(serverRecord("Box", "10.0.0.1"))));
  ASSERT_TRUE(dialog_->PostMessage(WM_USER_CMD_RESULT, 0, reinterpret_cast<LPARAM>(new CCmdResult)));
  // This message carries a heap object in each of its two parameters, so clearing the queue has to
  // free both and not just the LPARAM.
  ASSERT_TRUE(dialog_->PostMessage(WM_USER_REMOVE_AUTO_CONNECT_PRINTER,
                                   reinterpret_cast<WPARAM>(new std::string("10.0.0.1")),
                                   reinterpret_cast<LPARAM>(new std::string("S"))));
  // The handle is kept before the window is destroyed, because afterwards the dialog no longer has
  // it and the last post needs the old value.
  const HWND gone = dialog_->GetSafeHwnd();
  dialog_->DestroyWindow();
  // A post to the window that is gone fails, and the sender frees its record.
  EXPECT_FALSE(PostRecord(gone, WM_USER_ADD_SERVER_NODE, 0, new CTreeNodeInfo));
}

}  // namespace
