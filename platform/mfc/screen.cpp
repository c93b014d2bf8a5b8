/*
 * Keeps one process-wide picture of the screen, its work area and the cursor, and answers the
 * Win32-style queries from it. The setters and queries take g_lock for the whole read or write, so
 * a size and its work area are seen together. Text measuring stands apart: MeasureText hands the
 * text to an installed measurer, or splits it at line breaks and adds up an estimate paragraph by
 * paragraph.
 */
#include "platform/mfc/screen.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/win32/win32_error.h"

namespace {

struct Screen {
  int width = mfc::kHeadlessScreenWidth;
  int height = mfc::kHeadlessScreenHeight;
  RECT workArea{0, 0, mfc::kHeadlessScreenWidth, mfc::kHeadlessScreenHeight - mfc::kHeadlessTaskBarHeight};
};

std::mutex g_lock;
Screen g_screen;
// Empty until the first SetCursorPos. Until then GetCursorPos works out the centre from the
// current size, so SetScreen also moves the default position.
std::optional<POINT> g_cursor;
std::atomic<mfc::TextMeasurer> g_measurer{nullptr};

constexpr int kHeadlessCharWidth = 6;
constexpr int kHeadlessLineHeight = 15;

int headlessWidth(const std::string& text) {
  int characters = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so a two-byte letter adds 6
  // pixels, not 12.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80 ? 1 : 0;
  return characters * kHeadlessCharWidth;
}

// Greedy wrapping of one paragraph at the estimate's widths.
void headlessParagraph(const std::string& line, int wrapWidth, mfc::TextExtent& out) {
  std::string current;
  int lines = 0;
  size_t at = 0;
  // The bound includes the end of the line so that an empty line still makes one pass. With
  // wrapWidth 20, "ab cd" joins to 30 pixels and breaks after "ab", giving width 12 and height 30.
  while (at <= line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(at, end - at);
    const std::string joined = current.empty() ? word : current + ' ' + word;
    if (wrapWidth > 0 && !current.empty() && headlessWidth(joined) > wrapWidth) {
      out.width = std::max(out.width, headlessWidth(current));
      ++lines;
      current = word;
    } else {
      current = joined;
    }
    at = end + 1;
  }
  // The last line never reaches the wrapping branch, so its width is taken here and it is the 1
  // added to lines.
  out.width = std::max(out.width, headlessWidth(current));
  out.height += (lines + 1) * kHeadlessLineHeight;
}

}  // namespace

int GetSystemMetrics(int index) {
  std::lock_guard lock(g_lock);
  switch (index) {
    case SM_CXSCREEN:
      return g_screen.width;
    case SM_CYSCREEN:
      return g_screen.height;
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      return 0;
  }
}

BOOL SystemParametersInfo(UINT action, UINT, void* data, UINT) {
  if (action != SPI_GETWORKAREA || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_lock);
  *static_cast<RECT*>(data) = g_screen.workArea;
  return TRUE;
}

BOOL GetCursorPos(POINT* point) {
  if (point == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_lock);
  *point = g_cursor.value_or(POINT{g_screen.width / 2, g_screen.height / 2});
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  std::lock_guard lock(g_lock);
  g_cursor = POINT{x, y};
  return TRUE;
}

namespace mfc {

void SetScreen(int width, int height, const RECT& workArea) {
  std::lock_guard lock(g_lock);
  g_screen = Screen{width, height, workArea};
}

// The cursor and the text measurer keep their values.
void ResetScreen() {
  std::lock_guard lock(g_lock);
  g_screen = Screen{};
}

}  // namespace mfc

namespace mfc {

TextExtent MeasureText(const std::string& text, int wrapWidth) {
  // Loaded once, so a measurer cleared by another thread between the test and the call cannot turn
  // into a null call.
  if (TextMeasurer measurer = g_measurer.load()) return measurer(text, wrapWidth);
  TextExtent extent;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    headlessParagraph(text.substr(at, end == std::string::npos ? std::string::npos : end - at), wrapWidth,
                      extent);
    // A text ending in a line break leaves one empty paragraph, which still counts as a line:
    // "a\n" is 6 by 30.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return extent;
}

void SetTextMeasurer(TextMeasurer measurer) {
  g_measurer.store(measurer);
}

}  // namespace mfc
