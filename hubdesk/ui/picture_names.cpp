/*
 * Finds a picture name that is free in a folder and claims it on disk. Candidates are checked
 * against both picture extensions, then claimed by creating an empty file that the scan later
 * fills. When no picture arrives, the caller can have the empty file removed again.
 */
#include "hubdesk/ui/picture_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/imaging/codecs.h"

namespace {

// Enough for every scan a person makes; the bound keeps a full or broken folder from looping forever.
constexpr int kMaxCounter = 100000;

bool Exists(const std::string& path) {
  const auto host = imaging::PicturePath(path);
  // With an error code the check does not throw; a path that cannot be examined counts as not
  // existing.
  std::error_code error;
  return host && std::filesystem::exists(*host, error);
}

}  // namespace

std::string PicturePathOf(const std::string& folder, const std::string& name, const std::string& extension) {
  return folder + "\\" + name + "." + extension;
}

bool IsPlainPictureName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:*?\"<>|") == std::string::npos && name != "." &&
         name != "..";
}

bool PictureNameTaken(const std::string& folder, const std::string& name) {
  return Exists(PicturePathOf(folder, name, "bmp")) || Exists(PicturePathOf(folder, name, "jpg"));
}

std::optional<std::string> ReserveFreePictureName(const std::string& folder, const std::string& base,
                                                  const std::string& extension) {
  std::string candidate = base;
  for (int counter = 0; counter <= kMaxCounter; ++counter) {
    if (!PictureNameTaken(folder, candidate)) {
      const auto host = imaging::PicturePath(PicturePathOf(folder, candidate, extension));
      if (!host) return std::nullopt;
      // O_EXCL makes checking and creating one step, so a file that appeared after the test above
      // makes the open fail instead of being reused.
      const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        return candidate;
      }
      // EEXIST means the name was just taken, so the next one is tried; another error, such as a
      // missing folder, would recur for each name.
      if (errno != EEXIST) return std::nullopt;
    }
    char suffix[16];
    // The suffix serves the next round: counter 0 tests the bare base and then builds base000,
    // while counter 1000 builds base1000.
    std::snprintf(suffix, sizeof suffix, "%03d", counter);
    candidate = base + suffix;
  }
  return std::nullopt;
}

void DropEmptyPicture(const std::string& path) {
  const auto host = imaging::PicturePath(path);
  std::error_code error;
  // If the size cannot be read, file_size returns the largest value rather than 0, so the file is
  // kept.
  if (host && std::filesystem::is_regular_file(*host, error) &&
      std::filesystem::file_size(*host, error) == 0) {
    std::filesystem::remove(*host, error);
  }
}
