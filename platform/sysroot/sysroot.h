#pragma once
/*
 * The sysroot: the machine state shared by every process, one folder.
 *
 * Promises: the root is $TETHRA_SYSROOT when set (made absolute), else $XDG_STATE_HOME/tethra
 * (when that is an absolute path), else ~/.local/state/tethra. The environment is read on every
 * call, so a test that points TETHRA_SYSROOT elsewhere moves every path, and the registry with them.
 * The root and all the folders below are created on first use:
 *   registry.db                      the registry (see registry_store.h)
 *   Program Files/Tethra/res/        the program folder and its resources
 *   AppData/Roaming/                 the per-user application-data folder
 *   Windows/INF/                     installed INF files
 *   Windows/System32/drivers/        installed driver files
 *   run/devices/                     control-device sockets, one folder per interface GUID
 * `registry()` gives the process's one store for the current root, opened on first use; a child
 * created by fork never uses the connection it inherited (it opens its own).
 * Does not: lock the folder against other users, or clean anything up (see scoped_sysroot.h).
 * The path functions throw std::runtime_error (or std::filesystem::filesystem_error) when no root
 * can be found or created.
 */
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/sysroot/registry_store.h"

namespace tethra::sysroot {

std::filesystem::path root();
std::filesystem::path registryFile();
std::filesystem::path programFolder();
std::filesystem::path resourceFolder();
std::filesystem::path appDataFolder();
std::filesystem::path windowsFolder();
std::filesystem::path infFolder();
std::filesystem::path driversFolder();
std::filesystem::path runFolder();
std::filesystem::path devicesRunFolder();

// "<run/devices>/{GUID}/<instance>" for an interface GUID written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (hex digits in either case; the path uses upper case). Empty for any other text, so a name from
// a caller can never reach outside the folder.
std::filesystem::path deviceInterfaceSocket(std::string_view interfaceGuid, unsigned instance);

// For a program's start: whether the root and its folders exist or can be made. When not, one line
// "<program>: no usable machine state folder (<reason>); set TETHRA_SYSROOT to a folder it can write"
// goes to `to` and the answer is false, so the program ends with its failure code instead of an
// exception from a path function later on.
bool usableRoot(const char* program, std::FILE* to = stderr);

// The registry store of the current root; null (with the reason on stderr) when it cannot be opened.
std::shared_ptr<RegistryStore> registry();

// Drops this process's cached store and folder check; the next use opens the database again and
// makes sure the folders exist.
void closeRegistry();

}  // namespace tethra::sysroot
