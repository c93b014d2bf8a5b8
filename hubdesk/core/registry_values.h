#pragma once
// The registry values Hub Desk reads and writes: typed readers under HKEY_LOCAL_MACHINE, the program
// title under the user's brand key, and the one-time import of the language chosen at installation.
//
// Readers open their key for reading only, close it before returning and never create anything. Each
// has a size limit; a value over it, or of another type than the reader's, counts as unreadable and
// gives the neutral result (unchanged or empty text, 0, empty list). Texts never run past what the
// registry returned.
#include <cstdint>
#include <string>
#include <vector>

class CSettingsFile;
class CLanguageFile;

// "Software\<brand>\MFP Server Hub Desk" for the brand "Pellarin" in MFP mode, else
// "Software\<brand>\RUZ Uvuvar Udezav" (under HKEY_CURRENT_USER).
std::string BrandKeyPath(const std::string& brand, bool mfpMode);

// The language code for an English language name from the installation ("German" gives "DE"); exact,
// case-sensitive; "EN" for anything unknown.
std::string LanguageCodeFromName(const std::string& languageName);

// A REG_SZ or REG_EXPAND_SZ value of at most 259 characters, or the first string of a REG_MULTI_SZ;
// `value` is left unchanged when the value cannot be read.
void ReadString(const std::string& keyPath, const std::string& valueName, std::string& value);
// A REG_DWORD; 0 when it cannot be read.
uint32_t ReadRegKey(const std::string& keyPath, const std::string& valueName);
// A REG_SZ of at most 127 characters; empty when it cannot be read.
std::string ReadRegKeySZ(const std::string& keyPath, const std::string& valueName);
// The strings of a REG_MULTI_SZ of at most 1024 bytes, up to the first empty one; `strings` is emptied
// first.
void ReadRegKeyMULTISZ(const std::string& keyPath, const std::string& valueName,
                       std::vector<std::string>& strings);
// The name of the sub-key at `index` in the registry's order; empty for a negative index (the registry
// is not touched), a key that cannot be opened, or an index past the end.
std::string EnumKeyByIndex(const std::string& keyPath, int index);

// Sets `HubDeskTitle` under the existing key HKEY_CURRENT_USER\keyPath; false when the key is missing
// or cannot be written (nothing is created).
bool WriteProgramTitle(const std::string& keyPath, const std::string& title);

// Imports the value `Language` of the brand key once: unless it is "-1", its code goes to `CurLan` of
// the user settings and becomes the current language of the texts; then `Language` is set to "-1".
// False when the brand key or the value cannot be read (nothing changes then).
bool FistTimeSetUserLanguage(const std::string& brand, bool mfpMode);
bool FistTimeSetUserLanguage(const std::string& brand, bool mfpMode, const CSettingsFile& settings,
                             CLanguageFile& texts);
