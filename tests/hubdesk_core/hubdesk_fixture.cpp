/*
 * Puts the program's globals and the emulated Windows settings into a known state before each test
 * and supplies path, file and encoding helpers. Debug output stays off stderr from SetUp until
 * TearDown turns it on again, so a derived fixture that overrides either method has to call the
 * base version too.
 */
#include "tests/hubdesk_core/hubdesk_fixture.h"

#include <fstream>
#include <iterator>

#include "hubdesk/core/program_state.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/system_info.h"

void HubDeskTest::SetUp() {
  g_bMfpMode = false;
  g_strCompany.clear();
  win32::setModuleName(u"HubDesk.exe");
  win32::setUserDefaultUILanguage(0x0409);
  win32::setDebugOutputToStderr(false);
}

void HubDeskTest::TearDown() {
  win32::setDebugOutputToStderr(true);
}

std::filesystem::path HubDeskTest::resFolder() {
  return tethra::sysroot::resourceFolder();
}

std::filesystem::path HubDeskTest::userFolder() {
  return tethra::sysroot::appDataFolder() / "UDS";
}

void HubDeskTest::writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string HubDeskTest::readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string HubDeskTest::utf16Le(std::string_view utf8) {
  std::string bytes = "\xFF\xFE";
  // Each unit goes out low byte first: "A", 0x0041, becomes the bytes 41 00.
  for (char16_t unit : tethra::sysroot::utf8ToUtf16(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}
