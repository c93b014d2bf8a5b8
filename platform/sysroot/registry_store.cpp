#include "platform/sysroot/registry_store.h"

#include <locale.h>
#include <sqlite3.h>
#include <wctype.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/sysroot/utf16.h"

namespace tethra::sysroot {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS registry_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES registry_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS registry_values(
  key INTEGER NOT NULL REFERENCES registry_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, folded));
INSERT OR IGNORE INTO registry_keys(id, parent, name, folded)
  VALUES(1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
        (2, NULL, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER');
)sql";

// The platform compares names by upper-casing each UTF-16 unit; the C.UTF-8 locale gives the
// Unicode mapping independent of the user's locale. Without it only ASCII is folded.
locale_t caseLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char16_t upcase(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  if (const locale_t locale = caseLocale()) {
    const wint_t upper = towupper_l(unit, locale);
    if (upper <= 0xFFFF && (upper < 0xD800 || upper > 0xDFFF)) return static_cast<char16_t>(upper);
    return unit;
  }
  return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// Checks a name and gives its folded form; `isKey` forbids the empty name and backslashes.
bool foldName(std::string_view name, bool isKey, std::string& folded) {
  if (isKey && name.empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (isKey && name.find('\\') != std::string_view::npos) return false;
  if (!isValidUtf8(name)) return false;
  std::u16string units = utf8ToUtf16(name);
  if (units.size() > (isKey ? kMaxKeyNameLength : kMaxValueNameLength)) return false;
  for (auto& unit : units) unit = upcase(unit);
  folded = utf16ToUtf8(units);
  return true;
}

// Splits a relative key path; a single trailing backslash is ignored, other empty parts are invalid.
bool splitPath(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  if (path.size() > 1 && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (part.empty()) return false;
    parts.push_back(part);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// One prepared statement; finalised on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr && bindOk_; }
  Statement& bind(int index, int64_t value) {
    if (stmt_) bindOk_ &= sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  Statement& bind(int index, std::string_view text) {
    if (stmt_)
      bindOk_ &= sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Statement& bindBlob(int index, const std::vector<uint8_t>& data) {
    if (!stmt_) return *this;
    // A zero-length blob bound from a null pointer would become NULL.
    const int rc = data.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                : sqlite3_bind_blob(stmt_, index, data.data(), static_cast<int>(data.size()),
                                                    SQLITE_TRANSIENT);
    bindOk_ &= rc == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok() ? sqlite3_step(stmt_) : SQLITE_ERROR; }

  int64_t columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string columnText(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column))
                : std::string();
  }
  std::vector<uint8_t> columnBlob(int column) const {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool bindOk_ = true;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string errorText(sqlite3* db, const char* what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

}  // namespace

// A read transaction or a write transaction that holds the write lock from its start; rolled back
// unless committed.
class RegistryStore::Transaction {
 public:
  Transaction(sqlite3* db, bool write) : db_(db) { open_ = exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  ~Transaction() {
    if (open_) exec(db_, "ROLLBACK");
  }
  bool ok() const { return open_; }
  bool commit() {
    if (!exec(db_, "COMMIT")) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

const char* toString(RegistryResult result) {
  switch (result) {
    case RegistryResult::Ok:
      return "Ok";
    case RegistryResult::NotFound:
      return "NotFound";
    case RegistryResult::KeyDeleted:
      return "KeyDeleted";
    case RegistryResult::InvalidName:
      return "InvalidName";
    case RegistryResult::HasSubkeys:
      return "HasSubkeys";
    case RegistryResult::NoMoreEntries:
      return "NoMoreEntries";
    case RegistryResult::InvalidArgument:
      return "InvalidArgument";
    case RegistryResult::StoreFailure:
      return "StoreFailure";
  }
  return "?";
}

std::shared_ptr<RegistryStore> RegistryStore::open(const std::filesystem::path& file, std::string* error) {
  sqlite3* db = nullptr;
  const auto failWith = [&](const std::string& why) -> std::shared_ptr<RegistryStore> {
    if (error) *error = why;
    sqlite3_close_v2(db);
    return nullptr;
  };
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return failWith(db ? errorText(db, "open") : "open: out of memory");
  // The time-out must be in place before anything that may meet another process's lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Processes creating the file at once: the switch to WAL can meet another's lock without the busy
  // handler waiting for it (an error, or the old mode answered), so it is tried again within the same
  // time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement journal(db, "PRAGMA journal_mode=WAL");
    const int rc = journal.step();
    if (rc == SQLITE_ROW && journal.columnText(0) == "wal") break;
    const int code = sqlite3_errcode(db) & 0xFF;
    const bool retry = rc == SQLITE_ROW || code == SQLITE_BUSY || code == SQLITE_LOCKED;
    if (!retry || std::chrono::steady_clock::now() >= deadline) return failWith(errorText(db, "journal mode"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // WAL with NORMAL sync survives a crashed process; only a power cut may lose the last commits.
  if (!exec(db, "PRAGMA synchronous=NORMAL") || !exec(db, "PRAGMA foreign_keys=ON"))
    return failWith(errorText(db, "pragmas"));

  if (!exec(db, "BEGIN IMMEDIATE")) return failWith(errorText(db, "schema"));
  int version = 0;
  {
    Statement query(db, "PRAGMA user_version");
    if (query.step() != SQLITE_ROW) {
      exec(db, "ROLLBACK");
      return failWith(errorText(db, "schema version"));
    }
    version = static_cast<int>(query.columnInt(0));
  }
  if (version > kSchemaVersion) {
    exec(db, "ROLLBACK");
    return failWith("schema version " + std::to_string(version) + " is newer than this program");
  }
  if (!exec(db, kSchema) || !exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) ||
      !exec(db, "COMMIT")) {
    const std::string why = errorText(db, "schema");
    exec(db, "ROLLBACK");
    return failWith(why);
  }
  return std::shared_ptr<RegistryStore>(new RegistryStore(db));
}

RegistryStore::RegistryStore(sqlite3* db) : db_(db) {}

RegistryStore::~RegistryStore() {
  sqlite3_close_v2(db_);
}

void RegistryStore::setFailureHook(RegistryFailureHook hook) {
  std::lock_guard lock(mutex_);
  failureHook_ = std::move(hook);
}

std::string RegistryStore::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

RegistryResult RegistryStore::begin(RegistryOperation op) {
  if (failureHook_ && failureHook_(op)) {
    lastError_ = "injected failure";
    return RegistryResult::StoreFailure;
  }
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::fail(const char* what) {
  lastError_ = errorText(db_, what);
  return RegistryResult::StoreFailure;
}

RegistryResult RegistryStore::keyExists(KeyId key) {
  Statement query(db_, "SELECT 1 FROM registry_keys WHERE id = ?1");
  query.bind(1, key);
  switch (query.step()) {
    case SQLITE_ROW:
      return RegistryResult::Ok;
    case SQLITE_DONE:
      return RegistryResult::KeyDeleted;
    default:
      return fail("key lookup");
  }
}

RegistryResult RegistryStore::findChild(KeyId parent, std::string_view folded, KeyId& child) {
  Statement query(db_, "SELECT id FROM registry_keys WHERE parent = ?1 AND folded = ?2");
  query.bind(1, parent).bind(2, folded);
  switch (query.step()) {
    case SQLITE_ROW:
      child = query.columnInt(0);
      return RegistryResult::Ok;
    case SQLITE_DONE:
      return RegistryResult::NotFound;
    default:
      return fail("key lookup");
  }
}

RegistryResult RegistryStore::walk(KeyId parent, std::string_view path, bool create, KeyId& key,
                                   bool* created) {
  if (created) *created = false;
  std::vector<std::string_view> parts;
  if (!splitPath(path, parts)) return RegistryResult::InvalidName;
  std::vector<std::string> folded(parts.size());
  for (size_t i = 0; i < parts.size(); ++i)
    if (!foldName(parts[i], true, folded[i])) return RegistryResult::InvalidName;

  if (const RegistryResult r = keyExists(parent); r != RegistryResult::Ok) return r;
  KeyId current = parent;
  for (size_t i = 0; i < parts.size(); ++i) {
    KeyId child = 0;
    RegistryResult r = findChild(current, folded[i], child);
    if (r == RegistryResult::NotFound && create) {
      Statement insert(db_, "INSERT INTO registry_keys(parent, name, folded) VALUES(?1, ?2, ?3)");
      insert.bind(1, current).bind(2, parts[i]).bind(3, folded[i]);
      if (insert.step() != SQLITE_DONE) return fail("create key");
      child = sqlite3_last_insert_rowid(db_);
      if (created && i + 1 == parts.size()) *created = true;
      r = RegistryResult::Ok;
    }
    if (r != RegistryResult::Ok) return r;
    current = child;
  }
  key = current;
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::openKey(KeyId parent, std::string_view path, KeyId& key) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::OpenKey); r != RegistryResult::Ok) return r;
  Transaction tx(db_, false);
  if (!tx.ok()) return fail("begin");
  KeyId found = 0;
  const RegistryResult r = walk(parent, path, false, found, nullptr);
  if (r != RegistryResult::Ok) return r;
  if (!tx.commit()) return fail("commit");
  key = found;
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::createKey(KeyId parent, std::string_view path, KeyId& key, bool* created) {
  std::lock_guard lock(mutex_);
  if (created) *created = false;
  if (const RegistryResult r = begin(RegistryOperation::CreateKey); r != RegistryResult::Ok) return r;
  Transaction tx(db_, true);
  if (!tx.ok()) return fail("begin");
  KeyId found = 0;
  bool isNew = false;
  const RegistryResult r = walk(parent, path, true, found, &isNew);
  if (r != RegistryResult::Ok) return r;
  if (!tx.commit()) return fail("commit");
  key = found;
  if (created) *created = isNew;
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::removeKey(KeyId parent, std::string_view path, bool recursive) {
  KeyId key = 0;
  if (const RegistryResult r = walk(parent, path, false, key, nullptr); r != RegistryResult::Ok) return r;
  if (key == hiveKey(Hive::LocalMachine) || key == hiveKey(Hive::CurrentUser))
    return RegistryResult::InvalidArgument;
  if (!recursive) {
    Statement query(db_, "SELECT 1 FROM registry_keys WHERE parent = ?1 LIMIT 1");
    query.bind(1, key);
    const int rc = query.step();
    if (rc == SQLITE_ROW) return RegistryResult::HasSubkeys;
    if (rc != SQLITE_DONE) return fail("delete key");
  }
  // Sub-keys and values go with it through the cascading foreign keys.
  Statement remove(db_, "DELETE FROM registry_keys WHERE id = ?1");
  remove.bind(1, key);
  if (remove.step() != SQLITE_DONE) return fail("delete key");
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::deleteKey(KeyId parent, std::string_view path) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::DeleteKey); r != RegistryResult::Ok) return r;
  Transaction tx(db_, true);
  if (!tx.ok()) return fail("begin");
  if (const RegistryResult r = removeKey(parent, path, false); r != RegistryResult::Ok) return r;
  return tx.commit() ? RegistryResult::Ok : fail("commit");
}

RegistryResult RegistryStore::deleteTree(KeyId parent, std::string_view path) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::DeleteKey); r != RegistryResult::Ok) return r;
  Transaction tx(db_, true);
  if (!tx.ok()) return fail("begin");
  if (const RegistryResult r = removeKey(parent, path, true); r != RegistryResult::Ok) return r;
  return tx.commit() ? RegistryResult::Ok : fail("commit");
}

RegistryResult RegistryStore::writeValue(KeyId key, std::string_view name, const RegistryValue& value) {
  std::string folded;
  if (!foldName(name, false, folded)) return RegistryResult::InvalidName;
  if (const RegistryResult r = keyExists(key); r != RegistryResult::Ok) return r;
  // An existing value keeps the spelling of its name; only type and data change.
  Statement upsert(db_,
                   "INSERT INTO registry_values(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  upsert.bind(1, key)
      .bind(2, name)
      .bind(3, folded)
      .bind(4, static_cast<int64_t>(value.type))
      .bindBlob(5, value.data);
  if (upsert.step() != SQLITE_DONE) return fail("set value");
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::setValue(KeyId key, std::string_view name, const RegistryValue& value) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::SetValue); r != RegistryResult::Ok) return r;
  Transaction tx(db_, true);
  if (!tx.ok()) return fail("begin");
  if (const RegistryResult r = writeValue(key, name, value); r != RegistryResult::Ok) return r;
  return tx.commit() ? RegistryResult::Ok : fail("commit");
}

RegistryResult RegistryStore::setValues(std::span<const RegistryEntry> entries) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::SetValues); r != RegistryResult::Ok) return r;
  Transaction tx(db_, true);
  if (!tx.ok()) return fail("begin");
  for (const RegistryEntry& entry : entries) {
    KeyId key = 0;
    if (const RegistryResult r = walk(hiveKey(entry.hive), entry.keyPath, true, key, nullptr);
        r != RegistryResult::Ok)
      return r;
    if (!entry.valueName) continue;
    if (const RegistryResult r = writeValue(key, *entry.valueName, entry.value); r != RegistryResult::Ok)
      return r;
  }
  return tx.commit() ? RegistryResult::Ok : fail("commit");
}

RegistryResult RegistryStore::getValue(KeyId key, std::string_view name, RegistryValue& value) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::GetValue); r != RegistryResult::Ok) return r;
  std::string folded;
  if (!foldName(name, false, folded)) return RegistryResult::InvalidName;
  Transaction tx(db_, false);
  if (!tx.ok()) return fail("begin");
  Statement query(db_, "SELECT type, data FROM registry_values WHERE key = ?1 AND folded = ?2");
  query.bind(1, key).bind(2, folded);
  const int rc = query.step();
  if (rc == SQLITE_DONE) {
    const RegistryResult r = keyExists(key);
    return r == RegistryResult::Ok ? RegistryResult::NotFound : r;
  }
  if (rc != SQLITE_ROW) return fail("get value");
  RegistryValue found;
  found.type = static_cast<uint32_t>(query.columnInt(0));
  found.data = query.columnBlob(1);
  if (!tx.commit()) return fail("commit");
  value = std::move(found);
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::deleteValue(KeyId key, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::DeleteValue); r != RegistryResult::Ok) return r;
  std::string folded;
  if (!foldName(name, false, folded)) return RegistryResult::InvalidName;
  Transaction tx(db_, true);
  if (!tx.ok()) return fail("begin");
  Statement remove(db_, "DELETE FROM registry_values WHERE key = ?1 AND folded = ?2");
  remove.bind(1, key).bind(2, folded);
  if (remove.step() != SQLITE_DONE) return fail("delete value");
  if (sqlite3_changes(db_) == 0) {
    const RegistryResult r = keyExists(key);
    return r == RegistryResult::Ok ? RegistryResult::NotFound : r;
  }
  return tx.commit() ? RegistryResult::Ok : fail("commit");
}

