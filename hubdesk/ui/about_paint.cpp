/*
 * Turns a brand name, three layout boxes and the texts into a paint plan; nothing is drawn here.
 * The plan starts from the boxes as given, then exact, case-sensitive brand matches move or widen
 * them, colour the text or drop the picture and notice. An unlisted brand keeps the defaults.
 */
#include "hubdesk/ui/about_paint.h"

#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/registry_values.h"

namespace {

RECT shifted(RECT r, LONG dx, LONG dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Decides the notice as well: a brand matched here gets neither picture nor notice, only the
// version text.
bool withoutPicture(const std::string& brand) {
  return brand == "Tamberly" || brand == "Fenwarde";
}

}  // namespace

AboutPaintPlan PlanAboutPaint(const std::string& brand, const RECT& pictureBox, const RECT& versionBox,
                              const RECT& noticeBox, const AboutTexts& texts) {
  AboutPaintPlan plan;
  plan.picture = !withoutPicture(brand);
  plan.pictureRect = pictureBox;
  plan.versionText = texts.softwareVersion + " : " + texts.productVersion + "\n" + texts.driverVersion +
                     " : " + texts.driverVersionValue;
  plan.versionRect = versionBox;
  if (brand == "Brennick" || brand == "Pellarin" || brand == "VORSK") {
    plan.versionRect = shifted(versionBox, 0, -15);
  } else if (brand == "ZE-BRIX") {
    // Moves and widens the box by 90: with left 200 and right 300 it becomes 90 to 280, and it
    // sits 30 lower.
    plan.versionRect =
        RECT{versionBox.left - 110, versionBox.top + 30, versionBox.right - 20, versionBox.bottom + 30};
  }
  if (brand == "Quillan") plan.textColour = 0xFFFFFF;
  // COLORREF keeps red in its low byte, so 0x0000FF is red, not blue.
  if (brand == "Tuvelo") plan.textColour = 0x0000FF;
  plan.notice = !withoutPicture(brand);
  plan.noticeText = texts.copyRight1 + "\n" + texts.copyRight2 + "\n\n" + texts.website + "\n" + texts.email;
  plan.noticeRect = noticeBox;
  if (brand == "Brennick" || brand == "Pellarin") plan.noticeRect = shifted(noticeBox, 0, 30);
  if (brand == "OSTVIK") {
    plan.noticeRect = RECT{noticeBox.left - 10, noticeBox.top, noticeBox.right + 10, noticeBox.bottom};
  }
  return plan;
}

std::string ReadProductVersion(const std::string& registryKey) {
  std::string version;
  ReadString(registryKey, "Product Version", version);
  // Run without the installation package About showed "Software version :" and nothing.
  return version.empty() ? BuiltInVersion() : version;
}

const char* BuiltInVersion() {
  return HUBDESK_VERSION;
}

std::string ReadDriverVersion() {
  std::string busVersion, driverVersion;
  if (!DriverAPI::GetMasterBusVersion(busVersion, driverVersion)) return {};
  return busVersion;
}
