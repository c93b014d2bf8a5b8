#include "testbed/serverbox/descriptor_file.h"

#include <charconv>
#include <stdexcept>

#include "testbed/serverbox/byte_writer.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kTypeDevice = 0x01;
constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeOtherSpeed = 0x07;
constexpr uint8_t kTypeBos = 0x0F;

class LineError {
 public:
  LineError(std::string_view file, int line)
      : prefix_(std::string(file) + ":" + std::to_string(line) + ": ") {}
  [[noreturn]] void fail(const std::string& what) const { throw std::invalid_argument(prefix_ + what); }

 private:
  std::string prefix_;
};

std::vector<uint8_t> parseHex(std::string_view text, const LineError& err) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ' '))
      err.fail("bytes must be two hex digits");
    uint8_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || ptr != text.data() + i + 2) err.fail("not a hex byte");
    out.push_back(v);
    i += 2;
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t parseHex4(std::string_view s, size_t at, const LineError& err) {
  uint32_t v = 0;
  if (at + 4 > s.size()) err.fail("short \\u escape");
  auto [ptr, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  if (ec != std::errc() || ptr != s.data() + at + 4) err.fail("bad \\u escape");
  return v;
}

// A JSON string literal, used for texts with leading or trailing spaces.
std::string parseJsonString(std::string_view s, const LineError& err) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') err.fail("unterminated string");
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      if (c == '"') err.fail("unescaped quote in string");
      out += c;
      continue;
    }
    if (++i + 1 >= s.size()) err.fail("dangling escape");
    switch (s[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = parseHex4(s, i + 1, err);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u') err.fail("lone surrogate");
          uint32_t low = parseHex4(s, i + 3, err);
          if (low < 0xDC00 || low > 0xDFFF) err.fail("bad surrogate pair");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        err.fail("unknown escape");
    }
  }
  return out;
}

// Walks a descriptor chain: every bLength at least 2 and inside the block.
void checkChain(const std::vector<uint8_t>& b, size_t from, const LineError& err) {
  size_t at = from;
  while (at < b.size()) {
    if (b.size() - at < 2 || b[at] < 2 || b[at] > b.size() - at)
      err.fail("descriptor chain overruns its block");
    at += b[at];
  }
}

void checkTotalLength(const std::vector<uint8_t>& b, uint8_t type, size_t headerBytes, const LineError& err) {
  if (b.size() < headerBytes || b[0] != headerBytes || b[1] != type) err.fail("bad descriptor header");
  if (loadU16(&b[2]) != b.size()) err.fail("wTotalLength does not match the bytes given");
  checkChain(b, 0, err);
}

int parseIndex(std::string_view digits, const LineError& err) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) err.fail("bad index");
  return v;
}

}  // namespace

DescriptorFile DescriptorFile::parse(std::string_view name, std::string_view text) {
  DescriptorFile f;
  f.name = std::string(name);
  int lineNo = 0;
  bool sawDevice = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LineError err(name, lineNo);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.starts_with("# source:")) f.sourceLines.emplace_back(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) err.fail("line without a key");
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);

    if (key.starts_with("string")) {
      int index = parseIndex(key.substr(6), err);
      if (index < 1 || index > 255) err.fail("string index out of range");
      if (f.strings.count(index)) err.fail("duplicate string");
      f.strings[index] =
          (!value.empty() && value.front() == '"') ? parseJsonString(value, err) : std::string(value);
    } else if (key.starts_with("report")) {
      f.reports[parseIndex(key.substr(6), err)] = parseHex(value, err);
    } else if (key == "device") {
      if (sawDevice) err.fail("duplicate device line");
      f.device = parseHex(value, err);
      if (f.device.size() != wire::kDeviceDescriptorBytes || f.device[0] != wire::kDeviceDescriptorBytes ||
          f.device[1] != kTypeDevice) {
        err.fail("device descriptor must be 18 bytes of type 1");
      }
      sawDevice = true;
    } else if (key == "config") {
      auto c = parseHex(value, err);
      checkTotalLength(c, kTypeConfiguration, 9, err);
      f.configurations.push_back(std::move(c));
    } else if (key == "other_speed") {
      f.otherSpeed = parseHex(value, err);
      checkTotalLength(f.otherSpeed, kTypeOtherSpeed, 9, err);
    } else if (key == "bos") {
      f.bos = parseHex(value, err);
      checkTotalLength(f.bos, kTypeBos, 5, err);
    } else if (key == "qualifier") {
      f.qualifier = parseHex(value, err);
      if (f.qualifier.size() != 10 || f.qualifier[0] != 10) err.fail("qualifier must be 10 bytes");
    } else if (key == "hub") {
      f.hub = parseHex(value, err);
      if (f.hub.empty() || f.hub[0] != f.hub.size()) err.fail("hub descriptor length mismatch");
    } else {
      err.fail("unknown key");
    }
  }
  LineError fileErr(name, lineNo);
  if (!sawDevice) fileErr.fail("no device line");
  if (f.configurations.empty()) fileErr.fail("no config line");
  if (f.configurations.size() != f.device[17])
    fileErr.fail("bNumConfigurations does not match the config lines");
  return f;
}

std::string DescriptorFile::stringAt(int index) const {
  auto it = strings.find(index);
  return it == strings.end() ? std::string() : it->second;
}

}  // namespace tethra::serverbox
