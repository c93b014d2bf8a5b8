#include "platform/win32/file_path.h"

#include <system_error>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

char16_t upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// The entry of `folder` spelled like `name` without regard to case; `name` itself when none is.
fs::path resolve(const fs::path& folder, std::u16string_view name) {
  const fs::path exact = folder / tethra::sysroot::utf16ToUtf8(name);
  std::error_code error;
  if (fs::exists(exact, error)) return exact;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (sameName(tethra::sysroot::utf8ToUtf16(it->path().filename().string()), name)) return it->path();
  }
  return exact;
}

}  // namespace

std::optional<fs::path> hostPath(std::u16string_view windowsPath) {
  if (windowsPath.size() < 3 || upper(windowsPath[0]) != u'C' || windowsPath[1] != u':' ||
      (windowsPath[2] != u'\\' && windowsPath[2] != u'/'))
    return std::nullopt;
  fs::path result = tethra::sysroot::root();
  size_t at = 3;
  while (at <= windowsPath.size()) {
    size_t end = windowsPath.find_first_of(u"\\/", at);
    if (end == std::u16string_view::npos) end = windowsPath.size();
    const std::u16string_view name = windowsPath.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == u".") continue;
    if (name == u".." || name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    result = resolve(result, name);
  }
  return result;
}

std::optional<fs::path> hostPath(const WCHAR* windowsPath) {
  if (windowsPath == nullptr) return std::nullopt;
  return hostPath(std::u16string_view(windowsPath));
}

std::u16string windowsPath(const fs::path& host) {
  const fs::path base = tethra::sysroot::root();
  const fs::path relative = host.lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return {};
  std::u16string text = u"C:";
  for (const fs::path& part : relative) {
    if (part == ".") continue;
    text += u'\\';
    text += tethra::sysroot::utf8ToUtf16(part.string());
  }
  if (text.size() == 2) text += u'\\';
  return text;
}

}  // namespace win32
