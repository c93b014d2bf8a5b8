// Whole runs of the driver installer in a fresh sysroot: what it prints, its exit code and what it leaves.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

namespace {

namespace fs = std::filesystem;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

// Relative to HKEY_LOCAL_MACHINE: the helpers below pass it together with machine(), while fixture
// texts spell out the HKLM prefix.
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TethraUDSMBus";
// The lines printed once the names have been read from the INF. Expected outputs put them after
// the version line, so a change of wording or order in the installer shows up in several tests.
constexpr char kNames[] =
    "gMasterbusHardwareID:root\\TethraUDSMBus\ngMasterbusServiceName:TethraUDSMBus\n"
    "gTcpbusServiceName:TethraUDSTcpBus\n";

// A file that cannot be opened gives an empty string and no error.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// exitCode stays -1 for a child that did not exit normally. A program that itself returns -1 shows
// as 255, because an exit status keeps only the low eight bits, so the two remain distinct.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

// Runs a program with its stdout and stderr in one file; `sysroot` (when not empty) is its TETHRA_SYSROOT.
ProgramRun run(const fs::path& program, std::vector<std::string> arguments, const std::string& sysroot = "") {
  // The file lies in this process's own sysroot even when the child is given another one, so
  // output can still be collected when the child's sysroot is unusable.
  const fs::path outputFile = tethra::sysroot::root() / "run-output.txt";
  std::vector<std::string> args = {program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // execve wants a null-terminated array of char pointers. They point into the strings of args, so
  // args must not grow or change after this loop.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment as it is, but without a display, and with the sysroot given.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    // An inherited TETHRA_SYSROOT is dropped only when a replacement is given, which avoids two
    // entries of that name. Otherwise the child receives whatever this process has. The "=" in the
    // prefixes keeps longer variable names from matching.
    if (text.starts_with("DISPLAY=") || (!sysroot.empty() && text.starts_with("TETHRA_SYSROOT="))) continue;
    variables.emplace_back(text);
  }
  if (!sysroot.empty()) variables.push_back("TETHRA_SYSROOT=" + sysroot);
  // As with argv, the pointers refer to the strings in variables, which has to be complete by now.
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  // The arrays are built before the fork, so the child makes only plain system calls. If execve
  // returns, it has failed, and _exit ends the child with 127 without running the test program's
  // exit handlers or flushing its copied buffers.
  if (child == 0) {
    // Both descriptors are copies of this one and share its file offset, so stdout and stderr text
    // lands in the order written instead of overwriting each other. O_TRUNC drops the output of
    // the previous run.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The output is read after waitpid has returned, when the child has finished writing.
  return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outputFile)};
}

class InstallerRunTest : public testing::Test {
 protected:
  // Puts the package into the program folder, from where installer() starts the program and the
  // tests read the INF and driver files. A fatal failure here makes googletest skip the test body.
  void SetUp() override { ASSERT_EQ(run(TETHRA_INSTALL_TOOLS, {}).exitCode, 0); }

  ProgramRun installer(std::vector<std::string> arguments) {
    return run(tethra::sysroot::programFolder() / "TeDrvInst64.exe", std::move(arguments));
  }

