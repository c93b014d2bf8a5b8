#pragma once
/*
 * IOLog and the one sink for the kernel log.
 *
 * Promises: IOLog formats like printf and hands the text to the sink as one line (one trailing newline
 * dropped). The sink writes each line to stderr (unless switched off) and appends it to every live
 * IOLogCapture. Safe from any thread; lines from one thread keep their order.
 * Does not: cut lines, or write to disk.
 */
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace iokit {

void setIOLogToStderr(bool enabled);

class IOLogCapture {
 public:
  IOLogCapture();
  ~IOLogCapture();
  IOLogCapture(const IOLogCapture&) = delete;
  IOLogCapture& operator=(const IOLogCapture&) = delete;

  std::vector<std::string> lines() const;
  size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Blocks (real time, at most `limit`) until `times` lines containing `text` were logged.
  bool waitFor(std::string_view text, size_t times = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void add(std::string line);

 private:
  size_t countLocked(std::string_view text) const;

  mutable std::mutex lock_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace iokit
