#include "platform/win32/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysroot/utf16.h"
#include "platform/win32/file_path.h"
#include "platform/win32/win32_error.h"

namespace {

enum class Encoding { Utf8, Utf8Mark, Utf16Le };

// An open file with its advisory lock; both end with the object.
class LockedFile {
 public:
  LockedFile(int fd, int lockMode) : fd_(fd) {
    while (::flock(fd_, lockMode) != 0 && errno == EINTR) {
    }
  }
  ~LockedFile() { ::close(fd_); }  // closing drops the lock
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool readAll(std::string& bytes) const {
    bytes.clear();
    char chunk[8192];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      bytes.append(chunk, static_cast<size_t>(n));
      at += n;
    }
  }

  bool replace(const std::string& bytes) const {
    if (::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

std::u16string decode(const std::string& bytes, Encoding& encoding) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    encoding = Encoding::Utf16Le;
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(
          static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return text;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    encoding = Encoding::Utf8Mark;
    return tethra::sysroot::utf8ToUtf16(std::string_view(bytes).substr(3));
  }
  encoding = Encoding::Utf8;
  return tethra::sysroot::utf8ToUtf16(bytes);
}

std::string encode(std::u16string_view text, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf16Le: {
      std::string bytes = "\xFF\xFE";
      for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
      }
      return bytes;
    }
    case Encoding::Utf8Mark:
      return "\xEF\xBB\xBF" + tethra::sysroot::utf16ToUtf8(text);
    case Encoding::Utf8:
      break;
  }
  return tethra::sysroot::utf16ToUtf8(text);
}

bool isBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r';
}

std::u16string_view trim(std::u16string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

char16_t upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

// One line of the file, as written, with what it means.
struct Line {
  std::u16string text;
  enum class Kind { Other, Section, Entry } kind = Kind::Other;
  std::u16string_view name() const {
    const std::u16string_view t = trim(text);
    if (kind == Kind::Section) {
      const size_t close = t.find(u']');
      return trim(t.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
    }
    return trim(t.substr(0, t.find(u'=')));
  }
  std::u16string_view value() const {
    std::u16string_view v = trim(std::u16string_view(text).substr(text.find(u'=') + 1));
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
};

struct Profile {
  Encoding encoding = Encoding::Utf8;
  std::vector<Line> lines;

  static Profile parse(const std::string& bytes) {
    Profile profile;
    const std::u16string text = decode(bytes, profile.encoding);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(u'\n', at);
      if (end == std::u16string::npos) end = text.size();
      Line line{text.substr(at, end - at)};
      if (!line.text.empty() && line.text.back() == u'\r') line.text.pop_back();
      const std::u16string_view t = trim(line.text);
      if (!t.empty() && t.front() == u'[') {
        line.kind = Line::Kind::Section;
      } else if (!t.empty() && t.front() != u';' && t.find(u'=') != std::u16string_view::npos) {
        line.kind = Line::Kind::Entry;
      }
      profile.lines.push_back(std::move(line));
      at = end + 1;
    }
    return profile;
  }

  std::string serialise() const {
    std::u16string text;
    for (const Line& line : lines) {
      text += line.text;
      text += u"\r\n";
    }
    return encode(text, encoding);
  }

  // The index of the section's header line.
  std::optional<size_t> findSection(std::u16string_view section) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].kind == Line::Kind::Section && sameName(lines[i].name(), section)) return i;
    return std::nullopt;
  }

  // One past the section's last line.
  size_t sectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Line::Kind::Section) ++i;
    return i;
  }

  std::optional<size_t> findKey(size_t header, std::u16string_view key) const {
    for (size_t i = header + 1; i < sectionEnd(header); ++i)
      if (lines[i].kind == Line::Kind::Entry && sameName(lines[i].name(), key)) return i;
    return std::nullopt;
  }

  std::vector<std::u16string> sectionNames() const {
    std::vector<std::u16string> names;
    for (const Line& line : lines)
      if (line.kind == Line::Kind::Section) names.emplace_back(line.name());
    return names;
  }

  std::vector<std::u16string> keyNames(size_t header) const {
    std::vector<std::u16string> names;
    for (size_t i = header + 1; i < sectionEnd(header); ++i)
      if (lines[i].kind == Line::Kind::Entry) names.emplace_back(lines[i].name());
    return names;
  }

  void write(std::u16string_view section, const WCHAR* key, const WCHAR* value) {
    std::optional<size_t> header = findSection(section);
    if (key == nullptr) {
      if (header)
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(*header),
                    lines.begin() + static_cast<ptrdiff_t>(sectionEnd(*header)));
      return;
    }
    const std::optional<size_t> found = header ? findKey(*header, key) : std::nullopt;
    if (value == nullptr) {
      if (found) lines.erase(lines.begin() + static_cast<ptrdiff_t>(*found));
      return;
    }
    if (found) {
      lines[*found].text = std::u16string(lines[*found].name()) + u"=" + value;
      return;
    }
    if (!header) {
      lines.push_back(Line{u"[" + std::u16string(section) + u"]", Line::Kind::Section});
      header = lines.size() - 1;
    }
    // After the section's last entry, so blank lines and comments before the next section stay there.
    size_t at = *header + 1;
    for (size_t i = *header + 1; i < sectionEnd(*header); ++i)
      if (lines[i].kind == Line::Kind::Entry) at = i + 1;
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(at),
                 Line{std::u16string(key) + u"=" + value, Line::Kind::Entry});
  }
};