  // A failing ASSERT in a helper marks the test as failed but returns only from the helper, so the
  // calling test goes on.
  void load(const std::string& fixture) {
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), fixture), RegistryResult::Ok);
  }

  // Any result other than Ok counts as absent, not just a key that was not found.
  bool keyExists(const std::string& path) {
    tethra::sysroot::KeyId key = 0;
    return tethra::sysroot::registry()->openKey(machine(), path, key) == RegistryResult::Ok;
  }

  // When the key is missing the result is a default-constructed value, so a wrong path shows up in
  // the caller's comparison.
  RegistryValue value(const std::string& path, const std::string& name) {
    tethra::sysroot::KeyId key = 0;
    RegistryValue result;
    if (tethra::sysroot::registry()->openKey(machine(), path, key) == RegistryResult::Ok)
      tethra::sysroot::registry()->getValue(key, name, result);
    return result;
  }

  // The device nodes of the root enumerator's USB class.
  std::vector<std::string> usbNodes() {
    std::vector<std::string> nodes;
    tethra::sysroot::KeyId key = 0;
    std::string name;
    if (tethra::sysroot::registry()->openKey(machine(), "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB", key) ==
        RegistryResult::Ok) {
      // Indexes run from 0 until the registry stops answering Ok. No node is deleted during the
      // walk, so the indexes stay valid. The names keep the registry's order, on which the
      // callers' comparisons rely.
      for (uint32_t i = 0; tethra::sysroot::registry()->enumerateKey(key, i, name) == RegistryResult::Ok; ++i)
        nodes.push_back(name);
    }
    return nodes;
  }

  std::vector<std::string> infFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tethra::sysroot::infFolder()))
      names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in an unspecified order, so the names are sorted to make
    // the comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  static tethra::sysroot::KeyId machine() { return tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine); }

  // As a member it is constructed before SetUp runs, so the package is installed into this test's
  // sysroot.
  tethra::sysroot::ScopedSysroot sysroot_;
};

