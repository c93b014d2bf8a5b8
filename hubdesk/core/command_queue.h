#pragma once
/*
 * The command queue and the execute thread: every piece of work that talks to the driver or rebuilds the
 * server and device model is packed into a command and posted to one completion port; one thread takes
 * the commands off it in posting order, runs and destroys them. The user-interface thread never waits
 * for the driver; results come back as window messages.
 *
 * Ownership: a command belongs to its creator until posted, then to the queue; the execute thread
 * destroys it right after Execute returns. A retry copy belongs to its timer until the timer's callback
 * takes it back (retryTimerFired) and either posts or destroys it.
 */
#include "platform/win32/timer_queue.h"
#include "platform/win32/win32_types.h"

class CCommand {
 public:
  virtual ~CCommand() = default;
  // Runs on the execute thread only.
  virtual void Execute() = 0;
};

// The queue: a completion port bound to no file, created by the main dialog at start-up.
extern HANDLE g_hCommandPort;
// The timer queue of the connect retries; null when it could not be created.
extern HANDLE g_hTimerQueue;

// Posts a command to g_hCommandPort (byte count 0, the command as the key, no OVERLAPPED). When the
// post fails the command is destroyed here, so that it is never lost: false then.
bool PostCommand(CCommand* command);

// Waits until the execute thread has run every command posted before this call, at most `timeout` ms;
// false when they had not all run by then (or nothing could be posted). The shut-down path lets the
// queued disconnects finish this way before the client leaves the driver, which ends every server
// connection.
bool WaitForQueuedCommands(DWORD timeout);

// The execute thread's context. The program's one is made on first use by GetInstance and ends with the
// process; tests may make their own, one at a time (the timer queue is program-wide).
class CExecuteThread {
 public:
  static CExecuteThread& GetInstance();

  // Creates the timer queue (logged and left null when it cannot be made).
  CExecuteThread();
  // Waits for the thread, drops the retry timers (destroying their copies), destroys the commands still
  // queued behind the quit command, then closes the thread and port handles.
  ~CExecuteThread();
  CExecuteThread(const CExecuteThread&) = delete;
  CExecuteThread& operator=(const CExecuteThread&) = delete;

  HANDLE completionPort = nullptr;  // the same handle as g_hCommandPort
  int run = 1;                      // 0 ends the thread after the current command
  HANDLE thread = nullptr;          // ExecuteThread's handle, filled by the creator
};

// Thread procedure; the parameter is the context. Runs commands until `run` is 0 or the wait on the port
// fails, then posts WM_USER+16 to the main dialog. Returns 0.
DWORD ExecuteThread(void* parameter);

// Stores 0 through `run`, which ends the execute thread once this command has run.
class CQuitThreadCmd final : public CCommand {
 public:
  explicit CQuitThreadCmd(int* run) : run_(run) {}
  void Execute() override { *run_ = 0; }

 private:
  int* run_;
};

// One-shot retry timer on g_hTimerQueue that hands `copy` to `callback` after `dueTime` ms. The copy
// stays registered until the callback claims it with retryTimerFired, so that the copies of timers that
// never fired are destroyed with the context. False (the copy destroyed) when no timer could be made.
bool StartRetryTimer(CCommand* copy, WAITORTIMERCALLBACK callback, DWORD dueTime);
// Called first by a retry timer's callback: the copy is the callback's from then on. Null when the
// parameter is not a registered copy.
CCommand* retryTimerFired(void* parameter);
