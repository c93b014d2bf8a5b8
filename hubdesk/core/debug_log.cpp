/*
 * Measures the formatted text first, then writes it into a buffer of exactly that size before
 * output.
 */
#include "hubdesk/core/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/win32/debug_output.h"

void DebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length >= 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    OutputDebugStringA(text.data());
  }
  va_end(again);
}
