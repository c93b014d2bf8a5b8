#pragma once
/*
 * The application object of a program on the window classes: its command line, its main window and
 * the user-interface thread it runs on.
 *
 * Promises: InitInstance(args) keeps the command line's arguments (the program path first) in m_args
 * and calls InitInstance on the calling thread, which must have its CWinThread. Does not: run a message
 * loop of its own after InitInstance (dialog programs run theirs modally inside it).
 */
#include <string>
#include <vector>

#include "platform/mfc/wnd.h"

class CWinApp {
 public:
  CWinApp() = default;
  virtual ~CWinApp() = default;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance() { return TRUE; }

  BOOL InitInstance(std::vector<std::string> args) {
    m_args = std::move(args);
    return InitInstance();
  }

  std::vector<std::string> m_args;
  CWnd* m_pMainWnd = nullptr;
};
