// The tree of server boxes and devices, and the private messages that keep it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/main_dialog.h"
#include "hubdesk/ui/section_name.h"

namespace {

// Keeps the tree control, the map m_nodes and the shared server list in step. Other parts send
// messages with heap records; the handlers change the tree and the map under m_treeLock, then let
// FollowSelection refresh the buttons where the selection may be affected. Nodes hold addresses,
// numbers and texts instead of pointers into the server list, so the model entry is looked up at
// each use. Where both locks are held, m_treeLock is taken before g_csServerList; the opposite
// order could deadlock.
bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Compares byte by byte. The casts matter because tolower is undefined for negative values, which
// a plain char above 127 can have.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Searches the whole device text, case-sensitively, so a product name containing MFP makes a
// device count as a printer whatever its class.
bool isPrinterText(const std::string& deviceText) {
  return contains(deviceText, "PRINTER") || contains(deviceText, "MFP");
}

std::string serverText(const CServer& server) {
  return server.name + " - " + server.ip;
}

// This text is part of a device's identity: lookups compare it with the text stored in the node,
// so changing the format on one side alone would make devices impossible to find.
std::string deviceText(const CDevice& device) {
  return device.className + " - " + device.manufacturer + " - " + device.product;
}

}  // namespace

// The order of the tests decides when several words occur: "PRINTER - X - AUDIO 2" gets the
// printer picture.
int DeviceImage(const std::string& text) {
  if (isPrinterText(text)) return kImagePrinter;
  if (contains(text, "SCANNER")) return kImageScanner;
  if (contains(text, "MASS STORAGE")) return kImageMassStorage;
  if (contains(text, "AUDIO")) return kImageAudio;
  if (contains(text, "HID")) return kImageHid;
  return kImageOther;
}

void CLumoraHubDeskDlg::MapTreeMessages() {
  // Takes ownership of the sender's record, which must come from new. The temporary lives until
  // the handler has returned, so handlers copy what they need and keep no pointer to it.
  auto record = [](LPARAM lParam) {
    return std::unique_ptr<CTreeNodeInfo>(reinterpret_cast<CTreeNodeInfo*>(lParam));
  };
  OnMessage(WM_USER_ADD_SERVER_NODE,
            [this, record](WPARAM, LPARAM l) { return OnAddServerNode(record(l).get()); });
  OnMessage(WM_USER_REMOVE_SERVER_NODE,
            [this, record](WPARAM, LPARAM l) { return OnRemoveServerNode(record(l).get()); });
  OnMessage(WM_USER_ADD_DEVICE_NODE,
            [this, record](WPARAM, LPARAM l) { return OnAddDeviceNode(record(l).get()); });
  OnMessage(WM_USER_REMOVE_DEVICE_NODE,
            [this, record](WPARAM, LPARAM l) { return OnRemoveDeviceNode(record(l).get()); });
  OnMessage(WM_USER_UPDATE_DEVICE_NODE,
            [this, record](WPARAM, LPARAM l) { return OnUpdateDeviceNode(record(l).get()); });
  OnMessage(WM_USER_REMOVE_ALL_NODES, [this](WPARAM, LPARAM) { return OnRemoveAllNodes(); });
  // Both parameters carry heap strings here; they are owned at once, so they are freed even when
  // the handler returns early.
  OnMessage(WM_USER_REMOVE_AUTO_CONNECT_PRINTER, [this](WPARAM w, LPARAM l) {
    std::unique_ptr<std::string> ip(reinterpret_cast<std::string*>(w));
    std::unique_ptr<std::string> section(reinterpret_cast<std::string*>(l));
    return OnRemoveAutoConnectPrinter(ip.get(), section.get());
  });
  OnMessage(WM_USER_NETWORK_STATE, [this](WPARAM, LPARAM l) { return OnNetworkNotReady(l); });
  OnNotify(TVN_GETINFOTIP, IDC_TREE,
           [this](NMHDR& header) { return OnTreeInfoTip(reinterpret_cast<NMTVGETINFOTIP&>(header)); });
  OnNotify(NM_CUSTOMDRAW, IDC_TREE,
           [this](NMHDR& header) { return OnTreeCustomDraw(reinterpret_cast<NMTVCUSTOMDRAW&>(header)); });
  OnNotify(NM_DBLCLK, IDC_TREE, [this](NMHDR&) { return OnTreeDoubleClick(); });
}

