#pragma once
// The companion-application port: whether it is enabled and the copy of its listener's start event that
// the socket command resets and sets around a reopen.
#include <atomic>

#include "platform/win32/win32_types.h"

extern std::atomic<bool> g_bAppListenerEnabled;
extern std::atomic<HANDLE> g_hAppListenerEvent;
