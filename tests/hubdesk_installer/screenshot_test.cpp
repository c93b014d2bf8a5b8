// The installer's window drawn on a virtual display of the test's own and saved as it launches and with
// the sheet up; skipped when Xvfb cannot start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/appkit/foundation.h"
#include "platform/appkit/system_commands.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "tests/mfc_fltk/xvfb.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Width and height from a PNG's header; {0, 0} when the file is not a PNG.
std::pair<unsigned, unsigned> pngSize(const fs::path& file) {
  // The 24 bytes cover the signature (8), the first chunk's length and type (8), then width and
  // height (4 each). A shorter or missing file leaves the stream failed, which gives {0, 0} below.
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in || header[1] != 'P' || header[2] != 'N' || header[3] != 'G') return {0, 0};
  // PNG numbers are big-endian: bytes 0, 0, 2, 8 give 2 * 256 + 8 = 520. The casts to unsigned
  // keep a high first byte from being shifted into an int's sign bit.
  auto be = [&](int at) { return unsigned(header[at]) << 24 | unsigned(header[at + 1]) << 16 | unsigned(header[at + 2]) << 8 | header[at + 3]; };
  return {be(16), be(20)};
}

// DISPLAY is set for this one command only, leaving the test's own environment alone. The exit
// status is dropped, so callers judge a run by its output and the saved picture.
std::string run(const std::string& display, const std::string& arguments) {
  std::string command = "DISPLAY=" + display + " '" + HUBDESK_INSTALLER + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) pclose(pipe);
  return output;
}

TEST(InstallerScreenshot, TheWindowAtLaunchAndWithTheSheet) {
  VirtualDisplay display;
  std::string why;
  // The skip returns from the test here, before the environment is changed or anything is loaded.
  if (!display.Start(why)) GTEST_SKIP() << "no virtual display: " << why;
  tethra::sysroot::ScopedSysroot sysroot;
  // Set before the first run because the installer inherits the environment when it starts;
  // removed at the end so later tests in this process do not see it.
  setenv("TETHRA_KEXT_HOST", "/nonexistent", 1);
  writeFile(appkit::systemVersionFile(), appkit::writePropertyList({{"ProductVersion", "10.14.6"}}));
  writeFile(sysroot.path() / "etc" / "authorization", "grant");
  // With this policy, pressing the button brings up the BlockWindow sheet expected below.
  writeFile(sysroot.path() / "etc" / "kext-policy", "block");

  fs::path launch = fs::path(OUTPUT_FOLDER) / "installer_window.png";
  fs::path sheet = fs::path(OUTPUT_FOLDER) / "installer_sheet.png";
  std::string output = run(display.name(), "--exit-when-idle --screenshot '" + launch.string() + "'");
  EXPECT_NE(output.find("screenshot: saved"), std::string::npos) << output;
  EXPECT_EQ(pngSize(launch), std::make_pair(520u, 250u));

  output = run(display.name(), "--press InstallBtn --exit-when-idle --screenshot '" + sheet.string() + "'");
  EXPECT_NE(output.find("sheet: BlockWindow"), std::string::npos) << output;
  EXPECT_EQ(pngSize(sheet), std::make_pair(520u, 250u));
  std::ifstream a(launch, std::ios::binary), b(sheet, std::ios::binary);
  // Both pictures have the same size, so only their bytes can show that the sheet was drawn.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
  appkit::kextUnloadAll();
  unsetenv("TETHRA_KEXT_HOST");
}

}  // namespace
