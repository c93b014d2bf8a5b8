#pragma once
/*
 * What a program asks about its machine, user and itself: GetComputerNameW, GetModuleFileNameW,
 * SHGetFolderPathW, GetUserDefaultUILanguage, GetVersionExW.
 *
 * Promises:
 * - GetComputerNameW gives the value "ComputerName" under
 *   HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ActiveComputerName, the name the driver host
 *   sends as its host identifier; with no such value, the machine's host name. The size is in
 *   characters: in, the buffer's size; out, the name's length, or on ERROR_BUFFER_OVERFLOW the size
 *   needed with its terminator.
 * - GetModuleFileNameW (module null only) gives "C:\Program Files\Tethra\<program>": the running
 *   program's file name (setModuleName changes it) in the sysroot's program folder. A short buffer
 *   receives the path cut to size-1 characters and a terminator, and the call returns size with
 *   ERROR_INSUFFICIENT_BUFFER, as on the platform.
 * - SHGetFolderPathW knows CSIDL_APPDATA ("C:\AppData\Roaming"); with CSIDL_FLAG_CREATE or not, the
 *   folder exists (the sysroot makes it). Other folders give E_INVALIDARG. The buffer holds MAX_PATH.
 * - GetUserDefaultUILanguage gives what setUserDefaultUILanguage set, 0x0409 (English, US) at start.
 * - GetVersionExW reports Windows 10 (10.0, build 19045, VER_PLATFORM_WIN32_NT) into the basic or the
 *   extended structure, told apart by dwOSVersionInfoSize; any other size fails with
 *   ERROR_INSUFFICIENT_BUFFER.
 * Does not: name other modules, or know the user's other folders.
 */
#include <string>

#include "platform/win32/hresult.h"
#include "platform/win32/win32_types.h"

constexpr DWORD MAX_PATH = 260;
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW : OSVERSIONINFOW {
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;

BOOL GetComputerNameW(WCHAR* buffer, DWORD* size);
DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size);
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, WCHAR* path);
LANGID GetUserDefaultUILanguage();
BOOL GetVersionExW(OSVERSIONINFOW* info);

namespace win32 {

void setUserDefaultUILanguage(LANGID language);
// The program's file name as GetModuleFileNameW reports it (e.g. u"HubDesk.exe").
void setModuleName(std::u16string name);

}  // namespace win32
