#pragma once
// The driver's one debug routine: every component writes its lines through printd.
#include "platform/kernel/nt_types.h"

// Longest text of one line; longer messages are cut, never refused.
constexpr size_t kDebugLineMax = 1023;

// Formats one line into non-paged memory and hands it to the kernel debugger. Safe at any IRQL the
// driver runs at, including with spin locks held. The line is dropped when the memory cannot be had.
void printd(const char* format, ...) __attribute__((format(printf, 1, 2)));
