#pragma once
// Program-wide values of Hub Desk that many parts read: the brand of this build and the MFP mode,
// both set once by the main window's creation from the program copy of the settings, before any
// worker thread starts.
#include <string>

#include "platform/win32/win32_types.h"

// The brand (setting `company`); brand tests compare it exactly and case-sensitively.
extern std::string g_strCompany;
// Set when the brand is "Pellarin" and the setting `MFP` is above 0: the user data lives in "MFP".
extern bool g_bMfpMode;

// Window handles that worker threads post to: the main dialog (set by its creation before any worker
// starts) and the send-request dialog (null while it is not open).
extern HWND g_hMainWnd;
extern HWND g_hSendRequestWnd;
