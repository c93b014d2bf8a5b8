#pragma once
// What the about box paints for a brand: the picture, the version block and the notice block, their
// rectangles and their colour. Branded builds differ only in this data.
#include <optional>
#include <string>

#include "platform/mfc/gdi_types.h"

struct AboutTexts {
  std::string softwareVersion, driverVersion;  // the labels
  std::string productVersion, driverVersionValue;
  std::string copyRight1, copyRight2, website, email;
};

struct AboutPaintPlan {
  bool picture = false;
  RECT pictureRect{};
  std::string versionText;
  RECT versionRect{};
  std::optional<COLORREF> textColour;  // none: the device context's default
  bool notice = false;
  std::string noticeText;
  RECT noticeRect{};
};

// The layout rectangles are the hidden group boxes' rectangles in client coordinates.
AboutPaintPlan PlanAboutPaint(const std::string& brand, const RECT& pictureBox, const RECT& versionBox,
                              const RECT& noticeBox, const AboutTexts& texts);

// The program's version ("Product Version" under HKEY_LOCAL_MACHINE\registryKey, which only an
// installation package writes; the program's own built-in version without one) and the driver's
// ("%d.%d.%d" of its control interface; empty when it cannot be read).
std::string ReadProductVersion(const std::string& registryKey);
// The version built into the program.
const char* BuiltInVersion();
std::string ReadDriverVersion();
