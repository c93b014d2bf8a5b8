// The rules between the page's texts and the server box's blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "hubdesk/ui/server_config.h"

namespace {

// Checks the plain functions that turn the page's texts into the box's fixed-size blocks and back,
// without a window, a thread or a box. Texts are first validated and parsed, then built into
// blocks that are zero outside their fields; blocks that were read have out-of-range values set to
// zero. The expected blocks are put together byte by byte, so a field that moves or spills into
// its neighbour fails.
TEST(ConfigRules, ValidationTakesTheFirstFailureInOrder) {
  struct Case {
    CGeneralConfigInfo info;
    std::string message;
  };
  const std::string tooLong = "ServerName must be under 15 letters !";
  // The name is checked first, then the address, then the mask: the first row has three bad fields
  // and reports only the name. DHCP lets a zero address with a zero mask pass, but an empty text
  // is refused even then.
  const Case cases[] = {
      {{"", "", "", 0}, "ServerName is empty !"},
      {{"Fifteen-letters", "10.0.0.1", "255.0.0.0", 0}, ""},
      {{"Sixteen-letters!", "10.0.0.1", "255.0.0.0", 0}, tooLong},
      // Bytes count: seven two-byte letters fit, eight do not, whatever the letter count says.
      {{"\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", "10.0.0.1", "255.0.0.0", 0}, ""},
      {{"\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", "10.0.0.1", "255.0.0.0", 0}, tooLong},
      {{"   ", "10.0.0.1", "255.0.0.0", 0}, ""},
      {{"Box", "", "255.0.0.0", 1}, "ip address is invalid !"},
      {{"Box", "0.0.0.0", "255.0.0.0", 0}, "ip address is invalid !"},
      {{"Box", "0.0.0.0", "0.0.0.0", 1}, ""},
      {{"Box", "10.0.0.256", "255.0.0.0", 0}, "ip address is invalid !"},
      {{"Box", "10.0.0", "255.0.0.0", 0}, "ip address is invalid !"},
      {{"Box", "10.0.0.1", "", 1}, "submask is invalid !"},
      {{"Box", "10.0.0.1", "0.0.0.0", 0}, "submask is invalid !"},
      {{"Box", "10.0.0.1", "255.0.0.x", 0}, "submask is invalid !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.serverName + " " + c.info.ipAddress + " " + c.info.subnetMask);
    EXPECT_EQ(ValidateGeneralConfig(c.info), c.message);
  }
}

TEST(ConfigRules, DottedAddresses) {
  struct Case {
    const char* text;
    bool ok;
    std::array<uint8_t, 4> bytes;
  };
  // Four parts are required, with nothing before, between or after them. "1.2.3.0004" is refused
  // for its four digits, although its value would fit a byte.
  for (const Case& c : {Case{"192.168.1.20", true, {192, 168, 1, 20}}, Case{"0.0.0.0", true, {}},
                        Case{"255.255.255.255", true, {255, 255, 255, 255}}, Case{"1.2.3.4.", false, {}},
                        Case{".1.2.3", false, {}}, Case{"1..2.3", false, {}}, Case{"1.2.3.-4", false, {}},
                        Case{"1.2.3.0004", false, {}}, Case{" 1.2.3.4", false, {}}}) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 4> bytes{};
    EXPECT_EQ(ParseDottedAddress(c.text, bytes), c.ok);
    // After a refused text the content of the bytes is left open, so only the result is checked.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
  TcpIpConfigBlock block{};
  block[4] = 10;
  block[7] = 254;
  EXPECT_EQ(DottedAddressOf(block, 4), "10.0.0.254");
}

TEST(ConfigRules, BlocksWrittenHoldOnlyTheirFields) {
  GeneralConfigBlock general = BuildGeneralWrite("Fifteen-letters");
  GeneralConfigBlock expected{};
  // Fifteen letters fill bytes 52 to 66. Byte 67, the last of the field, stays zero and ends the
  // text.
  std::memcpy(expected.data() + 52, "Fifteen-letters", 15);
  EXPECT_EQ(general, expected);
  EXPECT_EQ(ServerNameOf(general), "Fifteen-letters");

  // 0x101 has a 1 in each of its two low bytes, yet only byte 24 may be set; byte 25 has to stay
  // zero.
  TcpIpConfigBlock tcpip = BuildTcpIpWrite("192.168.1.20", "255.255.255.0", 0x101);
  TcpIpConfigBlock expectedTcpIp{};
  const uint8_t fields[] = {192, 168, 1, 20, 255, 255, 255, 0};
  std::memcpy(expectedTcpIp.data(), fields, sizeof(fields));
  expectedTcpIp[24] = 1;  // the low byte of the choice
  EXPECT_EQ(tcpip, expectedTcpIp);
}

TEST(ConfigRules, ReadBlocksAreNormalised) {
  // A name filling its field has no terminator: the text stops at the field's end.
  GeneralConfigBlock general{};
  // The name's field is bytes 52 to 67. The 'B' right behind it would appear as a 17th letter if
  // the read ran on.
  std::memset(general.data() + 52, 'A', 16);
  general[68] = 'B';
  EXPECT_EQ(ServerNameOf(general), std::string(16, 'A'));

  struct Case {
    uint32_t at84, at88, want84, want88;
  };
  // The first value survives only as 1, the second only up to 9; anything else becomes 0, as 2 and
  // 10 do in the second row.
  for (const Case& c : {Case{1, 9, 1, 9}, Case{2, 10, 0, 0}, Case{0, 0, 0, 0}, Case{1, 0xFFFFFFFF, 1, 0}}) {
    // Spreads each number over four bytes, lowest first, so 0xFFFFFFFF fills bytes 88 to 91.
    for (size_t i = 0; i < 4; ++i) {
      general[84 + i] = static_cast<uint8_t>(c.at84 >> (8 * i));
      general[88 + i] = static_cast<uint8_t>(c.at88 >> (8 * i));
    }
    NormaliseGeneral(general);
    EXPECT_EQ(general[84], c.want84);
    EXPECT_EQ(general[88], c.want88);
    // Shows that the highest byte is cleared as well, not just the lowest.
    EXPECT_EQ(general[91], 0);
  }

  TcpIpConfigBlock tcpip{};
  // Bytes 23 and 28 lie outside the flags and must keep their values, while 25 and 26 are cleared
  // and the valid 1 in byte 24 stays.
  tcpip[23] = 7;
  tcpip[24] = 1;
  tcpip[25] = 2;
  tcpip[26] = 0xFF;
  tcpip[28] = 9;
  NormaliseTcpIp(tcpip);
  EXPECT_EQ(tcpip[23], 7);
  EXPECT_EQ(tcpip[24], 1);
  EXPECT_EQ(tcpip[25], 0);
  EXPECT_EQ(tcpip[26], 0);
  EXPECT_EQ(tcpip[28], 9);
}

TEST(ConfigRules, WipedStringsAreEmpty) {
  std::string secret = "a password longer than the small buffer";
  // Pointer and length are taken before the wipe, since afterwards the string is empty and no
  // longer tells how many bytes to check.
  const char* buffer = secret.data();
  const size_t size = secret.size();
  WipeString(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(buffer, size), std::string(size, '\0'));  // the buffer stays with the string
}

}  // namespace
