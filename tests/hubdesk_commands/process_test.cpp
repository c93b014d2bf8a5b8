// Child processes of the Win32 stand-in: exactly the named file runs, termination and exit codes, and
// no child is left a zombie.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/process.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"
#include "tests/hubdesk_commands/companion_program.h"

namespace {

// Starts real child processes through CreateProcessW and follows them by their handles until they
// end. Each test puts a program into the sysroot, starts it by its Windows path, and compares what
// the handles report with what the companion program or the process table shows. The fixture's
// start and closeBoth bracket a child's life: a successful start hands two handles to the test,
// which closes both at its end.
class ProcessTest : public testing::Test {
 protected:
  // The command line stays null, so the path alone names the program. The structure's size goes in
  // first, as the Windows convention for STARTUPINFOW asks.
  BOOL start(const char16_t* path, PROCESS_INFORMATION& started) {
    STARTUPINFOW startup{sizeof(STARTUPINFOW)};
    return CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started);
  }
  static void closeBoth(const PROCESS_INFORMATION& started) {
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
  }

  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(ProcessTest, TerminatedChildEndsWithTheGivenCodeAndIsReaped) {
  const auto program = tethra::sysroot::programFolder() / "Tools Folder" / "child.exe";
  companion_program::installAt(program);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(start(u"C:\\Program Files\\Tethra\\Tools Folder\\child.exe", started));
  // CreateProcessW can return before the child has reported itself, so starts() has an entry to
  // read only after this wait.
  ASSERT_TRUE(companion_program::waitForStarts(1));
  const pid_t pid = companion_program::starts().front();
  EXPECT_EQ(static_cast<DWORD>(pid), started.dwProcessId);
  EXPECT_EQ(companion_program::executableOf(pid), program);

  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A timeout of 0 only polls: the thread handle must stay unsignalled as long as the process
  // runs.
  EXPECT_EQ(WaitForSingleObject(started.hThread, 0), WAIT_TIMEOUT);

  ASSERT_TRUE(TerminateProcess(started.hProcess, 7));
  ASSERT_EQ(WaitForSingleObject(started.hProcess, INFINITE), WAIT_OBJECT_0);
  // The process wait has already returned, so polling with 0 shows that both handles are signalled
  // by the same ending.
  EXPECT_EQ(WaitForSingleObject(started.hThread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  EXPECT_EQ(code, 7u);
  // A zombie keeps its pid until its parent collects it, so this holds only if the child was
  // reaped by the time the wait returned.
  EXPECT_FALSE(companion_program::processExists(pid)) << "left as a zombie";
  // An ended process cannot be terminated again.
  EXPECT_FALSE(TerminateProcess(started.hProcess, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  closeBoth(started);
}

TEST_F(ProcessTest, ChildEndingByItselfReportsItsExitCode) {
  // With no operand the program fails at once with status 1.
  const auto program = tethra::sysroot::programFolder() / "fails.exe";
  std::filesystem::copy_file("/bin/false", program);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(start(u"C:\\Program Files\\Tethra\\fails.exe", started));
  ASSERT_EQ(WaitForSingleObject(started.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(companion_program::processExists(static_cast<pid_t>(started.dwProcessId)));
  closeBoth(started);
}

TEST_F(ProcessTest, RefusedStarts) {
  const auto folder = tethra::sysroot::programFolder();
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "text.exe") << "not a program";
  // Without an execute bit the file is found but cannot be run, which separates
  // ERROR_ACCESS_DENIED from ERROR_FILE_NOT_FOUND below.
  chmod((folder / "text.exe").c_str(), 0644);
  // A blank splits nothing: "C:\Program" must not be taken for the program.
  companion_program::installAt(tethra::sysroot::root() / "Program");

  // The third path climbs from the program folder to C:\Program, where a runnable program was just
  // installed, so its refusal is due to the form of the path and not to a missing file.
  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"C:\\Program Files\\Tethra\\missing.exe", ERROR_FILE_NOT_FOUND},
      {u"C:\\Program Files\\Tethra\\text.exe", ERROR_ACCESS_DENIED},
      {u"C:\\Program Files\\Tethra\\..\\..\\Program", ERROR_PATH_NOT_FOUND},
      {u"Program", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    PROCESS_INFORMATION started{};
    EXPECT_FALSE(start(c.path, started));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A command line would be a second way to name the program; it is not taken.
  char16_t line[] = u"C:\\Program Files\\Tethra\\text.exe";
  PROCESS_INFORMATION started{};
  EXPECT_FALSE(
      CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started));
  EXPECT_FALSE(
      CreateProcessW(u"C:\\Program", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started));
  // This is the error of the second call, which gave both a path and a command line.
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(companion_program::starts().empty());
}

}  // namespace
