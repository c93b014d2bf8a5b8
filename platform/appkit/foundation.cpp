/*
 * Supplies the small part of Foundation the application needs: logging, property lists, string
 * tables, the main bundle and per-user paths. The two parsers turn a file into a map and treat an
 * unreadable file as empty, so a Bundle can be built on any path and its lookups fall back to
 * defaults. The log sink and the cached main bundle are shared by the process, each behind its own
 * lock. Running applications are recorded as files named by identifier, which is why
 * validBundleIdentifier guards the names used in paths.
 */
#include "platform/appkit/foundation.h"

#include <unistd.h>
#include <pwd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/sysroot/sysroot.h"

namespace appkit {
namespace fs = std::filesystem;
namespace {

std::mutex gLogLock;
LogSink gSink;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One pass, and the output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<". An entity
// outside the table, such as a numeric one, is copied as it stands.
std::string xmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, ch] : kEntities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += ch;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Quotes stay as they are because the result is only placed between tags, never in an attribute.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The text between <tag> and </tag> starting the search at pos; nullopt when none follows.
std::optional<std::string> element(const std::string& text, const std::string& tag, size_t& pos) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t start = text.find(open, pos);
  if (start == std::string::npos) return std::nullopt;
  size_t end = text.find(close, start + open.size());
  if (end == std::string::npos) return std::nullopt;
  // pos moves only on success. For "<key>A</key>" searched from 0, the closing tag is found at 6,
  // pos becomes 12 and the text is the one character at 5.
  pos = end + close.size();
  return xmlUnescape(text.substr(start + open.size(), end - start - open.size()));
}

std::optional<fs::path> gBundleOverride;
std::optional<Bundle> gMainBundle;
std::mutex gBundleLock;

}  // namespace

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> guard(gLogLock);
  std::swap(gSink, sink);
  return sink;
}

// The sink runs with gLogLock held, which keeps lines from different threads apart. A sink must
// therefore not call NSLog, print or setLogSink, as that would lock the same mutex again.
static void emit(LogChannel channel, const std::string& line) {
  std::lock_guard<std::mutex> guard(gLogLock);
  if (gSink) {
    gSink(channel, line);
  } else if (channel == LogChannel::Log) {
    std::cerr << line << std::endl;
  } else {
    std::cout << line << std::endl;
  }
}

void NSLog(const std::string& line) { emit(LogChannel::Log, line); }
void print(const std::string& line) { emit(LogChannel::Print, line); }

std::map<std::string, std::string> readPropertyList(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::string text = readFile(file);
  size_t pos = text.find("<dict>");
  if (pos == std::string::npos) return values;
  while (true) {
    auto key = element(text, "key", pos);
    if (!key) break;
    // Only a <string> that is the key's own value counts; any other kind is skipped.
    size_t next = text.find('<', pos);
    if (next == std::string::npos) break;
    if (text.compare(next, 8, "<string>") == 0) {
      auto value = element(text, "string", pos);
      if (!value) break;
      values[*key] = *value;
    }
  }
  return values;
}

// The map's order makes the output sorted by key, so equal maps give identical text, and
// readPropertyList undoes the escaping.
std::string writePropertyList(const std::map<std::string, std::string>& values) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : values)
    out += "\t<key>" + xmlEscape(key) + "</key>\n\t<string>" + xmlEscape(value) + "</string>\n";
  return out + "</dict>\n</plist>\n";
}

// Reads entries of the form "key" = "value"; and stops at the first one that does not fit, keeping
// those before it. A repeated key takes its last value.
std::map<std::string, std::string> readStringTable(const fs::path& file) {
  std::map<std::string, std::string> table;
  std::string text = readFile(file);
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size()) {
      if (isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
      } else if (text.compare(i, 2, "/*") == 0) {
        size_t end = text.find("*/", i + 2);
        // A comment that is never closed swallows the rest of the file.
        i = end == std::string::npos ? text.size() : end + 2;
      } else if (text.compare(i, 2, "//") == 0) {
        size_t end = text.find('\n', i);
        i = end == std::string::npos ? text.size() : end + 1;
      } else {
        break;
      }
    }
  };
  auto quoted = [&]() -> std::optional<std::string> {
    skipSpace();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c == '\\' && i + 1 < text.size()) {
        char e = text[++i];
        // Only \n and \t are translated; any other escaped character stands for itself, which
        // covers \" and \\.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += c;
      }
    }
    return std::nullopt;  // unterminated
  };
  while (true) {
    auto key = quoted();
    if (!key) break;
    skipSpace();
    if (i >= text.size() || text[i] != '=') break;
    ++i;
    auto value = quoted();
    if (!value) break;
    skipSpace();
    // The entry is stored only after its semicolon: "a" = "1"; "b" = "2" yields a alone.
    if (i >= text.size() || text[i] != ';') break;
    ++i;
    table[*key] = *value;
  }
  return table;
}

