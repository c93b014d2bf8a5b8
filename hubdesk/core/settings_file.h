#pragma once
// The settings and language ini files of Hub Desk.
//
// CSettingsFile reads and writes one ini file by section and key. The program settings
// ("HubDesk_Setting.ini") exist twice: the program copy in the program's "res" folder, installed with the
// program and only read, and the user copy in the user's data folder ("UDS", or "MFP" in MFP mode), copied
// from the program copy when absent and holding the user's state. CLanguageFile reads one language's
// texts in place from the "res" folder ("HubDesk_<code>.ini", section "VALUE").
//
// Every read goes to the file; a missing file, section or key reads as empty, and nothing is reported.
// Values are at most 259 characters; the two-character escape "\n" in a value reads as a line break.
// Texts are UTF-8. The objects have no lock: they are set up on the user-interface thread before the
// worker threads start, and read from any thread afterwards.
#include <string>
#include <utility>
#include <vector>

// One section of a settings file as read in one go: its name and its keys with their values.
struct SettingsSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  // The value of `key` (compared without case), empty when the section has none.
  std::string Get(const std::string& key) const;
};

inline constexpr char kSettingsName[] = "HubDesk_Setting";
inline constexpr char kLanguageBaseName[] = "HubDesk";

class CSettingsFile {
 public:
  // Takes the program's resource folder and the user's data folder for the current MFP mode.
  CSettingsFile();
  virtual ~CSettingsFile() = default;

  // Uses `name`.ini in the user's data folder (for the current MFP mode), creating the folder and
  // copying the program copy there when the user copy does not exist; an existing copy is never
  // overwritten.
  void Init(const std::string& name);

  // The value of `key` in `section` of the user copy, or of the program copy when fromResource is set.
  std::string GetString(const std::string& key, const std::string& section, bool fromResource = false) const;
  void WriteString(const std::string& key, const std::string& section, const std::string& value) const;

  // The name of the section at `index` (the file's first section is 0); empty for 0 or less and past
  // the last one. Every section is found, however many the file holds.
  std::string GetSectionName(int index) const;

  // The user copy's first `limit` sections with their values, from one read of the file, by the rules
  // of the reads above (names without case, the first section and key of a name, blanks and matching
  // quotes dropped, values cut as GetString cuts them). Empty when the file cannot be read.
  std::vector<SettingsSection> ReadSections(size_t limit) const;

  // The keys of one bound printer, in the order the printer list reads them; nothing before Init.
  void WriteAutoConnectPrinter(const std::string& section, const std::string& connectType,
                               const std::string& disconnectTime, const std::string& ip,
                               const std::string& product, const std::string& printerDriver,
                               const std::string& serverMac) const;

  const std::string& GetName() const { return name; }
  const std::string& GetResDir() const { return resDir; }
  const std::string& GetIniPath() const { return iniPath; }
  const std::string& GetDataDir() const { return dataDir; }

 protected:
  std::string name;     // base name of the file, without folder and extension
  std::string resDir;   // the program's resource folder, ending in a backslash
  std::string iniPath;  // the file read and written
  std::string dataDir;  // the user's data folder, without a closing backslash
};

class CLanguageFile : public CSettingsFile {
 public:
  // Sets `name` and reads the texts of the current language from the "res" folder.
  void SetBaseName(const std::string& baseName);
  // Makes `code` the current language (its case kept) and reads its texts from then on.
  void SetLanguage(const std::string& code);
  // Chooses the language at start: the user's `CurLan`, else the user-interface language looked up in
  // the data folder's "RYLanguage.ini" (and written to `CurLan`), else "EN".
  void SelectLanguage();

  const std::string& GetLanguage() const { return language; }

 private:
  void UpdatePath();

  std::string language;
};

// The program settings object, made on first use; Init is called by the main window's creation.
CSettingsFile& GetSettings();
// The language texts object, made on first use with its language chosen (SelectLanguage).
CLanguageFile& GetLanguageTexts();
