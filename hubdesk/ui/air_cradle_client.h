#pragma once
/*
 * The companion program client: starts "RUVUzazuz.exe" from Hub Desk's own folder, starts it again on
 * request and terminates it at exit. Nothing else passes between the two programs. Used on the
 * user-interface thread only.
 */
#include "platform/win32/win32_types.h"

class CAirCradleClient {
 public:
  static CAirCradleClient& GetInstance();

  // True when the program was started, or when an earlier start is still held while the running flag
  // is clear. A running program is stopped and started again.
  bool Start();
  // Terminates the program, waits until it has ended (so it is reaped, never left a zombie) and lets
  // go of its handles. Always true; the running flag is left to the caller.
  bool Stop();

  bool IsRunning() const { return running_; }

 private:
  HANDLE thread_ = nullptr;
  HANDLE process_ = nullptr;
  bool running_ = false;
};
