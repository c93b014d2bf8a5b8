#pragma once
/*
 * DbgPrint and the one sink for kernel debug output.
 *
 * Promises: DbgPrint formats like printf (checked at compile time) and hands the text to the sink as one
 * line: one trailing newline is dropped, anything else is kept. The sink writes each line whole to stderr
 * (unless switched off) and appends it to every live DebugPrintCapture. Safe from any thread and at any
 * IRQL; lines from one thread keep their order.
 * Does not: know the platform's wide-string conversions (%wZ, %ws): callers print wide text as UTF-8 with
 * %s. Nothing is truncated or written to disk.
 */
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/nt_types.h"

ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace kernel {

// Debug lines go to stderr (the default) or nowhere; captures get them either way.
void setDebugPrintToStderr(bool enabled);

// Collects every debug line printed while it lives, for tests to inspect.
class DebugPrintCapture {
 public:
  DebugPrintCapture();
  ~DebugPrintCapture();
  DebugPrintCapture(const DebugPrintCapture&) = delete;
  DebugPrintCapture& operator=(const DebugPrintCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `text`.
  size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Blocks (real time, at most `limit`) until `times` lines containing `text` have been printed.
  bool waitFor(std::string_view text, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void add(std::string line);  // called by the sink

 private:
  size_t countLocked(std::string_view text) const;

  mutable std::mutex lock_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace kernel
