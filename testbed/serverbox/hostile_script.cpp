/*
 * Turns script text into an ordered list of steps and picks out those that apply to a connection.
 * parse() splits each line into words and hands them to parseStep() with a LineParser that knows
 * the line number; parseItem() and parseOption() fill in the step, and add() gives it its index. A
 * malformed line leaves by exception, so a caller gets a whole script or none. stepsAt() filters
 * by point, connection and version only; device, endpoint and function are a separate check in
 * matches(), and nth is compared by neither.
 */
#include "testbed/serverbox/hostile_script.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tethra::serverbox {
namespace {

struct PointName {
  HostilePoint point;
  const char* name;
};

// Read in both directions: parseStep() goes from name to point, hostilePointName() from point to
// name, so a new point needs an entry here to be usable in a script.
constexpr PointName kPoints[] = {
    {HostilePoint::Accept, "accept"},       {HostilePoint::Hello, "hello"},
    {HostilePoint::Challenge, "challenge"}, {HostilePoint::LocalId, "localid"},
    {HostilePoint::Option, "option"},       {HostilePoint::List, "list"},
    {HostilePoint::Stream, "stream"},       {HostilePoint::Transfer, "transfer"},
};

struct ItemName {
  SendItemKind kind;
  const char* name;
};

// Raw has no entry because it carries bytes of its own; parseItem() builds it from the op: and
// raw: prefixes.
constexpr ItemName kItems[] = {
    {SendItemKind::List, "list"},           {SendItemKind::Attach, "attach"},
    {SendItemKind::KeepAlive, "keepalive"}, {SendItemKind::CData, "cdata"},
    {SendItemKind::BadCData, "bad-cdata"},  {SendItemKind::ServerRandom, "server-random"},
    {SendItemKind::Mask, "mask"},           {SendItemKind::Answer, "answer"},
};

class LineParser {
 public:
  explicit LineParser(int line) : line_(line) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("line " + std::to_string(line_) + ": " + what);
  }

  // The whole word has to be digits: "0x1F" gives 31, while "12x", a bare "0x" and a minus sign
  // are rejected, as is a value beyond 64 bits.
  uint64_t number(std::string_view s, uint64_t max) const {
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X")) {
      s.remove_prefix(2);
      base = 16;
    }
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) fail("not a number: " + std::string(s));
    if (v > max) fail("number too large: " + std::string(s));
    return v;
  }

  int64_t signedNumber(std::string_view s, int64_t min, int64_t max) const {
    const bool negative = s.starts_with("-");
    if (negative) s.remove_prefix(1);
    // A negative number may be one larger in magnitude than max, so that -32768 passes with a max
    // of 32767; the check below then holds the signed value to min.
    const auto magnitude = static_cast<int64_t>(number(s, static_cast<uint64_t>(max) + (negative ? 1 : 0)));
    const int64_t v = negative ? -magnitude : magnitude;
    if (v < min || v > max) fail("number out of range: " + std::string(s));
    return v;
  }

  std::vector<uint8_t> hex(std::string_view s) const {
    if (s.empty() || s.size() % 2 != 0) fail("raw: needs an even number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
      uint8_t v = 0;
      auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
      // from_chars stops at the first character that is no hex digit, so "0g" yields 0 with ptr
      // one short; without the ptr test it would pass as a byte.
      if (ec != std::errc() || ptr != s.data() + i + 2) fail("raw: not hex");
      out.push_back(v);
    }
    return out;
  }

 private:
  int line_;
};

