// The main window's part in device requests: the Request command, another computer's request and its
// withdrawal.
#include <memory>
#include <mutex>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/ui/command_results.h"
#include "hubdesk/ui/main_dialog.h"

void CLumoraHubDeskDlg::MapRequests() {
  OnCommand(IDC_BTN_REQUEST, [this] { OnRequest(); });
  OnCommand(ID_MENU_REQUEST, [this] { OnRequest(); });
  OnMessage(WM_USER_RECEIVE_REQUEST, [this](WPARAM, LPARAM record) {
    OnReceiveRequest(std::unique_ptr<CRemoteRequestInfo>(reinterpret_cast<CRemoteRequestInfo*>(record)));
    return LRESULT{0};
  });
  OnMessage(WM_USER_CLOSE_RECEIVE_REQUEST, [this](WPARAM w, LPARAM l) {
    // Hidden without an answer: a rejection now could cancel the requester's newer request.
    const CRemoteRequestInfo withdrawn = WithdrawalOf(w, l);
    if (m_pReceiveRequestDlg != nullptr)
      m_pReceiveRequestDlg->Withdrawn(withdrawn.serverIp, withdrawn.deviceNo, withdrawn.remoteIp);
    return LRESULT{0};
  });
  // The results of the connect that follows this computer's own request: only they answer it.
  OnMessage(WM_USER_REQUEST_CONNECT_RESULT, [this](WPARAM code, LPARAM l) {
    const auto* record = reinterpret_cast<const CCmdResult*>(l);
    const CmdResultPlan plan = PlanCmdResult(static_cast<int>(code), record);
    if (plan.requestResponse >= 0 && record != nullptr && m_pSendRequestDlg != nullptr)
      m_pSendRequestDlg->AnswerOwnConnect(record->serverIp, record->deviceNo, plan.requestResponse);
    // Otherwise an ordinary command result, which frees the record.
    return CmdCallpack(code, l);
  });
}

void CLumoraHubDeskDlg::OnRequest() {
  std::string serverIp, deviceNo, owner, serverText, deviceText;
  {
    std::lock_guard treeLock(m_treeLock);
    HTREEITEM item = m_tree.GetSelectedItem();
    if (item == nullptr || GetTreeItemDepth(item) != 1) return;
    std::lock_guard lock(g_csServerList);
    CServer* server = ServerOfItem(item);
    CDevice* device = DeviceOfItem(item);
    if (server == nullptr || device == nullptr) return;
    serverIp = server->ip;
    deviceNo = device->deviceNo;
    owner = device->owner;
    serverText = server->name + " - " + server->ip;
    deviceText = device->key1;
  }
  // The dialog may show a message box: no lock is held across it.
  if (m_pSendRequestDlg == nullptr) return;
  m_pSendRequestDlg->ShowRequest(serverIp, deviceNo, owner, serverText, deviceText);
  m_pSendRequestDlg->ShowCentred();
}

void CLumoraHubDeskDlg::OnReceiveRequest(std::unique_ptr<CRemoteRequestInfo> request) {
  if (request == nullptr) return;
  std::string serverText, deviceText;
  {
    std::lock_guard lock(g_csServerList);
    CServer* server = FindServerByIp(request->serverIp);
    CDevice* device = server != nullptr ? FindDevice(request->serverIp, request->deviceNo) : nullptr;
    if (server == nullptr || device == nullptr) {
      DebugLog("Can't find this server or device ( %s , %s)!\n", request->serverIp.c_str(),
               request->deviceNo.c_str());
      return;
    }
    serverText = server->name + " - " + server->ip;
    deviceText = device->key1;
  }
  if (m_pReceiveRequestDlg == nullptr) return;
  const std::string requesterText = request->remoteName + " (" + request->remoteIp + ")";
  m_pReceiveRequestDlg->ShowRequest(request->serverIp, request->deviceNo, request->remoteIp, requesterText,
                                    serverText, deviceText);
  m_pReceiveRequestDlg->ShowCentred();
}
