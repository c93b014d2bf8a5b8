#pragma once
// A fresh sysroot with the program's resource folder, and helpers to put files into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sysroot/scoped_sysroot.h"

class HubDeskTest : public testing::Test {
 public:
  // Paths in the sysroot: the program's "res" folder and the user's "UDS" folder.
  static std::filesystem::path resFolder();
  static std::filesystem::path userFolder();
  static void writeFile(const std::filesystem::path& path, std::string_view bytes);
  static std::string readFile(const std::filesystem::path& path);
  // The text as UTF-16LE with its byte-order mark.
  static std::string utf16Le(std::string_view utf8);

 protected:
  void SetUp() override;
  void TearDown() override;

  tethra::sysroot::ScopedSysroot sysroot_;
};
