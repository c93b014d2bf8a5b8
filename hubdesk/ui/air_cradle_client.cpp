#include "hubdesk/ui/air_cradle_client.h"

#include <string>

#include "hubdesk/core/debug_log.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/process.h"
#include "platform/win32/system_info.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

CAirCradleClient& CAirCradleClient::GetInstance() {
  static CAirCradleClient instance;
  return instance;
}

bool CAirCradleClient::Start() {
  if (thread_ != nullptr) {
    if (!running_) {
      DebugLog("exist?\n");
      return true;
    }
    DebugLog("stop and restart\n");
    Stop();
    running_ = false;
  }
  WCHAR own[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::u16string path(own, length < MAX_PATH ? length : 0);
  const size_t slash = path.rfind(u'\\');
  path.resize(slash == std::u16string::npos ? 0 : slash);
  path += u"\\RUVUzazuz.exe";

  // The path is the program to run, not a command line: exactly this file starts, blanks and all.
  STARTUPINFOW startup{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started)) {
    DebugLog("[AirCradleClient] CreateProcess Error : %d\n", static_cast<int>(GetLastError()));
    return false;
  }
  process_ = started.hProcess;
  thread_ = started.hThread;
  DebugLog("[AirCradleClient] Start Air Cradle API Client.\n");
  running_ = true;
  return true;
}

bool CAirCradleClient::Stop() {
  if (!TerminateProcess(process_, 0))
    DebugLog("[AirCradleClient] TerminateProcess Error : %d\n", static_cast<int>(GetLastError()));
  // Waited for and let go, so that no ended child is left behind and a later start begins afresh.
  if (process_ != nullptr) {
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    CloseHandle(thread_);
    process_ = nullptr;
    thread_ = nullptr;
  }
  DebugLog("[AirCradleClient] Terminate Air Cradle API Client.\n");
  return true;
}
