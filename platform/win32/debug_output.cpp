#include "platform/win32/debug_output.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/sysroot/utf16.h"

namespace win32 {
namespace {

std::atomic<bool> toStderr{true};

struct Sink {
  std::mutex mutex;
  std::vector<DebugOutputCapture*> captures;
};

Sink& sink() {
  static Sink& s = *new Sink;  // threads may still write during process exit
  return s;
}

void emit(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (toStderr.load()) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  for (DebugOutputCapture* capture : s.captures) capture->append(std::string(text));
}

}  // namespace

void setDebugOutputToStderr(bool enabled) {
  toStderr.store(enabled);
}

DebugOutputCapture::DebugOutputCapture() {
  std::lock_guard lock(sink().mutex);
  sink().captures.push_back(this);
}

DebugOutputCapture::~DebugOutputCapture() {
  std::lock_guard lock(sink().mutex);
  auto& list = sink().captures;
  list.erase(std::find(list.begin(), list.end(), this));
}

std::vector<std::string> DebugOutputCapture::lines() const {
  std::lock_guard lock(sink().mutex);
  return lines_;
}

size_t DebugOutputCapture::count(std::string_view text) const {
  std::lock_guard lock(sink().mutex);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

void DebugOutputCapture::append(std::string line) {
  lines_.push_back(std::move(line));  // the sink holds its lock
}

}  // namespace win32

void OutputDebugStringA(const char* text) {
  if (text != nullptr) win32::emit(text);
}

void OutputDebugStringW(const WCHAR* text) {
  if (text != nullptr) win32::emit(tethra::sysroot::utf16ToUtf8(text));
}