// The words are views into the line, valid only while the script text lives; what parseStep()
// keeps is converted or copied. A line of blanks gives an empty list.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Options shared by every step (conn=, version=) and the send options; false when `word` is no option.
bool parseOption(std::string_view word, HostileStep& step, const LineParser& p) {
  size_t eq = word.find('=');
  // Only bytewise stands without a value. Any other word lacking '=' returns false and leaves the
  // error to parseStep(), while an unknown key with '=' fails at the end of the chain.
  if (eq == std::string_view::npos) {
    if (word == "bytewise") {
      step.options.bytewise = true;
      return true;
    }
    return false;
  }
  std::string_view key = word.substr(0, eq);
  std::string_view value = word.substr(eq + 1);
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  SendOptions& o = step.options;
  if (key == "conn") {
    step.onlyConnection = static_cast<int>(p.number(value, 1u << 30));
  } else if (key == "version") {
    step.onlyVersion = static_cast<int>(p.number(value, 255));
  } else if (key == "count") {
    o.count = static_cast<uint8_t>(p.number(value, 255));
  } else if (key == "record") {
    o.record = static_cast<size_t>(p.number(value, 255));
  } else if (key == "devno") {
    o.overrides.devNO = static_cast<uint8_t>(p.number(value, 255));
  } else if (key == "configlen") {
    o.overrides.configurationLength = static_cast<uint16_t>(p.number(value, 0xFFFF));
  } else if (key == "ownerlen") {
    o.overrides.ownerLength = static_cast<uint32_t>(p.number(value, kU32));
  } else if (key == "manufacturerlen") {
    o.overrides.manufacturerLength = static_cast<uint32_t>(p.number(value, kU32));
  } else if (key == "productlen") {
    o.overrides.productLength = static_cast<uint32_t>(p.number(value, kU32));
  } else if (key == "seriallen") {
    o.overrides.serialLength = static_cast<uint32_t>(p.number(value, kU32));
  } else if (key == "set") {
    // set=4:0xFF stores the pair (4, 255). Pairs accumulate, whereas another option given twice on
    // a line keeps its last value.
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) p.fail("set= needs OFFSET:BYTE");
    o.setBytes.emplace_back(static_cast<size_t>(p.number(value.substr(0, colon), kU32)),
                            static_cast<uint8_t>(p.number(value.substr(colon + 1), 255)));
  } else if (key == "repeat") {
    o.repeat = static_cast<unsigned>(p.number(value, 100000));
    if (o.repeat == 0) p.fail("repeat= must be at least 1");
  } else if (key == "cut") {
    o.cut = static_cast<size_t>(p.number(value, kU32));
  } else if (key == "dev" || key == "ep" || key == "func" || key == "nth" || key == "status" ||
             key == "datalen" || key == "lenword" || key == "funcep") {
    // parseStep() sets the point before it reads any option, which this check relies on.
    if (step.point != HostilePoint::Transfer) p.fail(std::string(key) + "= is for the transfer point only");
    TransferFilter& f = step.filter;
    if (key == "dev") {
      f.devNO = static_cast<uint8_t>(p.number(value, 127));
    } else if (key == "ep") {
      f.endpointAddress = static_cast<uint8_t>(p.number(value, 255));
    } else if (key == "func") {
      f.function = static_cast<uint8_t>(p.number(value, 0x70));
    } else if (key == "nth") {
      f.nth = static_cast<unsigned>(p.number(value, 1u << 30));
      if (*f.nth == 0) p.fail("nth= counts from 1");
    } else if (key == "status") {
      o.lies.status = static_cast<int16_t>(p.signedNumber(value, -32768, 32767));
    } else if (key == "datalen") {
      o.lies.dataBytes = static_cast<uint32_t>(p.number(value, 16u * 1024u * 1024u));
    } else if (key == "lenword") {
      o.lies.lengthWord = static_cast<uint32_t>(p.number(value, kU32));
    } else {
      // Only funcep is left here, as the outer condition admits just these eight keys; a new key
      // has to be added in both places.
      o.lies.funcEP = static_cast<uint8_t>(p.number(value, 255));
    }
  } else {
    p.fail("unknown option: " + std::string(key));
  }
  return true;
}