// --- finding nodes and model entries ---

const CLumoraHubDeskDlg::TreeNode* CLumoraHubDeskDlg::NodeOf(HTREEITEM item) const {
  // The pointer leads into m_nodes, so callers use it under m_treeLock and before the entry is
  // erased.
  auto it = m_nodes.find(item);
  return it == m_nodes.end() ? nullptr : &it->second;
}

// Servers are the root items and are identified by their IP, not by the shown name, which can
// change.
HTREEITEM CLumoraHubDeskDlg::FindServerItem(const std::string& serverIp) const {
  for (HTREEITEM item = m_tree.GetRootItem(); item != nullptr; item = m_tree.GetNextSiblingItem(item)) {
    const TreeNode* node = NodeOf(item);
    if (node != nullptr && node->serverIp == serverIp) return item;
  }
  return nullptr;
}

HTREEITEM CLumoraHubDeskDlg::FindDeviceItem(HTREEITEM serverItem, const std::string& text,
                                            const std::string& deviceNo) const {
  // Accepting null lets callers pass the result of FindServerItem straight in; an unknown server
  // then simply yields no device.
  if (serverItem == nullptr) return nullptr;
  for (HTREEITEM item = m_tree.GetChildItem(serverItem); item != nullptr;
       item = m_tree.GetNextSiblingItem(item)) {
    const TreeNode* node = NodeOf(item);
    if (node != nullptr && node->deviceText == text && node->deviceNo == deviceNo) return item;
  }
  return nullptr;
}

// Counts the parents: a server node has depth 0 and a device below it depth 1.
int CLumoraHubDeskDlg::GetTreeItemDepth(HTREEITEM item) const {
  int depth = 0;
  for (HTREEITEM parent = m_tree.GetParentItem(item); parent != nullptr;
       parent = m_tree.GetParentItem(parent))
    ++depth;
  return depth;
}

// Works for device nodes too, since these also carry their server's IP. The result points into the
// shared list, so g_csServerList has to be held while it is used.
CServer* CLumoraHubDeskDlg::ServerOfItem(HTREEITEM item) const {
  const TreeNode* node = NodeOf(item);
  return node == nullptr ? nullptr : FindServerByIp(node->serverIp);
}

CDevice* CLumoraHubDeskDlg::DeviceOfItem(HTREEITEM item) const {
  const TreeNode* node = NodeOf(item);
  // An empty device text is the mark of a server node.
  if (node == nullptr || node->deviceText.empty()) return nullptr;
  CServer* server = FindServerByIp(node->serverIp);
  if (server == nullptr) return nullptr;
  for (auto& device : server->devices) {
    // Number and text both have to agree, so a node does not resolve to a different device that
    // now has the same number.
    if (device->deviceNo == node->deviceNo && deviceText(*device) == node->deviceText) return device.get();
  }
  return nullptr;
}

// Finds a device from the texts shown in the tree, so it also has to accept the owner suffix that
// DeviceItemText appends.
CDevice* CLumoraHubDeskDlg::FindDeviceByNodeText(const std::string& serverTextWanted, const std::string& text,
                                                 int deviceNo) const {
  for (auto& server : GetServerList()) {
    if (serverText(*server) != serverTextWanted) continue;
    for (auto& device : server->devices) {
      const std::string own = deviceText(*device);
      // The second test is a prefix match: "A - B - C [by PC7]" names the device "A - B - C",
      // while "A - B - C2" does not, because a space and a bracket have to follow.
      const bool named = text == own || text.rfind(own + " [", 0) == 0;
      if (named && StringToInt(device->deviceNo) == deviceNo) return device.get();
    }
    return nullptr;
  }
  return nullptr;
}

// Lock type 2 gives the manual wording; otherwise a non-empty owner gives the automatic one. Owner
// PC7 with lock type 1 thus shows the automatic text followed by PC7, and no owner with type 1
// shows the bare text.
std::string CLumoraHubDeskDlg::DeviceItemText(const std::string& text, const std::string& owner,
                                              int lockType) const {
  if (lockType == 2) return text + " [" + m_strManualConnectBy + " " + owner + "]";
  if (!owner.empty()) return text + " [" + m_strAutoConnectBy + " " + owner + "]";
  return text;
}

