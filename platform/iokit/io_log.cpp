/*
 * Formats a log message once, then passes the same line to stderr and to each registered capture
 * under the sink's lock. Captures add themselves on construction and leave on destruction, under
 * that same lock, so none vanishes during a delivery. The lock order is the sink's first, then the
 * capture's.
 */
#include "platform/iokit/io_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

struct Sink {
  std::mutex lock;
  bool toStderr = true;
  std::vector<iokit::IOLogCapture*> captures;
};

// Never destroyed: threads ending while the process exits may still log.
Sink& sink() {
  static Sink& instance = *new Sink;
  return instance;
}

}  // namespace

void IOLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list measure;
  // The measuring pass uses up its argument list, so it gets a copy and the real pass keeps the
  // original.
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line;
  if (length < 0) {
    line = "<bad IOLog format>";
  } else {
    line.assign(static_cast<size_t>(length), '\0');
    // The extra byte is the terminator, which lands on the string's own: "ab" has size 2 and
    // passes 3.
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
  }
  va_end(arguments);
  if (!line.empty() && line.back() == '\n') line.pop_back();

  Sink& s = sink();
  std::lock_guard lock(s.lock);
  if (s.toStderr) {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  for (iokit::IOLogCapture* capture : s.captures) capture->add(line);
}

namespace iokit {

void setIOLogToStderr(bool enabled) {
  std::lock_guard lock(sink().lock);
  sink().toStderr = enabled;
}

IOLogCapture::IOLogCapture() {
  std::lock_guard lock(sink().lock);
  sink().captures.push_back(this);
}

IOLogCapture::~IOLogCapture() {
  std::lock_guard lock(sink().lock);
  auto& captures = sink().captures;
  captures.erase(std::find(captures.begin(), captures.end(), this));
}

std::vector<std::string> IOLogCapture::lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

size_t IOLogCapture::countLocked(std::string_view text) const {
  // Counts lines, not occurrences: a line holding the text twice adds one.
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

size_t IOLogCapture::count(std::string_view text) const {
  std::lock_guard lock(lock_);
  return countLocked(text);
}

bool IOLogCapture::waitFor(std::string_view text, size_t times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  // Lines logged before the call count too. The test runs with lock_ held, hence countLocked;
  // count would lock it a second time.
  return added_.wait_for(lock, limit, [&] { return countLocked(text) >= times; });
}

void IOLogCapture::add(std::string line) {
  std::lock_guard lock(lock_);
  lines_.push_back(std::move(line));
  added_.notify_all();
}

}  // namespace iokit
