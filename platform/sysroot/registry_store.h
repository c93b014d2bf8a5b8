#pragma once
/*
 * The registry: one SQLite database in the sysroot, shared by every process of the machine.
 *
 * Promises:
 * - Hives HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, each a root key. Keys are addressed by
 *   backslash-separated paths relative to a key; a single trailing backslash is allowed, an empty
 *   path is the key itself. Key and value names compare without regard to case (Unicode upper-case
 *   mapping) and keep the case they were created with. The empty value name is the default value.
 * - Sub-keys and values enumerate by index in case-insensitive name order (upper-cased names
 *   compared by code point), which is stable while nothing is added or removed.
 * - Every call is atomic: it runs in one SQLite transaction (writes take the write lock up front,
 *   so they never fail on a lock upgrade), and `setValues` applies a whole batch or nothing.
 * - Several processes and threads may use the database at once: WAL journal, a busy time-out of
 *   ten seconds, and one connection per store guarded by a mutex. All SQL is parameterised.
 * - A key is identified by a stable id. An id whose key has since been deleted gives KeyDeleted;
 *   a key created later under the same path gets a new id.
 * - A failure hook, when set, is asked at the start of every call and can make it fail with
 *   StoreFailure before anything is touched (for error-path tests).
 * Does not: keep security descriptors, last-write times, volatile keys, symbolic links or change
 * notifications; limit data sizes beyond SQLite's own limits.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sysroot/registry_value.h"

struct sqlite3;

namespace tethra::sysroot {

using KeyId = int64_t;

enum class Hive { LocalMachine, CurrentUser };

// The root key of a hive; the same id in every process.
constexpr KeyId hiveKey(Hive hive) {
  return hive == Hive::LocalMachine ? 1 : 2;
}

enum class RegistryResult {
  Ok,
  NotFound,         // key or value does not exist
  KeyDeleted,       // the key behind this id has been deleted
  InvalidName,      // empty or over-long name, backslash in a key name, NUL, bad UTF-8, bad path
  HasSubkeys,       // deleteKey of a key that still has sub-keys
  NoMoreEntries,    // enumeration index past the end
  InvalidArgument,  // e.g. deleting a hive root
  StoreFailure,     // SQLite error, or a failure injected by the hook
};

const char* toString(RegistryResult result);

enum class RegistryOperation {
  OpenKey,
  CreateKey,
  DeleteKey,
  SetValue,
  GetValue,
  DeleteValue,
  EnumerateKey,
  EnumerateValue,
  SetValues,
};

// Returns true to make the call fail with StoreFailure. Called with the store's lock held: it must
// not call back into the store.
using RegistryFailureHook = std::function<bool(RegistryOperation)>;

// One line of a batch write: the key is created when missing; without a value name only the key.
struct RegistryEntry {
  Hive hive = Hive::LocalMachine;
  std::string keyPath;
  std::optional<std::string> valueName;
  RegistryValue value;
};

// Limits of the platform, in UTF-16 units.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

class RegistryStore {
 public:
  // Opens (creating when missing) the database at `file`. Returns null and a reason on failure.
  static std::shared_ptr<RegistryStore> open(const std::filesystem::path& file, std::string* error = nullptr);

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  RegistryResult openKey(KeyId parent, std::string_view path, KeyId& key);
  // Opens the key, creating it and any missing keys on the way; `created` tells whether the last
  // one was new.
  RegistryResult createKey(KeyId parent, std::string_view path, KeyId& key, bool* created = nullptr);
  // Deletes a key without sub-keys, with its values.
  RegistryResult deleteKey(KeyId parent, std::string_view path);
  // Deletes a key with all its sub-keys and values.
  RegistryResult deleteTree(KeyId parent, std::string_view path);

  RegistryResult setValue(KeyId key, std::string_view name, const RegistryValue& value);
  RegistryResult getValue(KeyId key, std::string_view name, RegistryValue& value);
  RegistryResult deleteValue(KeyId key, std::string_view name);

  RegistryResult enumerateKey(KeyId key, uint32_t index, std::string& name);
  RegistryResult enumerateValue(KeyId key, uint32_t index, std::string& name, RegistryValue& value);

  // Writes every entry, creating keys as needed, in one transaction.
  RegistryResult setValues(std::span<const RegistryEntry> entries);

  void setFailureHook(RegistryFailureHook hook);

  // The SQLite message of the last StoreFailure, for diagnostics.
  std::string lastError() const;

 private:
  explicit RegistryStore(sqlite3* db);

  class Transaction;
  RegistryResult begin(RegistryOperation op);
  RegistryResult fail(const char* what);
  RegistryResult keyExists(KeyId key);
  RegistryResult findChild(KeyId parent, std::string_view name, KeyId& child);
  RegistryResult walk(KeyId parent, std::string_view path, bool create, KeyId& key, bool* created);
  RegistryResult writeValue(KeyId key, std::string_view name, const RegistryValue& value);
  RegistryResult removeKey(KeyId parent, std::string_view path, bool recursive);

  mutable std::mutex mutex_;
  sqlite3* db_;
  RegistryFailureHook failureHook_;
  std::string lastError_;
};

// Splits "HKLM\Some\Path" (or HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER; any case) into its hive
// and the path below it. Returns false when the hive name is unknown.
bool parseRootedPath(std::string_view rooted, Hive& hive, std::string& path);

}  // namespace tethra::sysroot
