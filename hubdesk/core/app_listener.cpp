#include "hubdesk/core/app_listener.h"

std::atomic<bool> g_bAppListenerEnabled{false};
std::atomic<HANDLE> g_hAppListenerEvent{nullptr};
