// How tethra_serverbox's options become its LAN side, above all where the administrator password
// comes from.
#include "testbed/serverbox/lan_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tethra::serverbox {
namespace {

class LanOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tethra-lan-options-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove(file("password").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string writePassword(const std::string& contents) const {
    std::ofstream(file("password"), std::ios::binary) << contents;
    return file("password");
  }

  std::string dir_;
};

TEST_F(LanOptionsTest, TakesTheBoxsAddressAndAnnouncementWithTheOptionsOverTheDefaults) {
  ServerBoxConfig box;
  box.address = "127.0.0.9";
  box.announcement.serverName = "lan-box";
  box.announcement.mac = {0x02, 0x00, 0x5E, 0x01, 0x02, 0x03};
  LanOptions options;
  options.port = 7411;
  options.device = "lo";
  options.adminName = "root";
  BoxLanConfig lan = lanConfigFor(box, options, nullptr);
  EXPECT_EQ(lan.address, "127.0.0.9");
  EXPECT_EQ(lan.port, 7411);
  EXPECT_EQ(lan.device, "lo");
  EXPECT_EQ(lan.broadcastAddress, BoxLanConfig{}.broadcastAddress);
  EXPECT_EQ(lan.announcement.serverName, "lan-box");
  EXPECT_EQ(lan.announcement.mac, box.announcement.mac);
  EXPECT_EQ(lan.adminName, "root");
  EXPECT_EQ(lan.adminPassword, BoxLanConfig{}.adminPassword);
  // Its configuration blocks describe it: name, then address, mask and the static setting.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lan.general.data() + 52)), "lan-box");
  EXPECT_EQ(std::vector<uint8_t>(lan.tcpip.begin(), lan.tcpip.begin() + 8),
            (std::vector<uint8_t>{127, 0, 0, 9, 255, 0, 0, 0}));
  EXPECT_EQ(lan.tcpip[24], 0);

  options.broadcastAddress = "127.0.0.255";
  EXPECT_EQ(lanConfigFor(box, options, nullptr).broadcastAddress, "127.0.0.255");
}

TEST_F(LanOptionsTest, ThePasswordComesFromItsFileElseTheEnvironment) {
  struct Case {
    const char* fileContents;  // null: no file
    const char* variable;      // null: unset
    std::string password;
  };
  const Case cases[] = {
      {nullptr, "from-env", "from-env"},
      {"from-file\n", nullptr, "from-file"},
      {"from-file\r\nsecond line\n", "from-env", "from-file"},
      {"no-newline", nullptr, "no-newline"},
      {"", "from-env", ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    LanOptions options;
    options.port = 7411;
    if (c.fileContents != nullptr) options.passwordFile = writePassword(c.fileContents);
    EXPECT_EQ(lanConfigFor(ServerBoxConfig{}, options, c.variable).adminPassword, c.password)
        << (c.fileContents ? c.fileContents : "(no file)");
  }
}

TEST_F(LanOptionsTest, RefusesWhatCannotWorkAndUnreadableFiles) {
  LanOptions longName;
  longName.adminName = "seventeen-bytes-x";
  EXPECT_THROW(lanConfigFor(ServerBoxConfig{}, longName, nullptr), std::invalid_argument);
  EXPECT_THROW(lanConfigFor(ServerBoxConfig{}, LanOptions{}, "seventeen-bytes-x"), std::invalid_argument);
  EXPECT_EQ(lanConfigFor(ServerBoxConfig{}, LanOptions{}, "sixteen-bytes-xx").adminPassword,
            "sixteen-bytes-xx");
  LanOptions badBroadcast;
  badBroadcast.broadcastAddress = "everyone";
  EXPECT_THROW(lanConfigFor(ServerBoxConfig{}, badBroadcast, nullptr), std::invalid_argument);
  LanOptions zeroInside;
  zeroInside.passwordFile = writePassword(std::string("pass\0word", 9));
  EXPECT_THROW(lanConfigFor(ServerBoxConfig{}, zeroInside, nullptr), std::invalid_argument);

  for (const std::string& path : {file("missing"), dir_}) {
    LanOptions unreadable;
    unreadable.passwordFile = path;
    EXPECT_THROW(lanConfigFor(ServerBoxConfig{}, unreadable, "from-env"), std::runtime_error) << path;
  }
}

}  // namespace
}  // namespace tethra::serverbox