RegistryResult RegistryStore::enumerateKey(KeyId key, uint32_t index, std::string& name) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::EnumerateKey); r != RegistryResult::Ok) return r;
  Transaction tx(db_, false);
  if (!tx.ok()) return fail("begin");
  if (const RegistryResult r = keyExists(key); r != RegistryResult::Ok) return r;
  Statement query(db_, "SELECT name FROM registry_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
  query.bind(1, key).bind(2, static_cast<int64_t>(index));
  const int rc = query.step();
  if (rc == SQLITE_DONE) return RegistryResult::NoMoreEntries;
  if (rc != SQLITE_ROW) return fail("enumerate keys");
  std::string found = query.columnText(0);
  if (!tx.commit()) return fail("commit");
  name = std::move(found);
  return RegistryResult::Ok;
}

RegistryResult RegistryStore::enumerateValue(KeyId key, uint32_t index, std::string& name,
                                             RegistryValue& value) {
  std::lock_guard lock(mutex_);
  if (const RegistryResult r = begin(RegistryOperation::EnumerateValue); r != RegistryResult::Ok) return r;
  Transaction tx(db_, false);
  if (!tx.ok()) return fail("begin");
  if (const RegistryResult r = keyExists(key); r != RegistryResult::Ok) return r;
  Statement query(
      db_, "SELECT name, type, data FROM registry_values WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
  query.bind(1, key).bind(2, static_cast<int64_t>(index));
  const int rc = query.step();
  if (rc == SQLITE_DONE) return RegistryResult::NoMoreEntries;
  if (rc != SQLITE_ROW) return fail("enumerate values");
  std::string foundName = query.columnText(0);
  RegistryValue found;
  found.type = static_cast<uint32_t>(query.columnInt(1));
  found.data = query.columnBlob(2);
  if (!tx.commit()) return fail("commit");
  name = std::move(foundName);
  value = std::move(found);
  return RegistryResult::Ok;
}

bool parseRootedPath(std::string_view rooted, Hive& hive, std::string& path) {
  const size_t slash = rooted.find('\\');
  const std::string_view head = rooted.substr(0, slash);
  std::string upper(head);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "HKLM" || upper == "HKEY_LOCAL_MACHINE") {
    hive = Hive::LocalMachine;
  } else if (upper == "HKCU" || upper == "HKEY_CURRENT_USER") {
    hive = Hive::CurrentUser;
  } else {
    return false;
  }
  path = slash == std::string_view::npos ? std::string() : std::string(rooted.substr(slash + 1));
  return true;
}

}  // namespace tethra::sysroot
