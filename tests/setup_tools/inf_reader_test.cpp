// The INF reader: lines, fields, quotes, comments and [Strings] names, as SetupAPI's callers read them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/inf_file.h"
#include "platform/win32/win32_error.h"

namespace {

// One lookup and its result. A missing section, a missing key and a field past the end all share
// the null expectation, because the test body folds both API calls into one success flag.
struct FieldCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  // Field 0 is the key itself and the values count from 1, so in "K = one , two,three" field 3 is
  // "three".
  DWORD field;
  const char* expected;  // null: the lookup fails
};

// The test body writes a [Version] section with a Signature ahead of each text. The cases that
// bring their own [Version] therefore also depend on sections of the same name, in whatever case,
// being read as one.
const FieldCase kFieldCases[] = {
    {"a string name is replaced", "[Version]\nProvider=%P%\n[Strings]\nP=\"Tethra Driver\"\n", "Version",
     "Provider", 1, "Tethra Driver"},
    {"names compare without case", "[version]\nPROVIDER = %p%\n[STRINGS]\nP = Acme\n", "Version", "provider", 1,
     "Acme"},
    {"an unknown name stays", "[Version]\nProvider=%Missing%\n", "Version", "Provider", 1, "%Missing%"},
    {"%% is one percent sign", "[A]\nK=50%%\n", "A", "K", 1, "50%"},
    {"fields split at commas, blanks dropped", "[A]\nK = one , two,three\n", "A", "K", 3, "three"},
    {"a quoted field keeps commas and semicolons", "[A]\nK=\"a, b; c\", d\n", "A", "K", 1, "a, b; c"},
    {"a doubled quote is one quote", "[A]\nK=\"say \"\"hi\"\"\"\n", "A", "K", 1, "say \"hi\""},
    {"a comment ends the line", "[A]\nK=value ; not this\n", "A", "K", 1, "value"},
    {"field 0 is the key", "[A]\nTheKey=v\n", "A", "TheKey", 0, "TheKey"},
    {"CR LF, CR and LF all end lines", "[A]\r\nX=1\rK=2\nY=3", "A", "K", 1, "2"},
    {"a section named twice is one", "[A]\nX=1\n[B]\n[A]\nK=2\n", "A", "K", 1, "2"},
    {"the models line the installer reads", "[M]\n%D%=DriverInstall_b,root\\AbcMBus\n[Strings]\nD=Desc\n", "M",
     "Desc", 2, "root\\AbcMBus"},
    {"a field past the end", "[A]\nK=1\n", "A", "K", 2, nullptr},
    {"a missing key", "[A]\nK=1\n", "A", "Other", 1, nullptr},
    {"a missing section", "[A]\nK=1\n", "B", "K", 1, nullptr},
    {"lines before any section belong to none", "K=1\n[A]\n", "A", "K", 1, nullptr},
};

// googletest builds a new fixture object for each parameter, so each case has its own
// ScopedSysroot, made before its body runs.
class InfReaderTest : public testing::TestWithParam<FieldCase> {
 protected:
  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_P(InfReaderTest, ReadsTheField) {
  const FieldCase& c = GetParam();
  {
    // Binary mode keeps the CR and LF bytes of the line-end case as written. The inner block
    // closes the stream, so the text is on disk before the INF is opened.
    std::ofstream out(tethra::sysroot::programFolder() / "case.inf", std::ios::binary);
    // The signature has to be one the reader accepts, or the open below would fail on the style
    // instead of reaching the lookup.
    out << "[Version]\nSignature=\"$Windows NT$\"\n" << c.text;
  }
  // A relative name is taken from the current directory, the program's folder.
  HINF inf = SetupOpenInfFileA("case.inf", nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_NE(inf, INVALID_HANDLE_VALUE);
  INFCONTEXT context{};
  char buffer[64] = {};
  // The field is read only when the line was found, so an unfilled context is never passed on.
  const bool found = SetupFindFirstLineA(inf, c.section, c.key, &context) &&
                     SetupGetStringFieldA(&context, c.field, buffer, sizeof buffer, nullptr);
  if (c.expected == nullptr) {
    EXPECT_FALSE(found);
  } else {
    // A failed lookup stops the case here with the error code, before the still empty buffer is
    // compared.
    ASSERT_TRUE(found) << GetLastError();
    EXPECT_EQ(std::string(buffer), c.expected);
  }
  SetupCloseInfFile(inf);
}

INSTANTIATE_TEST_SUITE_P(Fields, InfReaderTest, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                           // googletest allows only letters, digits and underscores in parameter
                           // names, so "%% is one percent sign" becomes "___is_one_percent_sign".
                           // Two case names that differ only in punctuation would collide.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(InfReaderFile, OpeningChecksTheFileAndItsStyleAndSizesFollowTheTwoCallRule) {
  tethra::sysroot::ScopedSysroot sysroot;
  EXPECT_EQ(SetupOpenInfFileA("C:\\nowhere.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the next line opens it.
  std::ofstream(tethra::sysroot::programFolder() / "old.inf") << "[Version]\nSignature=$Other$\n";
  EXPECT_EQ(SetupOpenInfFileA("old.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_WRONG_INF_STYLE);

  std::ofstream(tethra::sysroot::programFolder() / "ok.inf") << "[Version]\nSignature=$Chicago$\nProvider=Tethra\n";
  // The full Windows path in other letter case must reach the same ok.inf that was written through
  // programFolder().
  HINF inf = SetupOpenInfFileA("C:\\Program Files\\Tethra\\OK.INF", nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_NE(inf, INVALID_HANDLE_VALUE);
  INFCONTEXT context{};
  ASSERT_TRUE(SetupFindFirstLineA(inf, "Version", "Provider", &context));
  DWORD needed = 0;
  // A null buffer of size 0 only asks for the size, and that counts as success.
  EXPECT_TRUE(SetupGetStringFieldA(&context, 1, nullptr, 0, &needed));
  // The size includes the terminating null: six characters of "Tethra" plus one.
  EXPECT_EQ(needed, 7u);
  // Six bytes would hold the letters but not the null, so the call has to fail rather than cut the
  // text short.
  char small[6];
  EXPECT_FALSE(SetupGetStringFieldA(&context, 1, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetupCloseInfFile(inf);
}

}  // namespace