void CLumoraHubDeskDlg::ShowNetworkNotice(bool show) {
  if (m_networkNotice.GetSafeHwnd() == nullptr) return;
  if (!show && m_networkNotice.IsWindowVisible()) DebugLog("[hx] hide message...\n");
  m_networkNotice.ShowWindow(show ? TRUE : FALSE);
}

// --- the messages ---

LRESULT CLumoraHubDeskDlg::OnAddServerNode(CTreeNodeInfo* info) {
  if (info == nullptr) return 0;
  std::string text = info->serverText;
  // The suffix goes into the shown text alone; the node keeps the plain server text.
  if (info->location == "2") text += m_strServerDiffSubnet1;
  {
    std::lock_guard lock(m_treeLock);
    // A server announced again keeps its one node, which takes a new name or location.
    if (HTREEITEM item = FindServerItem(info->serverIp); item != nullptr) {
      m_tree.SetItemText(item, text);
      m_nodes[item].serverText = info->serverText;
      m_nodes[item].location = info->location;
      // Device nodes hold copies of the server's text and location, so these have to be renewed
      // along with the server's own.
      for (HTREEITEM child = m_tree.GetChildItem(item); child != nullptr;
           child = m_tree.GetNextSiblingItem(child)) {
        m_nodes[child].serverText = info->serverText;
        m_nodes[child].location = info->location;
      }
    } else {
      HTREEITEM added = m_tree.InsertItem(text, kImageServer, kImageServer);
      // The device fields stay empty, which is how later lookups and the drawing recognise a
      // server.
      m_nodes[added] = TreeNode{info->serverIp, info->serverText, info->location, {}, {}, {}, 0};
    }
  }
  ShowNetworkNotice(false);
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnRemoveServerNode(CTreeNodeInfo* info) {
  if (info == nullptr) return 0;
  DebugLog("[hx] OnRemoveServerNode-----------\n");
  DebugLog("%s\n", info->serverText.c_str());
  {
    std::lock_guard lock(m_treeLock);
    if (HTREEITEM item = FindServerItem(info->serverIp); item != nullptr) {
      // Deleting the server item also deletes its children in the control, so their map entries
      // have to go first, while the children can still be walked. A stale entry could otherwise be
      // taken for a later item that gets the same handle.
      for (HTREEITEM child = m_tree.GetChildItem(item); child != nullptr;
           child = m_tree.GetNextSiblingItem(child))
        m_nodes.erase(child);
      m_nodes.erase(item);
      m_tree.DeleteItem(item);
    }
    // An empty tree alone is no reason for the notice: with the network ready there may just be no
    // server.
    if (m_tree.GetCount() == 0 && !m_bNetworkReady) ShowNetworkNotice(true);
  }
  // Called after the block has released m_treeLock, which FollowSelection takes itself.
  FollowSelection();
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnAddDeviceNode(CTreeNodeInfo* info) {
  DebugLog("[hx] OnAddDeviceNode-----------\n");
  if (info == nullptr) return 0;
  {
    std::lock_guard lock(m_treeLock);
    HTREEITEM server = FindServerItem(info->serverIp);
    // A device whose server has no node is dropped, and with it the printer binding and the
    // automatic connect below.
    if (server == nullptr) return 0;
    const int image = DeviceImage(info->deviceText);
    HTREEITEM item = m_tree.InsertItem(DeviceItemText(info->deviceText, info->owner, info->deviceLockType),
                                       image, image, server);
    m_tree.SetItemData(item, static_cast<uintptr_t>(StringToInt(info->deviceNo)));
    m_nodes[item] = TreeNode{info->serverIp, info->serverText, info->location,      info->deviceText,
                             info->deviceNo, info->owner,      info->deviceLockType};
    m_tree.Expand(server, TVE_EXPAND);
  }
  // Done after the tree lock is released, because the binding reads the settings and calls the
  // workers.
  if (isPrinterText(info->deviceText)) BindAutoConnectPrinter(*info);
  // In automatic mode a device is requested as soon as it appears, unless somebody already owns
  // it.
  if (m_bAutoConnectDevice && info->owner.empty())
    m_workers.QueueCommand(new CConnectDeviceCmd(info->serverIp, info->deviceNo, 2, WM_USER_CMD_RESULT, 0));
  return 0;
}

// Ties a newly announced printer to its stored automatic connection. It copies the model's values,
// reads the settings section named by the device's key2, registers the printer with the workers,
// and marks the device once the stored box is confirmed by its MAC.
void CLumoraHubDeskDlg::BindAutoConnectPrinter(const CTreeNodeInfo& info) {
  // Taken under the model lock; the watcher's list is called after its release (lock order).
  std::string section, serverMac, serverIp, product;
  {
    std::lock_guard lock(g_csServerList);
    CServer* server = FindServerByIp(info.serverIp);
    CDevice* device = server == nullptr ? nullptr : FindDevice(info.serverIp, info.deviceNo);
    // The message may be older than the list: the device can have gone or been replaced meanwhile,
    // so its text is checked too.
    if (device == nullptr || deviceText(*device) != info.deviceText) return;
    section = device->key2;
    serverMac = server->mac;
    serverIp = server->ip;
    product = device->product;
  }
  // The key is the box's vendor-product-serial text: one that could break the file is never a section.
  if (!IsSafeSectionName(section)) {
    DebugLog("[hx] printer key not usable as a section: %zu bytes\n", section.size());
    return;
  }
  const CSettingsFile& settings = GetSettings();
  const std::string connectType = settings.GetString("ConnectType", section);
  const std::string printer = settings.GetString("PrinterDriver", section);
  // The case of the stored connection type does not matter, but without a printer driver there is
  // nothing to bind.
  if (!equalsIgnoringCase(connectType, "Shared") || printer.empty()) return;
  const std::string storedIp = settings.GetString("IP", section);
  {
    std::lock_guard lock(g_csServerList);
    // Looked up again because the lock was released in between; a pointer from the first lookup
    // could belong to a device that has since been removed.
    if (CDevice* device = FindDevice(info.serverIp, info.deviceNo); device != nullptr)
      device->localPrinter = printer;
  }
  // This first registration carries the stored IP and "-1" in place of a device number. The call
  // at the end gives the real number and the current IP, and is reached when the MAC matches.
  m_workers.UpdatePrintData(serverMac, "-1", printer, storedIp, false);
  const std::string storedMac = settings.GetString("ServerMac", section);
  const std::string storedPrinter = settings.GetString("PrinterDriver", section);
  // The same printer on another box stops here: it gets no automatic mark and the stored address
  // is left alone.
  if (storedMac != serverMac) return;
  if (storedIp != serverIp)
    settings.WriteAutoConnectPrinter(section, connectType, "30", serverIp, product, storedPrinter, serverMac);
  {
    std::lock_guard lock(g_csServerList);
    if (CDevice* device = FindDevice(info.serverIp, info.deviceNo); device != nullptr)
      device->autoConnectPrinter = true;
  }
  m_workers.UpdatePrintData(storedMac, info.deviceNo, printer, serverIp, false);
}

LRESULT CLumoraHubDeskDlg::OnRemoveDeviceNode(CTreeNodeInfo* info) {
  DebugLog("[hx] OnRemoveDeviceNode-----------\n");
  if (info == nullptr) return 0;
  {
    std::lock_guard lock(m_treeLock);
    if (HTREEITEM item = FindDeviceItem(FindServerItem(info->serverIp), info->deviceText, info->deviceNo);
        item != nullptr) {
      // The map entry goes together with the item, so that no handle without an item stays behind.
      m_nodes.erase(item);
      m_tree.DeleteItem(item);
    }
  }
  FollowSelection();
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnUpdateDeviceNode(CTreeNodeInfo* info) {
  if (info == nullptr) return 0;
  {
    std::lock_guard lock(m_treeLock);
    // The search uses the device text kept in the node, not the shown caption, so the item is
    // found even though its caption still names the former owner.
    if (HTREEITEM item = FindDeviceItem(FindServerItem(info->serverIp), info->deviceText, info->deviceNo);
        item != nullptr) {
      m_tree.SetItemText(item, DeviceItemText(info->deviceText, info->owner, info->deviceLockType));
      // The caption and the node's copy of the owner and lock type are changed under one lock, so
      // readers of the node don't see them disagree.
      m_nodes[item].owner = info->owner;
      m_nodes[item].deviceLockType = info->deviceLockType;
    }
  }
  DebugLog("[update] owner:%s ip:%s\n", info->owner.c_str(), info->serverIp.c_str());
  FollowSelection();
  // An update without an owner means the device is free, so automatic mode asks for it again.
  if (m_bAutoConnectDevice && info->owner.empty())
    m_workers.QueueCommand(new CConnectDeviceCmd(info->serverIp, info->deviceNo, 2, WM_USER_CMD_RESULT, 0));
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnRemoveAllNodes() {
  {
    std::lock_guard lock(m_treeLock);
    m_tree.DeleteAllItems();
    // Cleared under the same lock as the tree, because the old handles mean nothing once the items
    // are deleted.
    m_nodes.clear();
    if (!m_bNetworkReady) ShowNetworkNotice(true);
  }
  FollowSelection();
  return 0;
}

// The buttons follow the selected item whenever its state changes or it goes, not only when a person
// clicks it: a device handed over or given back showed the buttons of its old state until clicked.
void CLumoraHubDeskDlg::FollowSelection() {
  // Three cases go to UpdateButtonStates: "-2" with nothing selected, "-1" with a server selected,
  // and otherwise the device's own number with its server's IP. The values are copied so that the
  // call runs with both locks released.
  std::string serverIp, deviceNo = "-2";
  {
    std::lock_guard treeLock(m_treeLock);
    HTREEITEM item = m_tree.GetSelectedItem();
    if (item != nullptr && GetTreeItemDepth(item) == 0) {
      deviceNo = "-1";
    } else if (item != nullptr) {
      std::lock_guard lock(g_csServerList);
      CServer* server = ServerOfItem(item);
      CDevice* device = DeviceOfItem(item);
      // An item the model no longer knows leaves the buttons as they are.
      if (server == nullptr || device == nullptr) return;
      serverIp = server->ip;
      deviceNo = device->deviceNo;
    }
  }
  UpdateButtonStates(serverIp, deviceNo);
}

// The auto-connect printer dialog's Delete has already taken the printer off the watcher's list; here
// the device loses its mark.
LRESULT CLumoraHubDeskDlg::OnRemoveAutoConnectPrinter(std::string* serverIp, std::string* section) {
  if (serverIp == nullptr || section == nullptr) return 0;
  DebugLog("[hx] OnRemoveAutoConnectPrinter: %s %s\n", section->c_str(), serverIp->c_str());
  {
    std::lock_guard lock(g_csServerList);
    CServer* server = FindServerByIp(*serverIp);
    if (server == nullptr) return 0;
    for (auto& device : server->devices) {
      // The section name equals key2, the value BindAutoConnectPrinter reads the settings under.
      if (device->key2 == *section) {
        device->autoConnectPrinter = false;
        break;
      }
    }
  }
  // The mark exists only as something OnTreeCustomDraw paints, so clearing the flag needs a
  // repaint to show.
  Invalidate();
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnNetworkNotReady(LPARAM ready) {
  // In automatic mode the reported state is not evaluated, so m_bNetworkReady keeps its value.
  if (m_bAutoConnectDevice) {
    DebugLog("[hx]---------------- Define hide ui\n");
    if (g_strCompany == "Osmerra" || g_strCompany == "Fenwarde") ShowWindow(FALSE);
  } else if (ready == 1) {
    DebugLog("[hx]----------------Network OK\n");
    m_bNetworkReady = true;
    ShowNetworkNotice(false);
  } else {
    DebugLog("[hx]----------------Network NG\n");
    // Records the state without showing the notice; the removal handlers show it once the tree is
    // empty.
    m_bNetworkReady = false;
  }
  // Clearing the flag at the end makes this a one-time step, so later network messages add no
  // further tray icon.
  if (g_bStartMinimized) {
    DebugLog("[hx] OnNetworkNotReady  mini !!\n");
    if (g_strCompany == "Osmerra") ShowWindow(FALSE);
    AddTrayIcon();
    g_bStartMinimized = false;
  }
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnTreeInfoTip(NMTVGETINFOTIP& tip) {
  // A size of zero or less has to be refused here: the subtraction below would otherwise turn it
  // into a huge unsigned number.
  if (tip.pszText == nullptr || tip.cchTextMax <= 0) return 0;
  std::string text;
  {
    std::lock_guard treeLock(m_treeLock);
    const int depth = GetTreeItemDepth(tip.hItem);
    std::lock_guard modelLock(g_csServerList);
    if (depth == 0) {
      if (const CServer* server = ServerOfItem(tip.hItem); server != nullptr) {
        text = m_strTipServerName + server->name + "\n" + m_strTipServerIP + " " + server->ip + "\n" +
               m_strTipModelName + server->modelName + "\n" + m_strTipMacAddr + server->mac + "\n" +
               m_strTipFwVersion + server->fwVersion + "\n";
      }
    } else if (const CDevice* device = DeviceOfItem(tip.hItem); device != nullptr) {
      text = m_strTipType + device->className + "\n" + m_strTipManufacturer + device->manufacturer + "\n" +
             m_strTipProduct + device->product + "\n" + m_strTipOwner + device->owner;
      if ((device->className == "MFP" || device->className == "PRINTER") && device->autoConnectPrinter)
        text += "\n" + m_strTipAutoConnectP + device->localPrinter;
    }
  }
  // One place is kept for the terminator: a buffer of 80 takes at most 79 bytes of text, and the
  // rest is cut off.
  const size_t room = static_cast<size_t>(tip.cchTextMax) - 1;
  if (text.size() > room) text.resize(room);
  std::memcpy(tip.pszText, text.data(), text.size());
  tip.pszText[text.size()] = '\0';
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnTreeCustomDraw(NMTVCUSTOMDRAW& draw) {
  // Asks the control to call again for the items; without this answer the item stage below would
  // not be reached.
  if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (draw.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
  auto item = reinterpret_cast<HTREEITEM>(draw.nmcd.dwItemSpec);
  CDC* dc = draw.nmcd.hdc != nullptr ? CDC::FromHandle(draw.nmcd.hdc) : nullptr;
  if (dc != nullptr) dc->SelectObject(&m_font);
  // An exact comparison: the grey background needs selection and focus together, so a selected
  // item stays white while the tree lacks the focus.
  const bool selectedFocused = draw.nmcd.uItemState == (CDIS_SELECTED | CDIS_FOCUS);
  draw.clrTextBk = selectedFocused ? 0xD2D2D2 : 0xFFFFFF;
  std::lock_guard treeLock(m_treeLock);
  const TreeNode* node = NodeOf(item);
  // Colours are 0x00BBGGRR: a server at location "2" is drawn in red (0x0000FF), other servers in
  // a muted blue (0x934848).
  if (node != nullptr && node->deviceText.empty()) {
    // The node keeps the server's location from the model's record.
    draw.clrText = node->location == "2" ? 0x0000FF : 0x934848;
  } else if (node != nullptr) {
    draw.clrText = 0x2F2F60;
    bool autoConnectPrinter = false;
    {
      // The model lock covers the flag lookup alone and is released before the drawing; the tree
      // lock stays held because node is still in use.
      std::lock_guard modelLock(g_csServerList);
      const CDevice* device = DeviceOfItem(item);
      autoConnectPrinter = device != nullptr && device->autoConnectPrinter;
    }
    if (autoConnectPrinter && dc != nullptr) {
      // A copy, so that filling and drawing the mark leaves the control's own rectangle unchanged.
      RECT text = draw.nmcd.rc;
      dc->FillSolidRect(text, 0x0000FF);
      dc->SetTextColor(0xFFFFFF);
      dc->SetBkColor(0x0000FF);
      dc->DrawText(m_strAutoConnectPrinter, &text, DT_TOP | DT_RIGHT | DT_SINGLELINE);
    }
  }
  // The mark above leaves the device context with a red background colour; it is set back so that
  // the item's own text is not drawn on red.
  if (dc != nullptr) dc->SetBkColor(draw.clrTextBk);
  // Tells the control that a different font was selected, so that it measures and draws the item
  // with that one.
  return CDRF_NEWFONT;
}

LRESULT CLumoraHubDeskDlg::OnTreeDoubleClick() {
  HTREEITEM item = nullptr;
  {
    std::lock_guard lock(m_treeLock);
    item = m_tree.GetSelectedItem();
    // A double click on a device or on empty space returns 0, which leaves it to the control's
    // default handling.
    if (item == nullptr || GetTreeItemDepth(item) != 0) return 0;
  }
  // Called outside the block, so m_treeLock is not held while the configuration is opened.
  OnConfigure();
  return 1;  // handled: a server node does not open or close on a double click
}
