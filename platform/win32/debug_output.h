#pragma once
/*
 * OutputDebugStringA / OutputDebugStringW and the one sink for user-mode debug output.
 *
 * Promises: each call hands its text to the sink as one line (one trailing newline dropped; wide text
 * as UTF-8). The sink writes each line whole to stderr (unless switched off) and appends it to every
 * live DebugOutputCapture. Safe from any thread; lines from one thread keep their order.
 * Does not: format (callers format first), or send anything to another process.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32_types.h"

void OutputDebugStringA(const char* text);
void OutputDebugStringW(const WCHAR* text);

namespace win32 {

// Debug lines go to stderr (the default) or nowhere; captures get them either way.
void setDebugOutputToStderr(bool enabled);

// Collects every debug line written while it lives, for tests to inspect.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `text`.
  size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }

  void append(std::string line);

 private:
  std::vector<std::string> lines_;  // under the sink's lock
};

}  // namespace win32
