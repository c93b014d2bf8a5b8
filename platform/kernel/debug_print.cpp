#include "platform/kernel/debug_print.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

struct Sink {
  std::mutex lock;
  bool toStderr = true;
  std::vector<kernel::DebugPrintCapture*> captures;
};

// Never destroyed: threads ending while the process exits may still print.
Sink& sink() {
  static Sink& instance = *new Sink;
  return instance;
}

std::string format(const char* format, va_list arguments) {
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return "<bad DbgPrint format>";
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  return text;
}

}  // namespace

ULONG DbgPrint(const char* formatText, ...) {
  va_list arguments;
  va_start(arguments, formatText);
  std::string line = format(formatText, arguments);
  va_end(arguments);
  if (!line.empty() && line.back() == '\n') line.pop_back();

  Sink& s = sink();
  std::lock_guard lock(s.lock);
  if (s.toStderr) {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  for (kernel::DebugPrintCapture* capture : s.captures) capture->add(line);
  return STATUS_SUCCESS;
}

namespace kernel {

void setDebugPrintToStderr(bool enabled) {
  std::lock_guard lock(sink().lock);
  sink().toStderr = enabled;
}

DebugPrintCapture::DebugPrintCapture() {
  std::lock_guard lock(sink().lock);
  sink().captures.push_back(this);
}

DebugPrintCapture::~DebugPrintCapture() {
  std::lock_guard lock(sink().lock);
  auto& captures = sink().captures;
  captures.erase(std::find(captures.begin(), captures.end(), this));
}

std::vector<std::string> DebugPrintCapture::lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

size_t DebugPrintCapture::countLocked(std::string_view text) const {
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

size_t DebugPrintCapture::count(std::string_view text) const {
  std::lock_guard lock(lock_);
  return countLocked(text);
}

bool DebugPrintCapture::waitFor(std::string_view text, size_t times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return added_.wait_for(lock, limit, [&] { return countLocked(text) >= times; });
}

void DebugPrintCapture::add(std::string line) {
  {
    std::lock_guard lock(lock_);
    lines_.push_back(std::move(line));
  }
  added_.notify_all();
}

}  // namespace kernel
