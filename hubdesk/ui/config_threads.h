#pragma once
/*
 * The worker threads of the server configuration dialogs: the configuration fetch (login or re-read),
 * the restart wait and the poll of the page's address fields.
 *
 * Each singleton keeps every handle it started until that thread has ended and been waited for, so a
 * second start never loses a running thread; its owner joins what is left (Join) before the windows
 * the threads post to go. The waits of the poll and the restart wait end early when stopped, so a
 * join never sits out a sleep.
 */
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_types.h"

// Threads started by one owner, joined by it.
class WorkerThreads {
 public:
  WorkerThreads();
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts routine(parameter) after closing the handles of threads that ended. False, with the system
  // error code kept for GetLastError, when the thread cannot be created; otherwise `ticket` (when given)
  // names this thread for joinOne.
  bool start(DWORD (*routine)(void*), void* parameter, uint64_t* ticket = nullptr);
  // Makes the threads' stop waits return at once and joins every thread; later starts wait again.
  void stopAndJoin();
  // Joins every thread without stopping the waits.
  void join();
  // Joins the one thread of this ticket, not the others; nothing when it already ended and was closed.
  void joinOne(uint64_t ticket);
  // True when the threads were told to stop; otherwise waits up to `milliseconds` of the clock first.
  bool waitForStop(DWORD milliseconds) const;

 private:
  std::mutex lock_;
  std::vector<std::pair<uint64_t, HANDLE>> handles_;  // by ticket
  uint64_t nextTicket_ = 1;
  HANDLE stop_;  // manual-reset event
};

class CGetConfigThread {
 public:
  enum class Mode { Login, Reread };
  static CGetConfigThread& GetInstance();

  // Starts one fetch in this mode of the box with this identify. A login also takes the server address,
  // the name and the password of the login globals now, on the caller's thread, and wipes the global
  // password. The thread keeps its own copies, so a later login or re-read changes nothing of it.
  // Logs and returns false when the thread cannot be created; `ticket` names the thread for JoinOne.
  bool StartThread(Mode mode, const std::string& identify, uint64_t* ticket = nullptr);
  void Join() { threads_.join(); }
  // Joins only this fetch: a login that ended never waits for a re-read of a silent box.
  void JoinOne(uint64_t ticket) { threads_.joinOne(ticket); }

 private:
  static DWORD ThreadProc(void* parameter);
  WorkerThreads threads_;
};

class CRestartThread {
 public:
  static CRestartThread& GetInstance();

  // Starts one 35-second wait that then posts WM_USER_RESTART_FINISH to g_hRestartWnd.
  bool StartThread();
  // Ends the waits without their message and joins them (at exit).
  void StopThreads() { threads_.stopAndJoin(); }

 private:
  static DWORD ThreadProc(void* parameter);
  WorkerThreads threads_;
};

class CGetIPControlDataThread {
 public:
  static CGetIPControlDataThread& GetInstance();

  // Starts the poll of the page (g_nIpPollCount set by the caller). Logs and returns false when the
  // thread cannot be created.
  bool StartThread();
  // g_nIpPollCount := -1, the poll's sleep ends, and the thread is joined.
  void StopThread();

 private:
  static DWORD ThreadProc(void* parameter);
  WorkerThreads threads_;
};

constexpr DWORD kRestartWaitMs = 35000;
constexpr DWORD kIpPollPeriodMs = 500;