// An empty result means the word is no item and may still be an option; a bad number or bad hex
// after a known prefix throws instead.
std::optional<SendItem> parseItem(std::string_view word, const LineParser& p) {
  for (const ItemName& i : kItems) {
    if (word == i.name) return SendItem{i.kind, {}};
  }
  if (word.starts_with("op:")) {
    return SendItem{SendItemKind::Raw, {static_cast<uint8_t>(p.number(word.substr(3), 255))}};
  }
  if (word.starts_with("raw:")) return SendItem{SendItemKind::Raw, p.hex(word.substr(4))};
  return std::nullopt;
}

// words must not be empty, which parse() ensures by skipping blank lines first.
HostileStep parseStep(const std::vector<std::string_view>& words, const LineParser& p) {
  HostileStep step;
  bool found = false;
  for (const PointName& pn : kPoints) {
    if (words[0] == pn.name) {
      step.point = pn.point;
      found = true;
    }
  }
  if (!found) p.fail("unknown point: " + std::string(words[0]));
  if (words.size() < 2) p.fail("missing action");

  std::string_view action = words[1];
  if (action == "close") {
    step.action = HostileAction::Close;
  } else if (action == "reset") {
    step.action = HostileAction::Reset;
  } else if (action == "stall") {
    step.action = HostileAction::Stall;
  } else if (action == "send") {
    step.action = HostileAction::Send;
  } else if (action == "late") {
    step.action = HostileAction::Late;
  } else {
    p.fail("unknown action: " + std::string(action));
  }

  for (size_t i = 2; i < words.size(); ++i) {
    if (step.action == HostileAction::Send) {
      // Items are tried before options, and only for send: in `list close mask` the last word
      // reaches parseOption() and is rejected as unknown.
      if (auto item = parseItem(words[i], p)) {
        step.items.push_back(std::move(*item));
        continue;
      }
    }
    if (!parseOption(words[i], step, p)) p.fail("unknown word: " + std::string(words[i]));
  }
  if (step.action == HostileAction::Send && step.items.empty()) p.fail("send needs at least one item");
  if (step.action == HostileAction::Late && step.point != HostilePoint::Transfer)
    p.fail("late is for the transfer point only");
  for (const SendItem& item : step.items) {
    if (item.kind == SendItemKind::Answer && step.point != HostilePoint::Transfer)
      p.fail("answer is for the transfer point only");
  }
  return step;
}

}  // namespace

HostileScript HostileScript::parse(std::string_view text) {
  HostileScript script;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error is the line's
    // true place in the text.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = tokens(line);
    // A '#' marks a comment only at the first word; after a step it is read as one more word and
    // fails.
    if (words.empty() || words[0].starts_with("#")) continue;
    LineParser p(lineNo);
    if (words[0] == "refuse") {
      if (words.size() != 1) p.fail("refuse takes no arguments");
      script.refuse();
      continue;
    }
    script.add(parseStep(words, p));
  }
  return script;
}

HostileScript HostileScript::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read script file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

bool TransferFilter::matches(uint8_t dev, uint8_t address, uint8_t func) const {
  return (!devNO || *devNO == dev) && (!endpointAddress || *endpointAddress == address) &&
         (!function || *function == func);
}

HostileScript& HostileScript::add(HostileStep step) {
  // Overwrites any index the caller set. Copies from stepsAt() carry it along and can be traced to
  // their place in the script.
  step.index = steps_.size();
  steps_.push_back(std::move(step));
  return *this;
}

HostileScript& HostileScript::refuse() {
  refuse_ = true;
  return *this;
}

std::vector<HostileStep> HostileScript::stepsAt(HostilePoint point, int connection, int version) const {
  std::vector<HostileStep> out;
  for (const HostileStep& s : steps_) {
    if (s.point != point) continue;
    if (s.onlyConnection && *s.onlyConnection != connection) continue;
    // With the version still unknown (0), a step limited to a version is skipped, even one written
    // version=0.
    if (s.onlyVersion && (version == 0 || *s.onlyVersion != version)) continue;
    out.push_back(s);
  }
  return out;
}

const char* hostilePointName(HostilePoint point) {
  for (const PointName& pn : kPoints) {
    if (pn.point == point) return pn.name;
  }
  return "?";
}

}  // namespace tethra::serverbox
