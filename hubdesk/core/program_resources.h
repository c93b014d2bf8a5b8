#pragma once
// The program's resource files: the program copy of "HubDesk_Setting.ini" and the language texts
// "HubDesk_<code>.ini" for EN, DE, RU, JA, SC and TC, kept in hubdesk/core/res and built into the program.
// Installing them is what the installation does for the program's "res" folder; tests and the program
// itself call the same function.
#include <cstddef>
#include <string>
#include <string_view>

struct ProgramResourceFile {
  const char* name;
  std::string_view content;
};

extern const ProgramResourceFile kProgramResourceFiles[];
extern const size_t kProgramResourceFileCount;

// Writes every resource file into the sysroot's program resource folder (Program Files/Tethra/res),
// replacing what is there. False, with the reason in `error`, when a file cannot be written.
bool InstallProgramResources(std::string* error = nullptr);
