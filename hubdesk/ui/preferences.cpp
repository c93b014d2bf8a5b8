/*
 * Translates between the settings file and the values the preferences dialog works with. In the
 * language section, key "0" holds the count, keys "1" upwards hold codes, and each code is itself
 * the key of a display name. Reading and storing share one PreferenceChoices, whose names and
 * codes run in parallel.
 */
#include "hubdesk/ui/preferences.h"

#include <strings.h>

#include "hubdesk/core/settings_file.h"
#include "hubdesk/core/settings_values.h"

namespace {

constexpr char kLanguageSection[] = "LANGUAGE";

}  // namespace

PreferenceChoices ReadPreferences(const CSettingsFile& settings) {
  PreferenceChoices choices;
  choices.autoRun = SettingNumber(settings.GetString("AutoRun", "HUBDESKSETTING")) == 1;
  const std::string current = settings.GetString("CurLan", kLanguageSection);
  const int count = SettingNumber(settings.GetString("0", kLanguageSection, true));
  for (int i = 1; i <= count; ++i) {
    std::string code = settings.GetString(std::to_string(i), kLanguageSection, true);
    // If a code is listed twice, the last match wins.
    if (strcasecmp(code.c_str(), current.c_str()) == 0) choices.languageIndex = i;
    choices.names.push_back(settings.GetString(code, kLanguageSection, true));
    choices.codes.push_back(std::move(code));
  }
  return choices;
}

bool StorePreferences(const CSettingsFile& settings, CLanguageFile& texts, PreferenceChoices& choices,
                      bool autoRun, int selection) {
  // Written before the selection is checked, so this choice is saved even when no language is
  // selected.
  settings.WriteString("AutoRun", "HUBDESKSETTING", autoRun ? "1" : "0");
  if (selection < 0 || static_cast<size_t>(selection) >= choices.codes.size()) return false;
  const int position = selection + 1;
  // Selection 2 becomes position 3, which counts as a change if the index was 1.
  const bool changed = position != choices.languageIndex;
  choices.languageIndex = position;
  // The code comes from the list the user chose from, not from the user copy, which may hold another
  // list.
  const std::string& code = choices.codes[static_cast<size_t>(selection)];
  settings.WriteString("CurLan", kLanguageSection, code);
  texts.SetLanguage(code);
  return changed;
}
