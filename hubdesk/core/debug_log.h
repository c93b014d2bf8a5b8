#pragma once
// Hub Desk's debug lines: formatted like printf and written to the system debug output.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
