#pragma once
/*
 * Loading a library and finding its entry points: LoadLibraryA, GetProcAddress (by name or by ordinal
 * through MAKEINTRESOURCEA), FreeLibrary.
 *
 * Promises: only libraries that a stand-in registered (registerLibrary) can be loaded; names compare
 * without case. Each successful load counts one reference and gives the library's handle; FreeLibrary
 * drops one. A name that is not registered gives NULL with ERROR_MOD_NOT_FOUND; an entry the library does
 * not export gives NULL with ERROR_PROC_NOT_FOUND. A library unregistered while loaded keeps its handle
 * valid until the last FreeLibrary.
 * Does not: load code from files, run initialisation routines, or give the same handle to two
 * registrations of one name.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

inline const char* MAKEINTRESOURCEA(WORD ordinal) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(ordinal));
}

HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* nameOrOrdinal);
BOOL FreeLibrary(HMODULE module);

namespace win32 {

struct LibraryExport {
  WORD ordinal;      // 0 for none
  std::string name;  // empty for an export by ordinal only
  FARPROC entry;
};

// Makes `name` loadable with these exports (replacing an earlier registration of the name).
void registerLibrary(const std::string& name, std::vector<LibraryExport> exports);
void unregisterLibrary(const std::string& name);
// References held now on the library of this name (0 when not loaded).
unsigned libraryLoadCount(const std::string& name);

}  // namespace win32