// Every %@ takes the same argument and %% becomes one percent sign: "%@: 100%%" with "Disk" gives
// "Disk: 100%". The argument is not scanned, so percent signs inside it survive, and a lone % is
// copied.
std::string formatWithObject(const std::string& format, const std::string& argument) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      out += argument;
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Both files are located through path_, since path has been moved from; path_ must therefore be
// declared before info_ and strings_ in the class.
Bundle::Bundle(fs::path path)
    : path_(std::move(path)),
      info_(readPropertyList(path_ / "Contents" / "Info.plist")),
      strings_(readStringTable(path_ / "Contents" / "Resources" / "en.lproj" / "Localizable.strings")) {}

std::string Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? std::string() : it->second;
}

std::string Bundle::localizedString(const std::string& key) const {
  auto it = strings_.find(key);
  // A missing translation shows the key itself, while a missing Info.plist entry gives an empty
  // string.
  return it == strings_.end() ? key : it->second;
}

// Built on the first call and kept. An executable at /A/Foo.app/Contents/MacOS/foo gives
// /A/Foo.app; one outside that layout gives its own folder.
const Bundle& mainBundle() {
  std::lock_guard<std::mutex> guard(gBundleLock);
  if (!gMainBundle) {
    fs::path path;
    if (gBundleOverride) {
      path = *gBundleOverride;
    } else {
      std::error_code error;
      fs::path exe = fs::read_symlink("/proc/self/exe", error);
      path = exe.parent_path();
      if (path.filename() == "MacOS" && path.parent_path().filename() == "Contents")
        path = path.parent_path().parent_path();
    }
    gMainBundle.emplace(path);
  }
  return *gMainBundle;
}

// An empty path goes back to the executable's location. The cached bundle is destroyed, so a
// reference obtained from mainBundle() must not be used after this call.
void setMainBundlePath(const fs::path& path) {
  std::lock_guard<std::mutex> guard(gBundleLock);
  gBundleOverride = path.empty() ? std::nullopt : std::optional<fs::path>(path);
  gMainBundle.reset();
}

fs::path systemVersionFile() {
  return tethra::sysroot::root() / "System" / "Library" / "CoreServices" / "SystemVersion.plist";
}

std::string systemVersion() {
  auto values = readPropertyList(systemVersionFile());
  // A missing file or key gives an empty string, because operator[] inserts one.
  return values["ProductVersion"];
}

// The login name becomes a folder name, so one that fails validBundleIdentifier is replaced by
// "user". The folder is created if needed, and a failure to do so throws.
fs::path homeDirectory() {
  std::string login = "user";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && validBundleIdentifier(pw->pw_name))
    login = pw->pw_name;
  fs::path home = tethra::sysroot::root() / "Users" / login;
  fs::create_directories(home);
  return home;
}

// Without a slash, and with "." and ".." refused, an accepted name is always a single path
// component and cannot lead out of its folder.
bool validBundleIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier == "." || identifier == "..") return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char can have, hence the cast.
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

static fs::path applicationsRunFolder() { return tethra::sysroot::runFolder() / "applications"; }

std::vector<std::string> runningApplicationIdentifiers() {
  std::vector<std::string> ids;
  std::error_code error;
  // With the error argument a missing folder gives an empty list instead of an exception. A file's
  // presence is what counts; the process id inside is not read.
  for (const auto& entry : fs::directory_iterator(applicationsRunFolder(), error)) {
    std::string name = entry.path().filename().string();
    if (validBundleIdentifier(name)) ids.push_back(name);
  }
  // Directory order is unspecified, so sorting gives callers a stable list.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void setApplicationRunning(const std::string& identifier, bool running) {
  // Checked before the path is built, for removal as well as creation.
  if (!validBundleIdentifier(identifier)) throw std::invalid_argument("bad bundle identifier: " + identifier);
  fs::path file = applicationsRunFolder() / identifier;
  if (running) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << ::getpid() << "\n";
  } else {
    std::error_code error;
    // Removing an identifier that was not recorded is accepted silently.
    fs::remove(file, error);
  }
}

}  // namespace appkit
