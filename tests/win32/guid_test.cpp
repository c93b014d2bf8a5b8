#include "platform/win32/guid.h"

#include <gtest/gtest.h>

namespace {

TEST(Guid, TextRoundTripInUpperCase) {
  const GUID guid{0x0A1B2C3D, 0x4E5F, 0x0607, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
  EXPECT_EQ(win32::guidToString(guid), "{0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7}");
  EXPECT_EQ(win32::guidFromString("{0a1b2c3d-4e5f-0607-8091-a2b3c4d5e6f7}"), guid);
  EXPECT_EQ(win32::guidFromString(win32::guidToString(guid)), guid);
}

TEST(Guid, AnythingButTheExactShapeIsRefused) {
  for (const char* text :
       {"", "0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7", "{0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7",
        "{0A1B2C3D-4E5F-0607-8091A2B3C4D5E6F7-}", "{0A1B2C3G-4E5F-0607-8091-A2B3C4D5E6F7}",
        "{ A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7}", "{0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7}x"}) {
    EXPECT_FALSE(win32::guidFromString(text)) << text;
  }
}

}  // namespace
