#include "driver/debug_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"

namespace {
constexpr ULONG kLogTag = kernel::poolTag("TLog");
constexpr size_t kLineBlock = kDebugLineMax + 1;
}  // namespace

void printd(const char* format, ...) {
  // Two blocks as the line routine always took: the text, and scratch for the debugger hand-off.
  char* line = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, kLineBlock, kLogTag));
  char* scratch = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, kLineBlock, kLogTag));
  if (line != nullptr && scratch != nullptr) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts at the block and always terminates, so a long message is truncated, not lost.
    vsnprintf(line, kLineBlock, format, args);
    va_end(args);
    DbgPrint("%s", line);
  }
  if (scratch != nullptr) ExFreePoolWithTag(scratch, kLogTag);
  if (line != nullptr) ExFreePoolWithTag(line, kLogTag);
}
