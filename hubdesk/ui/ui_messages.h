#pragma once
// The main dialog's private window messages (WM_USER + n), by the names the user interface uses. The
// workers of the core post some of them under their own names; the values are the same.
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/server_config.h"  // WM_USER_SERVER_CONFIG_DATA (CServerConfigData*), WM_USER_LANGUAGE_CHANGED
#include "platform/mfc/messages.h"

constexpr UINT WM_USER_RECEIVE_REQUEST = WM_USER_REMOTE_REQUEST;  // lParam CRemoteRequestInfo*
constexpr UINT WM_USER_TRAY_NOTIFY = WM_USER + 9;                 // icon id; mouse message
constexpr UINT WM_USER_CLOSE_RECEIVE_REQUEST = WM_USER_REQUEST_CANCELLED;
constexpr UINT WM_USER_DISCONNECT_ALL_DEVICE = WM_USER_DRIVER_GONE;
constexpr UINT WM_USER_THREAD_EXIT = WM_USER_THREAD_END;
constexpr UINT WM_USER_ADD_SERVER_NODE = WM_USER_SERVER_ADDED;       // lParam CTreeNodeInfo*
constexpr UINT WM_USER_REMOVE_SERVER_NODE = WM_USER_SERVER_REMOVED;  // lParam CTreeNodeInfo*
constexpr UINT WM_USER_ADD_DEVICE_NODE = WM_USER_DEVICE_ADDED;       // lParam CTreeNodeInfo*
constexpr UINT WM_USER_REMOVE_DEVICE_NODE = WM_USER_DEVICE_REMOVED;  // lParam CTreeNodeInfo*
constexpr UINT WM_USER_UPDATE_DEVICE_NODE = WM_USER_DEVICE_CHANGED;  // lParam CTreeNodeInfo*
constexpr UINT WM_USER_REMOVE_ALL_NODES = WM_USER_TREE_CLEARED;
constexpr UINT WM_USER_REMOVE_AUTO_CONNECT_PRINTER = WM_USER + 32;  // std::string* ip; std::string* section
// A second start of the program asks the first one to show itself (posted across processes).
constexpr UINT WM_USER_SHOW_INSTANCE = WM_USER + 40;

static_assert(WM_USER_CMD_RESULT == WM_USER + 1 && WM_USER_RECEIVE_REQUEST == WM_USER + 6 &&
              WM_USER_CLOSE_RECEIVE_REQUEST == WM_USER + 14 &&
              WM_USER_DISCONNECT_ALL_DEVICE == WM_USER + 15 && WM_USER_THREAD_EXIT == WM_USER + 16 &&
              WM_USER_ADD_SERVER_NODE == WM_USER + 19 && WM_USER_REMOVE_ALL_NODES == WM_USER + 24 &&
              WM_USER_NETWORK_STATE == WM_USER + 33);
