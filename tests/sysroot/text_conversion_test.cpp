#include <gtest/gtest.h>

#include "platform/kernel/unicode_string.h"
#include "platform/sysroot/utf16.h"

using namespace tethra::sysroot;

namespace {

TEST(TextConversion, WellFormedTextRoundTrips) {
  for (const std::string& text :
       {std::string(""), std::string("Tethra"),
        std::string("Gr\xC3\xBC\xC3\x9F"
                    "e"),
        std::string("\xE2\x82\xAC 5"), std::string("\xF0\x9F\x98\x80"), std::string("a\0b", 3)}) {
    bool valid = false;
    const std::u16string units = utf8ToUtf16(text, &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(utf16ToUtf8(units, &valid), text);
    EXPECT_TRUE(valid);
  }
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(TextConversion, IllFormedInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string expected;
  };
  const Case cases[] = {
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong slash
      {"a\xE2\x82", u"a\uFFFD\uFFFD"},                    // cut-off sequence at the end
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    bool valid = true;
    EXPECT_EQ(utf8ToUtf16(c.utf8, &valid), c.expected);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(isValidUtf8(c.utf8));
  }
  bool valid = true;
  EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', 0xD800, u'b', 0xDC00}, &valid),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_FALSE(valid);
}

TEST(UnicodeString, InitCountsBytesWithoutTheTerminator) {
  UNICODE_STRING s{};
  RtlInitUnicodeString(&s, u"\\Registry\\Machine");
  EXPECT_EQ(s.Length, 34);
  EXPECT_EQ(s.MaximumLength, 36);
  EXPECT_EQ(unicodeStringToUtf8(s), "\\Registry\\Machine");

  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_TRUE(isValidUnicodeString(&s));

  // Text longer than a 16-bit count can hold is capped, not wrapped around.
  std::u16string longText(40000, u'x');
  RtlInitUnicodeString(&s, longText.c_str());
  EXPECT_EQ(s.Length, kMaxUnicodeStringBytes);
  EXPECT_EQ(s.MaximumLength, kMaxUnicodeStringBytes + 2);
}

TEST(UnicodeString, ValidityAndConversion) {
  char16_t text[] = u"ab";
  const struct {
    UNICODE_STRING s;
    bool valid;
  } cases[] = {
      {{4, 6, text}, true},     {{3, 6, text}, false},  // odd length
      {{6, 4, text}, false},                            // longer than its buffer
      {{2, 0, nullptr}, false}, {{0, 0, nullptr}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUnicodeString(&c.s), c.valid) << c.s.Length << "/" << c.s.MaximumLength;
    if (!c.valid) {
      EXPECT_EQ(unicodeStringToUtf8(c.s), "");
    }
  }
  // Length, not a terminator, ends the text.
  const UNICODE_STRING counted{2, 6, text};
  EXPECT_EQ(unicodeStringToUtf8(counted), "a");
  EXPECT_FALSE(isValidUnicodeString(nullptr));
}

TEST(UnicodeString, OwnedStringKeepsItsOwnCharacters) {
  OwnedUnicodeString original("V\xC3\xA9ndor");
  OwnedUnicodeString copy = original;
  EXPECT_NE(copy.get()->Buffer, original.get()->Buffer);
  EXPECT_EQ(copy.utf8(), "V\xC3\xA9ndor");
  EXPECT_EQ(copy.get()->Length, 12);
  original = OwnedUnicodeString("x");
  EXPECT_EQ(copy.utf8(), "V\xC3\xA9ndor");
  EXPECT_EQ(original.utf8(), "x");
}

}  // namespace
