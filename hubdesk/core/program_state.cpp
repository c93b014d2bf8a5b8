/*
 * Gives the shared values their start state: empty brand, MFP mode off, null windows.
 */
#include "hubdesk/core/program_state.h"

std::string g_strCompany;
bool g_bMfpMode = false;

HWND g_hMainWnd = nullptr;
HWND g_hSendRequestWnd = nullptr;
