#include "platform/win32/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/code_page.h"
#include "platform/win32/file_path.h"
#include "platform/win32/file_system.h"
#include "platform/win32/win32_error.h"

namespace {

namespace fs = std::filesystem;

class SystemInfo : public testing::Test {
 protected:
  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(SystemInfo, ComputerNameIsTheDriversHostNameValueElseTheMachinesName) {
  WCHAR name[HOST_NAME_MAX + 1];
  DWORD size = HOST_NAME_MAX + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, HOST_NAME_MAX);
  EXPECT_EQ(std::u16string(name, size), tethra::sysroot::utf8ToUtf16(host));

  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
                "REG_SZ | OFFICE-PC"),
            tethra::sysroot::RegistryResult::Ok);
  size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name, size), u"OFFICE-PC");
  size = 9;  // the name without room for its terminator
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 10u);
}

TEST_F(SystemInfo, ProgramAndDataFoldersAreTheSysrootsOnDriveC) {
  win32::setModuleName(u"HubDesk.exe");
  WCHAR path[MAX_PATH];
  ASSERT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), 35u);
  EXPECT_EQ(std::u16string(path), u"C:\\Program Files\\Tethra\\HubDesk.exe");
  EXPECT_EQ(win32::hostPath(path), tethra::sysroot::programFolder() / "HubDesk.exe");
  EXPECT_EQ(GetModuleFileNameW(nullptr, path, 10), 10u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(path), u"C:\\Progra");

  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\AppData\\Roaming");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST_F(SystemInfo, PathsStayInsideTheSysrootAndMatchNamesWithoutCase) {
  std::ofstream(tethra::sysroot::resourceFolder() / "HubDesk_DE.ini") << "x";
  const struct {
    const char16_t* path;
    bool valid;
  } cases[] = {
      {u"C:\\Program Files\\Tethra\\res\\HubDesk_de.ini", true},
      {u"c:/program files//tethra/./RES/hubdesk_DE.INI", true},
      {u"C:\\Program Files\\..\\..\\etc\\passwd", false},
      {u"D:\\x", false},
      {u"\\\\server\\share", false},
      {u"relative\\path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tethra::sysroot::utf16ToUtf8(c.path));
    const auto host = win32::hostPath(c.path);
    EXPECT_EQ(host.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*host, tethra::sysroot::resourceFolder() / "HubDesk_DE.ini");
    }
  }
}

TEST_F(SystemInfo, FoldersAndCopies) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\AppData\\Roaming\\UDS", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\AppData\\Roaming\\UDS", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\AppData\\Missing\\UDS", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  std::ofstream(tethra::sysroot::resourceFolder() / "a.ini") << "program copy";
  std::ofstream(tethra::sysroot::appDataFolder() / "UDS" / "b.ini") << "user copy";
  EXPECT_FALSE(
      CopyFileW(u"C:\\Program Files\\Tethra\\res\\a.ini", u"C:\\AppData\\Roaming\\UDS\\b.ini", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  std::ifstream kept(tethra::sysroot::appDataFolder() / "UDS" / "b.ini");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "user copy");
  EXPECT_TRUE(CopyFileW(u"C:\\Program Files\\Tethra\\res\\a.ini", u"C:\\AppData\\Roaming\\UDS\\c.ini", TRUE));
  std::ifstream copied(tethra::sysroot::appDataFolder() / "UDS" / "c.ini");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "program copy");
  EXPECT_FALSE(
      CopyFileW(u"C:\\Program Files\\Tethra\\res\\none.ini", u"C:\\AppData\\Roaming\\UDS\\d.ini", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(CodePage, ConvertsUtf8BothWaysWithTheSizeProtocol) {
  const char text[] = "Gerät 東京";
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 9);
  WCHAR wide[9];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 9), 9);
  EXPECT_EQ(std::u16string(wide), u"Gerät 東京");
  WCHAR small[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, small, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char narrow[32];
  BOOL usedDefault = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, 8, narrow, sizeof narrow, nullptr, &usedDefault), 13);
  EXPECT_EQ(std::string(narrow, 13), "Gerät 東京");
  EXPECT_FALSE(usedDefault);
  EXPECT_EQ(MultiByteToWideChar(932, 0, text, -1, wide, 9), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemVersion, EitherStructureByItsSize) {
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  ASSERT_TRUE(GetVersionExW(&extended));
  EXPECT_EQ(extended.dwMajorVersion, 10u);
  EXPECT_EQ(extended.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(extended.wProductType, 1);
  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof(basic);
  ASSERT_TRUE(GetVersionExW(&basic));
  EXPECT_EQ(basic.dwBuildNumber, 19045u);
  basic.dwOSVersionInfoSize = sizeof(basic) + 1;
  EXPECT_FALSE(GetVersionExW(&basic));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
