/*
 * Shows the shut-down notice and sets the shut-down going from a short-lived thread. OnInitDialog
 * publishes the window in g_hExitWnd, builds the controls and starts the thread, which posts its
 * request to the main window. WM_USER_EXIT_DIALOG_CLOSE later joins that thread.
 */
#include "hubdesk/ui/exit_message_dlg.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/ui_messages.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

HWND g_hExitWnd = nullptr;

namespace {

constexpr UINT IDC_EXIT_MESSAGE = 1048;
constexpr UINT IDC_EXIT_CONFIRM = 1047;

}  // namespace

CExitThread& CExitThread::GetInstance() {
  static CExitThread instance;
  return instance;
}

bool CExitThread::Start() {
  // Without this the assignment below would overwrite the earlier handle and it could never be
  // closed.
  Join();
  thread_ = CreateThread(nullptr, 0, &CExitThread::Exitthread, nullptr, 0, nullptr);
  return thread_ != nullptr;
}

void CExitThread::Join() {
  if (thread_ == nullptr) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  // Null again, so a second Join returns at once and the handle is not closed twice.
  thread_ = nullptr;
}

DWORD CExitThread::Exitthread(void*) {
  DebugLog("CExitThread::Exitthread(\n");
  Sleep(500);
  // Posted, not sent: a send would wait for the main window's thread, which could itself be
  // waiting in Join for this one.
  PostMessageW(g_hMainWnd, WM_USER_DISCONNECT_ALL_DEVICE, 0, 0);
  return 0;
}

CExitMessageDlg::CExitMessageDlg(CWnd* owner) : CDialog(owner) {
  // 283 x 34 dialog units in the dialog font.
  MoveWindow(RECT{0, 0, 425, 55});
  OnMessage(WM_USER_EXIT_DIALOG_CLOSE, [](WPARAM, LPARAM) -> LRESULT {
    CExitThread::GetInstance().Join();
    return 0;
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
    // Cleared only while it still names this window, so a late destroy cannot wipe the handle of a
    // newer notice.
    if (g_hExitWnd == GetSafeHwnd()) g_hExitWnd = nullptr;
    return 0;
  });
}

void CExitMessageDlg::ApplyLanguageTexts() {
  const CLanguageFile& texts = GetLanguageTexts();
  message_.SetWindowText(texts.GetString("txt_TerminateMessage", "VALUE"));
  SetWindowText(texts.GetString("txt_TerminateTitle", "VALUE"));
}

BOOL CExitMessageDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  g_hExitWnd = GetSafeHwnd();
  icon_.SetOn(*this);
  message_.Create("txt_ExitMessage", RECT{10, 16, 415, 32}, this, IDC_EXIT_MESSAGE, SS_CENTER);
  confirm_.Create("txt_Confirm", RECT{250, 30, 325, 50}, this, IDC_EXIT_CONFIRM, BS_PUSHBUTTON);
  cancel_.Create("txt_Cancel", RECT{335, 30, 410, 50}, this, IDCANCEL, BS_PUSHBUTTON);
  confirm_.ShowWindow(FALSE);
  cancel_.ShowWindow(FALSE);
  // Must follow the creation of message_, whose text so far is only a placeholder key. The hidden
  // buttons keep theirs.
  ApplyLanguageTexts();
  // In the middle of the window it closes, or of the screen when that is in the tray.
  CentreOnOwner(*this, GetOwner());
  if (!CExitThread::GetInstance().Start()) {
    DebugLog("[%d][CExitThread] CreateThread Error : %d\n", 121, static_cast<int>(GetLastError()));
    // Without its thread the notice would stay up for good: ask for the shut-down from here instead.
    PostMessageW(g_hMainWnd, WM_USER_DISCONNECT_ALL_DEVICE, 0, 0);
  }
  return TRUE;
}
