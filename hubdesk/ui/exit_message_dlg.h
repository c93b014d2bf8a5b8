#pragma once
/*
 * The notice shown while Hub Desk shuts down. Opening it starts the shut-down: its thread asks the main
 * dialog, half a second later, to give every device back and end the program; the notice closes with
 * the main dialog. It asks nothing; its two buttons stay hidden.
 */
#include "hubdesk/ui/dialog_support.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/win32/win32_types.h"

// From the main dialog once its shut-down is over: the exit thread is joined.
constexpr UINT WM_USER_EXIT_DIALOG_CLOSE = WM_USER + 37;

// The notice while it is open; null before and after.
extern HWND g_hExitWnd;

// The exit thread's context, one for the program.
class CExitThread {
 public:
  static CExitThread& GetInstance();

  // Starts the thread that posts the shut-down request; false (the system error code kept) when it
  // could not be created. A thread of an earlier opening is joined first.
  bool Start();
  // Waits without a time-out for the thread and lets go of its handle; nothing when none runs.
  void Join();

  // Thread procedure: sleeps 500 ms and posts the shut-down request to the main dialog once.
  static DWORD Exitthread(void* parameter);

 private:
  HANDLE thread_ = nullptr;
};

class CExitMessageDlg : public CDialog {
 public:
  explicit CExitMessageDlg(CWnd* owner);

  void ApplyLanguageTexts();

 protected:
  BOOL OnInitDialog() override;

 private:
  // A centred static and two push buttons: a bare window was drawn as a grey button with the notice on it.
  CStatic message_;
  CButton confirm_;
  CButton cancel_;
  SmallProgramIcon icon_;
};
