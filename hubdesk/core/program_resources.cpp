/*
 * Writes the built-in files one by one into the resource folder and stops at the first failure,
 * leaving those already written in place.
 */
#include "hubdesk/core/program_resources.h"

#include <fstream>

#include "platform/sysroot/sysroot.h"

bool InstallProgramResources(std::string* error) {
  const std::filesystem::path folder = tethra::sysroot::resourceFolder();
  for (size_t i = 0; i < kProgramResourceFileCount; ++i) {
    const ProgramResourceFile& file = kProgramResourceFiles[i];
    std::ofstream out(folder / file.name, std::ios::binary | std::ios::trunc);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
    // Closing flushes the buffer, so the check below also catches late write errors.
    out.close();
    if (!out) {
      if (error) *error = "cannot write " + (folder / file.name).string();
      return false;
    }
  }
  return true;
}