// The file's profile, read under a shared lock; nothing when the file cannot be read.
std::optional<Profile> readProfile(const WCHAR* fileName) {
  const auto path = win32::hostPath(fileName);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  const LockedFile file(fd, LOCK_SH);
  std::string bytes;
  if (!file.readAll(bytes)) {
    SetLastError(ERROR_GEN_FAILURE);
    return std::nullopt;
  }
  return Profile::parse(bytes);
}

DWORD copyText(std::u16string_view text, WCHAR* buffer, DWORD size) {
  const size_t copied = std::min<size_t>(text.size(), size - 1);
  std::copy_n(text.begin(), copied, buffer);
  buffer[copied] = u'\0';
  return static_cast<DWORD>(copied);
}

DWORD copyList(const std::vector<std::u16string>& names, WCHAR* buffer, DWORD size) {
  std::u16string list;
  for (const std::u16string& name : names) {
    list += name;
    list += u'\0';
  }
  if (list.size() + 1 <= size) {
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = u'\0';
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    buffer[0] = u'\0';
    return 0;
  }
  std::copy_n(list.begin(), size - 2, buffer);
  buffer[size - 2] = u'\0';
  buffer[size - 1] = u'\0';
  return size - 2;
}

}  // namespace

DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                               WCHAR* buffer, DWORD size, const WCHAR* fileName) {
  if (buffer == nullptr || size == 0) return 0;
  const std::optional<Profile> profile = readProfile(fileName);
  if (section == nullptr)
    return copyList(profile ? profile->sectionNames() : std::vector<std::u16string>{}, buffer, size);
  const std::optional<size_t> header = profile ? profile->findSection(section) : std::nullopt;
  if (key == nullptr)
    return copyList(header ? profile->keyNames(*header) : std::vector<std::u16string>{}, buffer, size);
  if (header) {
    if (const std::optional<size_t> found = profile->findKey(*header, key))
      return copyText(profile->lines[*found].value(), buffer, size);
  }
  std::u16string_view fallback = defaultValue != nullptr ? defaultValue : u"";
  while (!fallback.empty() && fallback.back() == u' ') fallback.remove_suffix(1);
  return copyText(fallback, buffer, size);
}

DWORD GetPrivateProfileSectionNamesW(WCHAR* buffer, DWORD size, const WCHAR* fileName) {
  return GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, size, fileName);
}

BOOL WritePrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                const WCHAR* fileName) {
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto path = win32::hostPath(fileName);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const LockedFile file(fd, LOCK_EX);
  std::string bytes;
  if (!file.readAll(bytes)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  Profile profile = Profile::parse(bytes);
  profile.write(section, key, value);
  if (!file.replace(profile.serialise())) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}
