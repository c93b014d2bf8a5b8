#pragma once
/*
 * The print spooler calls Hub Desk makes (OpenPrinterW, GetPrinterW at level 2, EnumJobsW at level 2,
 * ClosePrinter, EnumPrintersW at level 5), and in namespace win32::spooler the calls a queue tool and
 * tests use to add and remove queues and jobs.
 *
 * Where the state lives, so every process of one sysroot sees the same queues:
 * - a queue is the key HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<name> with the values
 *   "Port", "Printer Driver" and "Status" (REG_DWORD), where the installed-driver probe finds it too;
 * - a job is one file "<job id>.SHD" in <sysroot>/Windows/System32/spool/PRINTERS naming its queue and
 *   document. A job appears (hard link of a complete file) and goes (unlink) in one step, so a reader
 *   never sees half of one; job ids are never handed out twice at once.
 *
 * Promises:
 * - OpenPrinterW fails with ERROR_INVALID_PRINTER_NAME for a name that names no queue (also for names a
 *   queue can never have: empty, with a backslash or a comma, longer than 255 units). The handle keeps
 *   the queue's name; a queue removed later makes GetPrinterW fail with ERROR_INVALID_PRINTER_NAME and
 *   EnumJobsW return no jobs. The defaults' access is not checked.
 * - GetPrinterW, EnumJobsW and EnumPrintersW use the platform's two calls: without a buffer, or with one
 *   too small, they fail with ERROR_INSUFFICIENT_BUFFER and give the size needed. Every call reads the
 *   state afresh, so a job added between the two calls can make the second fail the same way with a
 *   larger size (the caller asks again), and one removed meanwhile gives fewer records.
 * - Records are laid out as on the platform: the fixed records first, then their strings (UTF-16,
 *   terminated) in the same buffer; absent strings are null. Jobs come in the order they were added.
 * - ClosePrinter closes a printer handle (CloseHandle refuses one); closing twice fails with
 *   ERROR_INVALID_HANDLE.
 * Does not: print, keep spool data, security, device modes or change notifications; levels other than
 * those named give ERROR_INVALID_LEVEL; EnumPrintersW lists this machine's queues only.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32_error.h"
#include "platform/win32/win32_types.h"

constexpr DWORD ERROR_INVALID_LEVEL = 124;
constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;

constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;

constexpr DWORD PRINTER_STATUS_PAUSED = 0x00000001;
constexpr DWORD PRINTER_STATUS_ERROR = 0x00000002;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;

constexpr DWORD JOB_STATUS_SPOOLING = 0x00000008;

struct DEVMODEW;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct PRINTER_DEFAULTSW {
  WCHAR* pDatatype;
  DEVMODEW* pDevMode;
  DWORD DesiredAccess;
};

struct PRINTER_INFO_2W {
  WCHAR* pServerName;
  WCHAR* pPrinterName;
  WCHAR* pShareName;
  WCHAR* pPortName;
  WCHAR* pDriverName;
  WCHAR* pComment;
  WCHAR* pLocation;
  DEVMODEW* pDevMode;
  WCHAR* pSepFile;
  WCHAR* pPrintProcessor;
  WCHAR* pDatatype;
  WCHAR* pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

struct PRINTER_INFO_5W {
  WCHAR* pPrinterName;
  WCHAR* pPortName;
  DWORD Attributes;
  DWORD DeviceNotSelectedTimeout;
  DWORD TransmissionRetryTimeout;
};

struct JOB_INFO_2W {
  DWORD JobId;
  WCHAR* pPrinterName;
  WCHAR* pMachineName;
  WCHAR* pUserName;
  WCHAR* pDocument;
  WCHAR* pNotifyName;
  WCHAR* pDatatype;
  WCHAR* pPrintProcessor;
  WCHAR* pParameters;
  WCHAR* pDriverName;
  DEVMODEW* pDevMode;
  WCHAR* pStatus;
  void* pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
};

BOOL OpenPrinterW(const WCHAR* printerName, HANDLE* printer, PRINTER_DEFAULTSW* defaults);
BOOL GetPrinterW(HANDLE printer, DWORD level, BYTE* buffer, DWORD bufferSize, DWORD* needed);
// Jobs at positions firstJob .. firstJob + jobCount - 1 of the queue (0 is the oldest).
BOOL EnumJobsW(HANDLE printer, DWORD firstJob, DWORD jobCount, DWORD level, BYTE* buffer, DWORD bufferSize,
               DWORD* needed, DWORD* returned);
BOOL ClosePrinter(HANDLE printer);
// `name` must be null (this machine); flags must include PRINTER_ENUM_LOCAL or PRINTER_ENUM_CONNECTIONS.
BOOL EnumPrintersW(DWORD flags, const WCHAR* name, DWORD level, BYTE* buffer, DWORD bufferSize, DWORD* needed,
                   DWORD* returned);

namespace win32::spooler {

struct Job {
  DWORD id = 0;
  std::string queue;
  std::string document;
  std::string user;
  DWORD pages = 0;
  int64_t submitted = 0;  // seconds since 1970
};

// Texts are UTF-8. Each returns false (or nothing) with the Win32 error set when it cannot: a name a
// queue cannot have, a text with a line break, a queue that does not exist, a store that fails.
bool addQueue(const std::string& name, const std::string& port, const std::string& driver);
// Removes the queue with its jobs.
bool removeQueue(const std::string& name);
bool setQueueStatus(const std::string& name, DWORD status);
std::vector<std::string> queueNames();
std::optional<DWORD> addJob(const std::string& queue, const std::string& document,
                            const std::string& user = "", DWORD pages = 1);
bool removeJob(DWORD id);
// Removes every job of the queue; the number removed.
size_t removeJobs(const std::string& queue);
std::vector<Job> jobs(const std::string& queue);

}  // namespace win32::spooler
