#pragma once
/*
 * Hub Desk's main window: six buttons above the tree of server boxes and their devices.
 *
 * Its creation is the program's start: settings and language, the brand, the refusal of a second
 * instance, the modeless dialogs and the worker threads in their fixed order. Afterwards everything
 * arrives as a private message (ui_messages.h) or a user command, all on the user-interface thread.
 *
 * Promises:
 * - Every record a private message carries is freed by its handler on every path; records still queued
 *   when the window goes are freed with the queue.
 * - A server's node keeps the server's address and is found by it, never by its text; a device's node is
 *   found under its server's node by its device text and number.
 * - m_treeLock is taken before the model's g_csServerList, never the other way; the print-job watcher's
 *   list is called only after g_csServerList is released.
 * - WorkersStarted() counts the worker threads that really started (each ends with WM_USER+16).
 * Files: main_dialog.cpp (creation, start-up), main_dialog_tree.cpp (tree and its messages),
 * main_dialog_layout.cpp (tray, placement, sizes, language texts), main_dialog_commands.cpp (commands,
 * button states, context menus, command results, shut-down), main_dialog_requests.cpp (device requests).
 */
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/msg_box.h"
#include "hubdesk/ui/print_notice.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "hubdesk/ui/receive_request_dlg.h"
#include "hubdesk/ui/send_request_dlg.h"
#include "hubdesk/ui/ui_messages.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/image_list.h"
#include "platform/mfc/menu.h"
#include "platform/mfc/tray.h"
#include "platform/mfc/tree_ctrl.h"
#include "platform/mfc/window_finder.h"
#include "platform/win32/critical_section.h"

// Set by the command line's "-mini": start in the notification area (cleared once the tray icon is up).
extern bool g_bStartMinimized;
// Thread-end notices received since the program started; the window closes at the shut-down once every
// worker that was started has sent one.
extern int g_nThreadExitCount;

// Control ids of the main dialog.
constexpr UINT IDC_TREE = 1000;
constexpr UINT IDC_BTN_CONFIGURE = 1068;
constexpr UINT IDC_BTN_AUTO = 1069;
constexpr UINT IDC_BTN_CONNECT = 1070;
constexpr UINT IDC_BTN_DISCONNECT = 1072;
constexpr UINT IDC_BTN_REQUEST = 1074;
constexpr UINT IDC_BTN_NETWORK_SCAN = 1076;
constexpr UINT IDC_NETWORK_NOTICE = 1105;

// Menu commands: the main menu and the tray menu.
constexpr UINT ID_SYSTEM_EXIT = 32770;
constexpr UINT ID_TOOLS_CONFIGURE = 32772;
constexpr UINT ID_TOOLS_PRINTER_LIST = 32773;
constexpr UINT ID_HELP_ABOUT = 32774;
constexpr UINT ID_TRAY_OPEN = 32785;
constexpr UINT ID_TRAY_EXIT = 32786;
constexpr UINT ID_TOOLS_DOCK_SCAN = 32789;
// The context menus: 326 (server), 327 (device), 329 (the Auto-Connect Printer button's popup).
constexpr UINT ID_MENU_CONFIGURE_SERVER = 32771;
constexpr UINT ID_MENU_CONNECT = 32775;
constexpr UINT ID_MENU_NETWORK_SCAN = 32776;
constexpr UINT ID_MENU_ADD_AUTO = 32777;
constexpr UINT ID_MENU_DISCONNECT = 32778;
constexpr UINT ID_MENU_DELETE_AUTO = 32779;
constexpr UINT ID_MENU_REQUEST = 32780;
constexpr UINT IDCLOSE = 8;

// Tree images, in the order of the image list.
enum TreeImage {
  kImageServer,
  kImagePrinter,
  kImageScanner,
  kImageMassStorage,
  kImageAudio,
  kImageHid,
  kImageOther
};

// The window's icon resource ("res\312.ico").
constexpr UINT kIconResource = 312;
// "ZEV_logo.ico" of the program's res folder at 16 x 16, owned by the caller; nullptr when unreadable.
HICON LoadProgramLogo();

// The image of a device node from its "class - manufacturer - product" text.
int DeviceImage(const std::string& deviceText);
// Menu 129 (System, Tools, Help) and menu 330 (the tray icon's), with their template texts.
std::unique_ptr<CMenu> LoadMainMenu();
std::unique_ptr<CMenu> LoadTrayMenu();
// The context menus 326 (server), 327 (device) and 329 (auto-connect popup), with their language texts.
std::unique_ptr<CMenu> LoadServerMenu();
std::unique_ptr<CMenu> LoadDeviceMenu();
std::unique_ptr<CMenu> LoadAutoPopupMenu();
// The registry key the about box reads the program's version from, for the brand and the MFP mode.
std::string AboutRegistryKey();

class CLumoraHubDeskDlg : public CDialog {
 public:
  static constexpr UINT IDD = 102;
  static constexpr int kButtonBand = 85;  // height of the button row above the tree
  static constexpr int kMinWidth = 600;
  static constexpr int kMinHeight = 350;

