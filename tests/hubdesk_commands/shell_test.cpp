// The shell's opening of a web address: recorded, refused for anything but a web address, and handed
// to the opener as one argument.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubdesk/ui/url_opener.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/shell.h"

namespace {

class ShellTest : public testing::Test {
 protected:
  void TearDown() override {
    win32::setUrlOpener({});
    win32::clearShellExecuteRecords();
  }
};

intptr_t open(const char16_t* verb, const char16_t* file) {
  return reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, verb, file, nullptr, nullptr, SW_SHOWNORMAL));
}

TEST_F(ShellTest, OnlyWebAddressesOpenAndEveryCallIsRecorded) {
  struct Case {
    const char16_t* verb;
    const char16_t* file;
    bool opens;
  } cases[] = {
      {u"open", u"http://127.0.0.2", true},          {nullptr, u"https://127.0.0.2/setup", true},
      {u"open", u"C:\\Windows\\notepad.exe", false}, {u"open", u"file:///etc/passwd", false},
      {u"runas", u"http://127.0.0.2", false},        {u"open", u"http://127.0.0.2/a b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.verb, c.file) > 32, c.opens) << std::u16string(c.file).size();
  const auto records = win32::shellExecuteRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records[0].operation, u"open");
  EXPECT_EQ(records[0].file, u"http://127.0.0.2");
  EXPECT_EQ(records[0].showCommand, SW_SHOWNORMAL);
}

TEST_F(ShellTest, TheAddressReachesTheOpenerAsOneArgumentNeverAsShellText) {
  tethra::sysroot::ScopedSysroot sysroot;
  const auto out = sysroot.path() / "opened";
  const auto planted = sysroot.path() / "planted";
  // The opener writes its last argument, untouched, to a file.
  win32::setUrlOpener({"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", out.string()});
  const std::u16string address =
      u"http://127.0.0.2/;touch${IFS}" + std::filesystem::path(planted).u16string();
  ASSERT_GT(open(u"open", address.c_str()), 32);
  std::string written;
  for (int i = 0; i < 1000 && written.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::getline(in, written);
  }
  EXPECT_EQ(written, "http://127.0.0.2/;touch${IFS}" + planted.string());
  EXPECT_FALSE(std::filesystem::exists(planted));
}

// Hub Desk's choice of the opener: the desktop's xdg-open, only with a display and only from an absolute
// folder of the search path; a display without it is told in the debug output.
TEST(UrlOpenerTest, TheDesktopsOpenerIsUsedOnlyOnADisplayWhereItExists) {
  const tethra::sysroot::ScopedSysroot root;
  const std::filesystem::path with = root.path() / "with", without = root.path() / "without";
  std::filesystem::create_directories(with);
  std::filesystem::create_directories(without);
  std::ofstream(with / "xdg-open") << "#!/bin/sh\n";
  std::filesystem::permissions(with / "xdg-open", std::filesystem::perms::owner_all);
  const std::string opener = (with / "xdg-open").string();
  struct Case {
    bool display;
    std::string path;
    std::vector<std::string> chosen;
    bool toldWhy;
  };
  const Case cases[] = {
      {true, without.string() + ":" + with.string(), {opener}, false},
      {false, with.string(), {}, false},  // headless: recorded only, nothing to say
      {true, without.string(), {}, true},
      {true, "relative:" + without.string(), {}, true},
      {true, "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.display ? " on a display" : " headless"));
    win32::DebugOutputCapture log;
    EXPECT_EQ(ChooseUrlOpener(c.display, c.path), c.chosen);
    EXPECT_EQ(log.contains("no xdg-open on PATH"), c.toldWhy);
  }
}

}  // namespace
