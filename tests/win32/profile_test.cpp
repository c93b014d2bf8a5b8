#include "platform/win32/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/win32_error.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kFile[] = u"C:\\AppData\\Roaming\\test.ini";

fs::path hostFile() {
  return tethra::sysroot::appDataFolder() / "test.ini";
}

void writeBytes(const std::string& bytes) {
  std::ofstream(hostFile(), std::ios::binary) << bytes;
}

std::string readBytes() {
  std::ifstream in(hostFile(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string utf16Le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::u16string get(const char16_t* section, const char16_t* key, DWORD size = 260,
                   const char16_t* fallback = u"") {
  std::vector<WCHAR> buffer(size + 1, u'#');
  const DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, kFile);
  EXPECT_EQ(buffer[n], u'\0');
  return std::u16string(buffer.data(), n);
}

class Profile : public testing::Test {
  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(Profile, ReadsEveryEncodingWithCyrillicAndJapaneseTexts) {
  const std::u16string content = u"[VALUE]\r\ntxt_Exit=Выход\r\ntxt_OK = 了解 \r\n";
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"UTF-8", tethra::sysroot::utf16ToUtf8(content)},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + tethra::sysroot::utf16ToUtf8(content)},
      {"UTF-16LE", utf16Le(content)},
      {"LF only", tethra::sysroot::utf16ToUtf8(u"[VALUE]\ntxt_Exit=Выход\ntxt_OK=了解")},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    writeBytes(file.bytes);
    EXPECT_EQ(get(u"VALUE", u"txt_Exit"), u"Выход");
    EXPECT_EQ(get(u"value", u"TXT_OK"), u"了解");
  }
}

TEST_F(Profile, AWriteKeepsTheEncodingAndEveryOtherLine) {
  const std::u16string content = u"; comment\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n";
  const struct {
    const char* name;
    std::string before;
    std::string prefix;
  } files[] = {
      {"UTF-8", tethra::sysroot::utf16ToUtf8(content), ""},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + tethra::sysroot::utf16ToUtf8(content), "\xEF\xBB\xBF"},
      {"UTF-16LE", utf16Le(content), "\xFF\xFE"},
  };
  const std::u16string expected = u"; comment\r\n[A]\r\nx=1\r\nz=Язык\r\n\r\n[B]\r\ny=3\r\n[C]\r\nw=v\r\n";
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    writeBytes(file.before);
    ASSERT_TRUE(WritePrivateProfileStringW(u"a", u"z", u"Язык", kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"B", u"Y", u"3", kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"C", u"w", u"v", kFile));
    const std::string after = readBytes();
    EXPECT_EQ(after, file.prefix == "\xFF\xFE" ? utf16Le(expected)
                                               : file.prefix + tethra::sysroot::utf16ToUtf8(expected));
  }
}

TEST_F(Profile, WritingCreatesTheFileButNeverAFolder) {
  ASSERT_TRUE(WritePrivateProfileStringW(u"LANGUAGE", u"CurLan", u"DE", kFile));
  EXPECT_EQ(readBytes(), "[LANGUAGE]\r\nCurLan=DE\r\n");
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\AppData\\Roaming\\UDS\\x.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(tethra::sysroot::appDataFolder() / "UDS"));
}

TEST_F(Profile, RemovingKeysAndSections) {
  writeBytes("[A]\nx=1\ny=2\n[B]\nz=3\n");
  ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"x", nullptr, kFile));
  ASSERT_TRUE(WritePrivateProfileStringW(u"b", nullptr, nullptr, kFile));
  EXPECT_EQ(readBytes(), "[A]\r\ny=2\r\n");
}

TEST_F(Profile, ValuesAreCutToTheBufferAndMissingOnesGiveTheDefault) {
  writeBytes("[S]\nlong=" + std::string(300, 'a') + "\nquoted=\" padded \"\nempty=\n");
  EXPECT_EQ(get(u"S", u"long"), std::u16string(259, u'a'));
  EXPECT_EQ(get(u"S", u"long", 5), u"aaaa");
  EXPECT_EQ(get(u"S", u"quoted"), u" padded ");
  EXPECT_EQ(get(u"S", u"empty", 260, u"fallback"), u"");
  EXPECT_EQ(get(u"S", u"missing", 260, u"fallback  "), u"fallback");
  EXPECT_EQ(get(u"Missing", u"long", 260, u"d"), u"d");
  fs::remove(hostFile());
  EXPECT_EQ(get(u"S", u"long"), u"");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Profile, SectionAndKeyListsEndInTwoTerminatorsAndAreCutToFit) {
  writeBytes("[First]\na=1\nb=2\n[Second]\n[Third]\n");
  std::vector<WCHAR> buffer(64, u'#');
  DWORD n = GetPrivateProfileSectionNamesW(buffer.data(), 64, kFile);
  EXPECT_EQ(std::u16string(buffer.data(), n + 1), std::u16string(u"First\0Second\0Third\0\0", 20));
  n = GetPrivateProfileStringW(u"first", nullptr, u"", buffer.data(), 64, kFile);
  EXPECT_EQ(std::u16string(buffer.data(), n + 1), std::u16string(u"a\0b\0\0", 5));
  n = GetPrivateProfileSectionNamesW(buffer.data(), 10, kFile);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::u16string(buffer.data(), 10), std::u16string(u"First\0Se\0\0", 10));
}

// Appends kWrites keys of its own and rewrites one shared key, each write one read-modify-write.
int writeMany(const char16_t* side) {
  int failures = 0;
  for (int i = 0; i < 50; ++i) {
    const std::u16string key = std::u16string(side) + tethra::sysroot::utf8ToUtf16(std::to_string(i));
    if (!WritePrivateProfileStringW(u"Race", key.c_str(), u"1", kFile)) ++failures;
    if (!WritePrivateProfileStringW(u"Shared", u"last", side, kFile)) ++failures;
  }
  return failures;
}

TEST_F(Profile, TwoProcessesWritingOneFileLoseNoWrite) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writeMany(u"child"));
  EXPECT_EQ(writeMany(u"parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char16_t* key : {u"parent0", u"parent49", u"child0", u"child49"})
    EXPECT_EQ(get(u"Race", key), u"1");
  std::vector<WCHAR> buffer(4096);
  const DWORD n = GetPrivateProfileStringW(u"Race", nullptr, u"", buffer.data(), 4096, kFile);
  EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + n, u'\0'), 100);
  const std::u16string last = get(u"Shared", u"last");
  EXPECT_TRUE(last == u"parent" || last == u"child");
}

}  // namespace