// Windows 10 gets the Windows 10 INF, older versions (no CurrentMajorVersionNumber) the other one; both
// leave one bound node, the INF copy, the driver file and the service key.
TEST_F(InstallerRunTest, InstallBindsTheInfOfTheWindowsVersion) {
  // The order of the two passes matters: the second starts from what the first left and has to
  // clear it before it can expect node 0000 and oem0.inf again.
  for (const bool windows10 : {true, false}) {
    SCOPED_TRACE(windows10 ? "Windows 10" : "Windows 7");
    if (windows10) {
      load("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion | CurrentMajorVersionNumber | REG_DWORD | 10\n");
    } else {
      // Takes away the version number that the first pass loaded, which makes the machine look
      // like an older Windows.
      ASSERT_EQ(tethra::sysroot::registry()->deleteTree(machine(), "SOFTWARE\\Microsoft"), RegistryResult::Ok);
      // Without this uninstall the second install would find the first one's node and print the
      // removal lines too, and the exact output below would not match.
      ASSERT_EQ(installer({"orvelleuds", "uninstall"}).exitCode, 0);
    }
    const ProgramRun result = installer({"orvelleuds", "install"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              std::string("version:1.6\n") + (windows10 ? "Found win10\n" : "") + kNames + "cmdUpdate ok\ncmdInstall OK\n");
    // Fatal, because the checks that follow read values under the path of node 0000.
    ASSERT_EQ(usbNodes(), std::vector<std::string>{"0000"});
    const std::string node = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0000";
    EXPECT_EQ(value(node, "HardwareID").asMultiString(), std::vector<std::string>{"root\\TethraUDSMBus"});
    EXPECT_EQ(value(node, "Service").asString(), "TethraUDSMBus");
    EXPECT_EQ(value(node, "ClassGUID").asString(), "{36FC9E60-C465-11CF-8056-444553540000}");
    ASSERT_EQ(infFiles(), std::vector<std::string>{"oem0.inf"});
    // The copy is compared with the INF meant for this Windows version, which proves which of the
    // two was chosen and that its content arrived whole.
    EXPECT_EQ(readFile(tethra::sysroot::infFolder() / "oem0.inf"),
              readFile(tethra::sysroot::programFolder() / (windows10 ? "TethraWin10.inf" : "Tethra.inf")));
    EXPECT_EQ(readFile(tethra::sysroot::driversFolder() / "TethraUDSMBus.sys"),
              readFile(tethra::sysroot::programFolder() / "TethraUDSMBus.sys"));
    EXPECT_EQ(value(kServiceKey, "ImagePath"), RegistryValue::expandString("system32\\drivers\\TethraUDSMBus.sys"));
    // In Windows service terms these three values mean normal error handling, start on demand and
    // a kernel driver.
    EXPECT_EQ(value(kServiceKey, "ErrorControl").asDword(), 1u);
    EXPECT_EQ(value(kServiceKey, "Start").asDword(), 3u);
    EXPECT_EQ(value(kServiceKey, "Type").asDword(), 1u);
  }
}

// Two nodes of earlier installations are both removed, with the package's INF copies; another
// provider's INF stays.
TEST_F(InstallerRunTest, InstallOverAnEarlierInstallationRemovesBothOldNodes) {
  // Nodes 0000 and 0001 carry the package's hardware id and must go. Node 0002 has another id and
  // shows that the removal goes by id and not by position.
  load("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0000 | HardwareID | REG_MULTI_SZ | root\\TethraUDSMBus\n"
       "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0001 | HardwareID | REG_MULTI_SZ | root\\TethraUDSMBus\n"
       "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0002 | HardwareID | REG_MULTI_SZ | root\\OtherMBus\n");
  // The package's earlier copy is oem3.inf and the other provider's file is oem1.inf, so the
  // search meets Acme first and has to pass over it.
  fs::copy_file(tethra::sysroot::programFolder() / "Tethra.inf", tethra::sysroot::infFolder() / "oem3.inf");
  std::ofstream(tethra::sysroot::infFolder() / "oem1.inf") << "[Version]\nSignature=$Windows NT$\nProvider=Acme\n";
  const ProgramRun result = installer({"orvelleuds", "install"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string found = "    Found target:root\\TethraUDSMBus, start remove device....\nSuccess\nSearch driver...\n";
  // Each old node triggers its own driver search. The first passes Acme in oem1.inf, matches
  // oem3.inf and deletes it; the second finds only Acme left, and the install then goes on to
  // cmdUpdate.
  EXPECT_NE(result.output.find(found + "    Provider:Acme\n    Provider:Tethra Driver\n"
                                       "    match inf file:C:\\Windows\\INF\\oem3.inf\n    cmdDPDelete ret:0\n" +
                               found + "    Provider:Acme\ncmdUpdate ok\ncmdInstall OK\n"),
            std::string::npos)
      << result.output;
  // The new node takes the first free number; the other hardware id's node stays.
  EXPECT_EQ(usbNodes(), (std::vector<std::string>{"0000", "0002"}));
  // The old copy oem3.inf is gone, and the new one takes oem0.inf, the lowest number not in use.
  EXPECT_EQ(infFiles(), (std::vector<std::string>{"oem0.inf", "oem1.inf"}));
}

// The driver file cannot be copied: the install ends there and removes what it set up, so no device node,
// service key or INF copy is left without its driver file (over an earlier installation too).
TEST_F(InstallerRunTest, AFailingCopyUndoesTheInstall) {
  const fs::path target = tethra::sysroot::driversFolder() / "TethraUDSMBus.sys";
  const struct {
    const char* name;
    // A std::function lets the cases differ in what they capture: the second one needs target, the
    // first captures nothing.
    std::function<void()> arrange;
  } cases[] = {
      {"the package lacks the driver file",
       [] { fs::remove(tethra::sysroot::programFolder() / "TethraUDSMBus.sys"); }},
      {"a folder is in the driver file's place",
       [&] {
         // The earlier installation left a regular file at this path, and a folder of the same
         // name can only be made once it is gone.
         fs::remove(target);
         fs::create_directories(target);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installing first means the failing run also has an older node, INF copy and service key to
    // clear away, not just its own.
    ASSERT_EQ(installer({"orvelleuds", "install"}).exitCode, 0);  // an earlier installation
    c.arrange();
    const ProgramRun result = installer({"orvelleuds", "install"});
    EXPECT_EQ(result.exitCode, 1);
    // The text stops after "line:" because the number that follows changes with the installer's
    // source.
    EXPECT_NE(result.output.find("CopyFile C:\\Windows\\system32\\drivers\\TethraUDSMBus.sys line:"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("install driver failed, start remove driver\n"), std::string::npos)
        << result.output;
    // The prefix covers both the success line and the failure line with a result number, so this
    // shows that the device step was not reached at all.
    EXPECT_EQ(result.output.find("cmdInstall"), std::string::npos)
        << "no device is made without its driver file";
    EXPECT_TRUE(usbNodes().empty());
    EXPECT_TRUE(infFiles().empty());
    // Asks for a regular file rather than for existence, since in the second case the folder put
    // in its place may still be there.
    EXPECT_FALSE(fs::is_regular_file(target));
    EXPECT_FALSE(keyExists(kServiceKey));
    ASSERT_EQ(run(TETHRA_INSTALL_TOOLS, {}).exitCode, 0);  // the package again, for the next case
    // Clears the way for the next case. fs::remove deletes the empty folder of the second case,
    // and simply returns false when nothing is there, as after the first.
    fs::remove(target);
  }
}

// The device cannot be registered: everything the install set up is removed again, and the exit code
// is not 0.
TEST_F(InstallerRunTest, AFailingDeviceRegistrationUndoesTheInstall) {
  fs::create_directories(tethra::sysroot::root() / "machine");
  // Naming the function in this file makes that call fail in the installer process, which a test
  // could not otherwise reach from outside.
  std::ofstream(tethra::sysroot::root() / "machine" / "failing-calls") << "SetupDiCallClassInstaller\n";
  const ProgramRun result = installer({"orvelleuds", "install"});
  EXPECT_EQ(result.exitCode, 1);
  // One unbroken text, so it also fixes the order: the error, the result of cmdInstall, then the
  // start of the removal.
  EXPECT_NE(result.output.find(" error:00000008\ncmdInstall result:2\ninstall driver failed, start remove driver\n"),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(usbNodes().empty());
  EXPECT_TRUE(infFiles().empty());
  EXPECT_FALSE(fs::exists(tethra::sysroot::driversFolder() / "TethraUDSMBus.sys"));
  EXPECT_FALSE(keyExists(kServiceKey));
}

// In output, "%d" stands for a run of digits; everything else must match literally.
struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::string output;
};

// Commands that change nothing on a clean machine.
TEST_F(InstallerRunTest, CommandsOnACleanMachine) {
  // Uninstall reports both driver files first and then both services, because each derived name
  // has one of each. On a clean machine none of them exists, and the command still ends with 0.
  const std::string notFound =
      "deletefile C:\\Windows\\system32\\drivers\\TethraUDSMBus.sys line:%d ERROR_FILE_NOT_FOUND\n"
      "deletefile C:\\Windows\\system32\\drivers\\TethraUDSTcpBus.sys line:%d ERROR_FILE_NOT_FOUND\n"
      "SHDeleteKey line:%d service:TethraUDSMBus not exist\nSHDeleteKey line:%d service:TethraUDSTcpBus not exist\n";
  // Exit code 255 is the installer's -1. The cases with too few arguments or an unknown command
  // end with 0, so only the printed text tells them from a success.
  const CommandCase cases[] = {
      {"test", {"orvelleuds", "test"}, 0, std::string("version:1.6\n") + kNames},
      {"uninstall", {"orvelleuds", "uninstall"}, 0, std::string("version:1.6\n") + kNames + notFound},
      {"one argument", {"orvelleuds"}, 0, "version:1.6\nparameter too few\n"},
      {"an unknown command", {"orvelleuds", "reinstall"}, 0, std::string("version:1.6\n") + kNames + "parameter error\n"},
      {"a brand the INF lacks", {"otherbrand", "install"}, 255,
       "version:1.6\nfind hardware id from inf failed bytesRead:%d\n"},
      {"an over-long brand key", {std::string(200, 'b'), "install"}, 255,
       "version:1.6\nbrand key too long or empty\n"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun result = installer(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // Line numbers and byte counts vary with the build: %d stands for any number.
    std::string pattern;
    // Turns the expected text into a regular expression: "line:%d" becomes "line:[0-9]+", while a
    // dot or a backslash, as in the Windows paths, is escaped to stand for itself. At the last
    // character compare() sees just one character, so it cannot match "%d" or read past the end.
    for (size_t i = 0; i < c.output.size(); ++i) {
      if (c.output.compare(i, 2, "%d") == 0) {
        pattern += "[0-9]+";
        ++i;
      } else if (std::string("\\.[]()*+?^$|{}").find(c.output[i]) != std::string::npos) {
        pattern += std::string("\\") + c.output[i];
      } else {
        pattern += c.output[i];
      }
    }
    // FullMatch covers the whole output, so an extra line before or after fails too. RE belongs to
    // googletest's internal namespace and may change with an upgrade of the library.
    EXPECT_TRUE(testing::internal::RE::FullMatch(result.output, testing::internal::RE(pattern))) << result.output;
    EXPECT_TRUE(usbNodes().empty());
    EXPECT_FALSE(keyExists(kServiceKey));
  }
}

// A service name beginning "MasterBus" derives an empty second name: uninstall leaves the drivers
// folder's ".sys" and every other service alone.
TEST_F(InstallerRunTest, AnEmptySecondNameIsNotUsed) {
  std::string inf = readFile(tethra::sysroot::programFolder() / "Tethra.inf");
  // 18 is the length of root\TethraUDSMBus: five characters up to the backslash and thirteen after
  // it. The replacement does not contain the searched text, so the loop ends.
  for (size_t at; (at = inf.find("root\\TethraUDSMBus")) != std::string::npos;) inf.replace(at, 18, "root\\MasterBus");
  std::ofstream(tethra::sysroot::programFolder() / "Tethra.inf", std::ios::binary | std::ios::trunc) << inf;
  // This key and the .sys file below are bait. With an empty name, the service path would end at
  // Services itself and the driver path would be just ".sys".
  load("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip | Start | REG_DWORD | 1\n");
  std::ofstream(tethra::sysroot::driversFolder() / ".sys") << "x";
  const ProgramRun result = installer({"orvelleuds", "uninstall"});
  EXPECT_EQ(result.exitCode, 0);
  // The line break right after the colon confirms that the second name really came out empty;
  // otherwise the checks below would prove nothing.
  EXPECT_NE(result.output.find("gTcpbusServiceName:\n"), std::string::npos) << result.output;
  EXPECT_TRUE(keyExists("SYSTEM\\CurrentControlSet\\Services\\Tcpip"));
  EXPECT_TRUE(fs::exists(tethra::sysroot::driversFolder() / ".sys"));
}

// Without a usable machine state folder every program says so and ends with its failure code, never with
// an uncaught exception.
TEST_F(InstallerRunTest, WithoutAUsableSysrootEveryProgramSaysSoAndFails) {
  // A regular file in the middle of the path makes the folder impossible to create whatever the
  // user's rights, so the test also holds when run as root.
  std::ofstream(sysroot_.path() / "a-file") << "x";
  const std::string unusable = (sysroot_.path() / "a-file" / "sysroot").string();
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {TETHRA_TEDRVINST64, {"orvelleuds", "install"}, 255},  // -1, as when the INF cannot be read
      {TETHRA_TEDRVINST64, {"orvelleuds", "uninstall"}, 255},
      {TETHRA_INSTALL, {}, 1},  // the launchers end with 1 in every case
      {TETHRA_UNINSTALL, {}, 1},
      {TETHRA_CLIENT_DRIVER, {}, 1},
      {TETHRA_HUBDESK, {}, 1},
      {TETHRA_HUBDESK_INSTALLER, {"--exit-when-idle"}, 1},
      {TETHRA_INSTALL_TOOL, {}, 1},
      {TETHRA_KEXTCTL, {"abort"}, 1},
      {TETHRA_SPOOLCTL, {"list"}, 1},
      {TETHRA_DRVCTL, {"version"}, 1},
  };
  for (const auto& c : cases) {
    // The last argument is added because one program appears twice and differs only in its
    // command.
    SCOPED_TRACE(std::string(c.program) + (c.arguments.empty() ? "" : " " + c.arguments.back()));
    const ProgramRun result = run(c.program, c.arguments, unusable);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    // The text begins at the colon, so whatever each program prints before it is left open.
    EXPECT_NE(result.output.find(": no usable machine state folder (filesystem error: "), std::string::npos)
        << result.output;
  }
}

}  // namespace
