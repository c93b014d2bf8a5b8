#pragma once
/*
 * The Foundation calls of the installer application: log output, property lists, string tables,
 * bundles, the system version, the user's folders and the running applications.
 *
 * Promises:
 * - NSLog lines and printed lines go to a sink that tests can replace (default: stderr and stdout).
 * - readPropertyList reads the <key>/<string> pairs of an XML property list's top dictionary (other
 *   value kinds are skipped); readStringTable reads a "key" = "value"; table with block and line comments
 *   comments and the escapes \" \\ \n \t. Both give an empty map for a missing or unreadable file and
 *   never throw on malformed text (what parses before the fault is kept).
 * - formatWithObject replaces each "%@" of a format with the argument and "%%" with "%"; any other
 *   directive is left as it stands, so a string table can never make it read past its argument.
 * - A Bundle is a folder "<name>.app" with Contents/Info.plist and the string table
 *   Contents/Resources/en.lproj/Localizable.strings. mainBundle() is the bundle that holds the running
 *   executable (".../X.app/Contents/MacOS/exe"), found from /proc/self/exe, never from argv; outside a
 *   bundle it is the executable's folder. Tests may point it elsewhere with setMainBundlePath.
 * - All machine paths lie in the sysroot: the system version is "ProductVersion" of
 *   <sysroot>/System/Library/CoreServices/SystemVersion.plist (empty when absent), the home folder is
 *   <sysroot>/Users/<login name> (made on first use), running applications are the files of
 *   <sysroot>/run/applications named by bundle identifier, which a test or a person creates to "run" one.
 * Does not: read binary property lists, arrays or nested dictionaries, or localise beyond English.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace appkit {

enum class LogChannel { Log, Print };
using LogSink = std::function<void(LogChannel, const std::string&)>;
// Installs a sink and gives back the previous one (an empty sink restores the default).
LogSink setLogSink(LogSink sink);
void NSLog(const std::string& line);
void print(const std::string& line);

std::map<std::string, std::string> readPropertyList(const std::filesystem::path& file);
std::string writePropertyList(const std::map<std::string, std::string>& values);
std::map<std::string, std::string> readStringTable(const std::filesystem::path& file);
std::string formatWithObject(const std::string& format, const std::string& argument);

class Bundle {
 public:
  explicit Bundle(std::filesystem::path path);
  const std::filesystem::path& bundlePath() const { return path_; }
  std::filesystem::path resourcePath() const { return path_ / "Contents" / "Resources"; }
  // A value of Info.plist; empty when absent.
  std::string objectForInfoDictionaryKey(const std::string& key) const;
  // The string table's text for key, or the key itself when absent (as the platform does).
  std::string localizedString(const std::string& key) const;

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> info_;
  std::map<std::string, std::string> strings_;
};

const Bundle& mainBundle();
void setMainBundlePath(const std::filesystem::path& path);  // empty: back to the executable's bundle

std::string systemVersion();
std::filesystem::path systemVersionFile();
std::filesystem::path homeDirectory();

// Bundle identifiers: letters, digits, '.', '-' and '_' only, so a name can never leave the folder.
bool validBundleIdentifier(const std::string& identifier);
std::vector<std::string> runningApplicationIdentifiers();
void setApplicationRunning(const std::string& identifier, bool running);

}  // namespace appkit
