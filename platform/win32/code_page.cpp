#include "platform/win32/code_page.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/sysroot/utf16.h"
#include "platform/win32/win32_error.h"

namespace {

template <class Out, class In>
int convert(UINT codePage, const In* input, int inputLength, Out* output, int outputLength,
            std::basic_string<Out> (*convertText)(std::basic_string_view<In>)) {
  if ((codePage != CP_ACP && codePage != CP_UTF8) || input == nullptr || inputLength == 0 ||
      inputLength < -1 || outputLength < 0 || (outputLength > 0 && output == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted too.
  const std::basic_string_view<In> text =
      inputLength == -1 ? std::basic_string_view<In>(input, std::char_traits<In>::length(input) + 1)
                        : std::basic_string_view<In>(input, static_cast<size_t>(inputLength));
  const std::basic_string<Out> converted = convertText(text);
  if (outputLength == 0) return static_cast<int>(converted.size());
  if (converted.size() > static_cast<size_t>(outputLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(converted.begin(), converted.end(), output);
  return static_cast<int>(converted.size());
}

std::u16string toWide(std::string_view text) {
  return tethra::sysroot::utf8ToUtf16(text);
}

std::string toNarrow(std::u16string_view text) {
  return tethra::sysroot::utf16ToUtf8(text);
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, const char* multiByte, int multiByteLength, WCHAR* wide,
                        int wideLength) {
  return convert<char16_t, char>(codePage, multiByte, multiByteLength, wide, wideLength, toWide);
}

int WideCharToMultiByte(UINT codePage, DWORD, const WCHAR* wide, int wideLength, char* multiByte,
                        int multiByteLength, const char*, BOOL* usedDefault) {
  if (usedDefault != nullptr) *usedDefault = FALSE;
  return convert<char, char16_t>(codePage, wide, wideLength, multiByte, multiByteLength, toNarrow);
}