  explicit CLumoraHubDeskDlg(HubDeskWorkers& workers = CoreWorkers(), CWnd* owner = nullptr);
  ~CLumoraHubDeskDlg() override;

  // What a node of the tree stands for.
  struct TreeNode {
    std::string serverIp;
    std::string serverText;
    std::string location;
    std::string deviceText;  // empty for a server node
    std::string deviceNo;
    std::string owner;
    int deviceLockType = 0;
  };

  // --- the tree (main_dialog_tree.cpp); callers hold m_treeLock ---
  // The server node of this address, or nullptr.
  HTREEITEM FindServerItem(const std::string& serverIp) const;
  // The device node under the server node with this device text and number, or nullptr.
  HTREEITEM FindDeviceItem(HTREEITEM serverItem, const std::string& deviceText,
                           const std::string& deviceNo) const;
  // The node's record, or nullptr.
  const TreeNode* NodeOf(HTREEITEM item) const;
  // 0 for a server node, 1 for a device node.
  int GetTreeItemDepth(HTREEITEM item) const;
  // The model's server and device behind a node; callers also hold g_csServerList.
  CServer* ServerOfItem(HTREEITEM item) const;
  CDevice* DeviceOfItem(HTREEITEM item) const;
  // The device of the server whose "name - address" is exactly serverText, whose "class - manufacturer -
  // product" begins the device text (alone or before its " [...]" status) and whose number is deviceNo.
  CDevice* FindDeviceByNodeText(const std::string& serverText, const std::string& deviceText,
                                int deviceNo) const;
  // A device node's visible text from its record.
  std::string DeviceItemText(const std::string& deviceText, const std::string& owner, int lockType) const;

  // --- layout, tray and texts (main_dialog_layout.cpp) ---
  void LoadProgramIcon();
  void RestoreWindowPlacement();
  // Writes the window's rectangle to the user settings (Left, Top, Width, Height), for the shut-down.
  void SaveWindowPlacement();
  void ApplyLanguageTexts();
  void AdjustLayoutForLanguage();
  void ApplyBrandMenuTexts(int mode);
  void AddTrayIcon();
  void RemoveTrayIcon();
  // The menu 330 the tray icon's right button opened last, or nullptr.
  CMenu* TrayMenu() const { return m_trayMenu.get(); }

  int WorkersStarted() const { return m_nWorkersStarted; }
  HANDLE FirewallThread() const { return m_hFirewallThread; }
  CButton& Button(UINT id);

  // --- state (read by tests and by the other parts of the window) ---
  std::unique_ptr<CSendRequestDlg> m_pSendRequestDlg;
  std::unique_ptr<CRecieveRequestDlg> m_pReceiveRequestDlg;
  std::unique_ptr<CHubDeskDlg> m_pConfigDlg;
  std::unique_ptr<CGeneralConfiguration> m_pGeneralConfigDlg;
  std::unique_ptr<CMsgBox> m_pMsgBox;
  // The print-job watcher's own notice window: the watcher posts only to it.
  std::unique_ptr<CPrintNotice> m_pPrintNotice;
  NOTIFYICONDATAW m_nid{};
  CImageList m_imageList;
  std::string m_strComputerName;
  bool m_bNetworkReady = false;
  bool m_bAutoConnectDevice = false;
  bool m_bRunCompanionClient = false;
  mutable CCriticalSection m_treeLock;
  bool m_bTrayIconShown = false;

  // The localised texts.
  std::string m_strTitle;
  std::string m_strManualConnectBy, m_strAutoConnectBy, m_strAutoConnectPrinter, m_strServerDiffSubnet1,
      m_strServerDiffSubnet2;
  std::string m_strTipServerName, m_strTipServerIP, m_strTipModelName, m_strTipMacAddr, m_strTipFwVersion,
      m_strTipDescription, m_strTipManufacturer, m_strTipProduct, m_strTipOwner, m_strTipType,
      m_strTipAutoConnectP;
  std::string m_strErrLoadMasterBusFail, m_strErrConnectFail, m_strErrDisconnectFail, m_strErrPrinterDriver,
      m_strErrScannerDriver;
  std::string m_strLoginAlreadyLogin, m_strLoginNameEmpty, m_strLoginIncorrect, m_strLoginAgain;

  CFont m_font;         // "Verdana", height 14: the network notice and the tree's items
  CBrush m_whiteBrush;  // every control's background
  CTreeCtrl m_tree;
  CButton m_buttons[6];
  CBitmap m_buttonBitmaps[6];  // their pictures, in the same order
  CStatic m_networkNotice;
  // The window's icon (resource 312), drawn when it is minimised and given as its drag icon.
  HICON m_hIcon = nullptr;
  // "ZEV_logo.ico" at 16 x 16: the window's small icon and the tray icon (each its own handle).
  HICON m_hSmallIcon = nullptr;
  HICON m_hTrayIcon = nullptr;
  std::unique_ptr<CMenu> m_menu;  // menu 129, the window's menu bar

