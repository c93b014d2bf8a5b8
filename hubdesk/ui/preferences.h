#pragma once
// What the preferences dialog reads and stores: the `AutoRun` choice and the current language among
// those the program copy of the settings offers.
#include <string>
#include <vector>

class CSettingsFile;
class CLanguageFile;

struct PreferenceChoices {
  bool autoRun = false;
  // Names of the offered languages, in list order, and their codes.
  std::vector<std::string> names;
  std::vector<std::string> codes;
  // 1-based position of the current language (`CurLan`, compared ignoring case); 1 when not listed.
  int languageIndex = 1;
};

PreferenceChoices ReadPreferences(const CSettingsFile& settings);

// Stores an OK: `AutoRun`, and unless nothing is selected (selection < 0), the language at the
// 0-based selection of the offered list as `CurLan` and the current language of the texts. True
// when the language changed position, so the main dialog must apply the new texts.
bool StorePreferences(const CSettingsFile& settings, CLanguageFile& texts, PreferenceChoices& choices,
                      bool autoRun, int selection);