 protected:
  BOOL OnInitDialog() override;
  void OnPostedMessageDropped(const MSG& message) override;

  // WM_CREATE: 0, or -1 to refuse the window.
  LRESULT OnCreate();
  bool ActivateRunningInstance();
  void DestroyModelessDialogs();
  void StartWorkers();

  // Tree messages (main_dialog_tree.cpp).
  void MapTreeMessages();
  LRESULT OnAddServerNode(CTreeNodeInfo* info);
  LRESULT OnRemoveServerNode(CTreeNodeInfo* info);
  LRESULT OnAddDeviceNode(CTreeNodeInfo* info);
  LRESULT OnRemoveDeviceNode(CTreeNodeInfo* info);
  LRESULT OnUpdateDeviceNode(CTreeNodeInfo* info);
  LRESULT OnRemoveAllNodes();
  LRESULT OnRemoveAutoConnectPrinter(std::string* serverIp, std::string* section);
  LRESULT OnNetworkNotReady(LPARAM ready);
  LRESULT OnTreeInfoTip(NMTVGETINFOTIP& tip);
  LRESULT OnTreeCustomDraw(NMTVCUSTOMDRAW& draw);
  LRESULT OnTreeDoubleClick();
  void BindAutoConnectPrinter(const CTreeNodeInfo& info);
  void ShowNetworkNotice(bool show);

  // Layout, tray and texts (main_dialog_layout.cpp).
  void MapLayoutMessages();
  void LayoutTree();
  // WM_PAINT: the icon in the middle of the client area while minimised, else nothing of its own.
  void OnPaint();
  void OnIdcancel();
  void OnTrayNotify(WPARAM id, LPARAM mouseMessage);
  void ShowFromTray();
  void SetMenuTexts(CMenu& menu);

  // Commands, button states, context menus, command results and shut-down (main_dialog_commands.cpp,
  // main_dialog_results.cpp, main_dialog_shutdown.cpp).
 public:
  // The buttons for a selection: serverIp empty with "-1" a server node, with "-2" nothing; otherwise a
  // device, looked up in the model (not found: the buttons stay as they are).
  void UpdateButtonStates(const std::string& serverIp, const std::string& deviceNo);
  // UpdateButtonStates for the tree's selected item (or none), after the tree or a device changed.
  void FollowSelection();
  // Removes the device menu's items that do not apply to the node (depth 1); a server node keeps its menu.
  void BuildDeviceContextMenu(HTREEITEM item, int depth, CMenu& menu);
  // The context menu or popup shown last, or nullptr.
  CMenu* ContextMenu() const { return m_contextMenu.get(); }
  bool ShuttingDown() const { return m_bShuttingDown; }
  // Whether a command (a button's, a menu item's) has a handler here.
  bool HandlesCommand(UINT id) const { return handlesCommand(id); }
  bool m_bScanInProgress = false;

 protected:
  // What a command needs of the selected device node, copied under the locks.
  struct SelectedDeviceValues {
    std::string serverIp, serverMac, deviceNo, className, vid, pid, serial, localPrinter, manufacturer,
        product, key2;
    int announceValue = 0;
    bool autoConnectPrinter = false;
  };

  void MapCommands();
  // Device requests (main_dialog_requests.cpp): the Request command, another computer's request and its
  // withdrawal.
  void MapRequests();
  void OnRequest();
  void OnReceiveRequest(std::unique_ptr<CRemoteRequestInfo> request);
  // Configure on a server node (double click and the Configure command).
  void OnConfigure();
  void OnTreeClick();
  void OnTreeRightClick();
  void OnAutoConnectPopup();
  void OnConnect();
  void OnDisconnect();
  void OnNetworkScan();
  void OnAddAutoConnectPrinter();
  void OnDeleteAutoConnectPrinter();
  void OnExit();
  // Tools › Configuration, Tools › Auto-Connect Printer List and Help › About: each runs its dialog modally.
  void OnPreferences();
  void OnAutoConnectPrinterList();
  void OnAbout();
  // False when no device node is selected or the model no longer has it.
  bool SelectedDevice(SelectedDeviceValues& values);
  LRESULT CmdCallpack(WPARAM code, LPARAM record);
  LRESULT OnServerConfigData(WPARAM code, LPARAM record);
  LRESULT OnDisconnectAllDeviceDone();
  LRESULT OnThreadExit();
  void CloseAfterShutDown();
  void OnDestroy();

  std::unique_ptr<CMenu> m_contextMenu;
  bool m_bShuttingDown = false;

  HubDeskWorkers& m_workers;
  std::map<HTREEITEM, TreeNode> m_nodes;
  window_finder::Beacon m_beacon;
  int m_nWorkersStarted = 0;
  HANDLE m_hFirewallThread = nullptr;
  std::unique_ptr<CMenu> m_trayMenu;
};
