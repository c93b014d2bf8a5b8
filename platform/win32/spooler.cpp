/*
 * Keeps printer queues as registry keys and print jobs as small text files in a spool folder, and
 * serves both through the platform's printer calls. canonicalQueue turns a caller's name into the
 * registry's spelling; job files carry that spelling, and jobsOf matches it exactly. A printer
 * handle holds just the queue name, so registry and folder are read afresh on each query.
 * GetPrinterW and the Enum calls first collect their data, then measure it, check the caller's
 * buffer with fits, and fill it through RecordBuffer.
 */
#include "platform/win32/spooler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/handle_table.h"

namespace fs = std::filesystem;
using tethra::sysroot::Hive;
using tethra::sysroot::hiveKey;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

namespace {

constexpr char kPrinters[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
constexpr size_t kMaxQueueName = 255;
// A job file is a few short lines; anything far larger is not one of ours.
constexpr uintmax_t kMaxJobFile = 16 * 1024;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Holds the canonical name rather than a key id. When the queue is removed while a handle is open,
// GetPrinterW therefore fails with ERROR_INVALID_PRINTER_NAME, because readQueue no longer finds
// the key.
struct PrinterObject final : win32::Object {
  explicit PrinterObject(std::string queue) : queue(std::move(queue)) {}
  bool closableByCloseHandle() const override { return false; }
  std::string queue;
};

// A name is a single key level in the registry and a single line in a job file, so a backslash or
// a line break would split it. The length counts UTF-16 units, not bytes: 200 letters of two UTF-8
// bytes each are 400 bytes but pass as 200 units.
bool validQueueName(const std::string& name) {
  if (name.empty() || name.find_first_of("\\,\r\n") != std::string::npos) return false;
  bool valid = true;
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(name, &valid);
  return valid && wide.size() <= kMaxQueueName && wide.find(u'\0') == std::u16string::npos;
}

// Document and user are written as one line each in a job file; a line break inside them would
// begin a new line that readJob takes for another field.
bool validText(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos && tethra::sysroot::isValidUtf8(text) &&
         text.find('\0') == std::string::npos;
}

std::shared_ptr<tethra::sysroot::RegistryStore> store() {
  return tethra::sysroot::registry();
}

// The queue's name as the registry spells it; nothing when there is no such queue.
std::optional<std::string> canonicalQueue(const std::string& name) {
  if (!validQueueName(name)) return std::nullopt;
  auto registry = store();
  if (!registry) return std::nullopt;
  KeyId printers = 0, queue = 0;
  // Opening by name gives an id but not the stored spelling, so the sub-keys are then walked until
  // one opens to the same id. Its enumerated name is what jobsOf and the job files rely on.
  if (registry->openKey(hiveKey(Hive::LocalMachine), kPrinters, printers) != RegistryResult::Ok ||
      registry->openKey(printers, name, queue) != RegistryResult::Ok) {
    return std::nullopt;
  }
  std::string candidate;
  for (uint32_t index = 0; registry->enumerateKey(printers, index, candidate) == RegistryResult::Ok;
       ++index) {
    KeyId id = 0;
    if (registry->openKey(printers, candidate, id) == RegistryResult::Ok && id == queue) return candidate;
  }
  return std::nullopt;
}

struct QueueDetails {
  std::string port;
  std::string driver;
  DWORD status = 0;
};

// Only a missing store or key, or an invalid name, gives nothing. A value that is absent or does
// not convert leaves its field empty or 0, so a partly filled queue can still be read.
std::optional<QueueDetails> readQueue(const std::string& name) {
  auto registry = store();
  KeyId key = 0;
  if (!registry || !validQueueName(name) ||
      registry->openKey(hiveKey(Hive::LocalMachine), std::string(kPrinters) + "\\" + name, key) !=
          RegistryResult::Ok) {
    return std::nullopt;
  }
  QueueDetails details;
  RegistryValue value;
  if (registry->getValue(key, "Port", value) == RegistryResult::Ok)
    details.port = value.asString().value_or("");
  if (registry->getValue(key, "Printer Driver", value) == RegistryResult::Ok) {
    details.driver = value.asString().value_or("");
  }
  if (registry->getValue(key, "Status", value) == RegistryResult::Ok)
    details.status = value.asDword().value_or(0);
  return details;
}

fs::path spoolFolder() {
  const fs::path folder = tethra::sysroot::windowsFolder() / "System32" / "spool" / "PRINTERS";
  std::error_code ignored;
  // Creating the folder on each call lets a first job or a first listing work without any setup.
  // An error is ignored here and shows up when the folder is used.
  fs::create_directories(folder, ignored);
  return folder;
}

// The id of a job file's name ("<id>.SHD"), or 0.
DWORD jobIdOf(const fs::path& file) {
  // This also skips the temporary files of addJob, whose names have no extension.
  if (file.extension() != ".SHD") return 0;
  const std::string stem = file.stem().string();
  DWORD id = 0;
  const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  // The whole stem must be a number that fits: "12.SHD" gives 12, while "12a.SHD" stops before the
  // letter and gives 0. Since 0 means no job, addJob starts its ids at 1.
  return error == std::errc() && end == stem.data() + stem.size() ? id : 0;
}

// Reads "name=value" lines in any order. Lines without an equals sign and unknown names are
// skipped, and a number that does not parse leaves its field as it was. A file that names no queue
// is not taken as a job.
std::optional<win32::spooler::Job> readJob(const fs::path& file, DWORD id) {
  std::error_code error;
  const uintmax_t size = fs::file_size(file, error);
  if (error || size > kMaxJobFile) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;  // removed meanwhile
  win32::spooler::Job job;
  job.id = id;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first equals sign splits the line, so "document=a=b" keeps "a=b" as the title.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "queue")
      job.queue = std::move(value);
    else if (key == "document")
      job.document = std::move(value);
    else if (key == "user")
      job.user = std::move(value);
    else if (key == "pages")
      std::from_chars(value.data(), value.data() + value.size(), job.pages);
    else if (key == "submitted")
      std::from_chars(value.data(), value.data() + value.size(), job.submitted);
  }
  if (job.queue.empty()) return std::nullopt;
  return job;
}

// Every job of the spool folder, oldest first.
std::vector<win32::spooler::Job> allJobs() {
  std::vector<win32::spooler::Job> found;
  std::error_code error;
  // With the error code given, a folder that cannot be opened yields an empty range instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(spoolFolder(), error)) {
    const DWORD id = jobIdOf(entry.path());
    if (id == 0) continue;
    if (auto job = readJob(entry.path(), id)) found.push_back(std::move(*job));
  }
  // Directory order is unspecified. addJob gives each new job an id above those present, so
  // ordering by id restores the order of arrival, on which the positions in EnumJobsW depend.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return found;
}

// The comparison is byte for byte, so the name must come from canonicalQueue.
std::vector<win32::spooler::Job> jobsOf(const std::string& canonical) {
  std::vector<win32::spooler::Job> result;
  for (auto& job : allJobs()) {
    if (job.queue == canonical) result.push_back(std::move(job));
  }
  return result;
}

// Lays out fixed records followed by their strings, as the platform fills a caller's buffer. The first
// pass only measures; `place` then copies a string into the space after the records.
class RecordBuffer {
 public:
  // next_ starts right behind the records. Two records of 100 bytes with 30 bytes of strings give
  // a size of 230 and a first string at offset 100. The buffer is not touched here, so it may be
  // null while only measuring.
  RecordBuffer(BYTE* buffer, size_t fixedSize, size_t stringBytes)
      : buffer_(buffer), next_(fixedSize), size_(fixedSize + stringBytes) {}

  // Counts the terminator too: "LPT1" needs (4 + 1) * 2 = 10 bytes. This must agree with what
  // place writes, or the strings would run past the size that fits has checked.
  static size_t bytesOf(const std::string& text) {
    return (tethra::sysroot::utf8ToUtf16(text).size() + 1) * sizeof(WCHAR);
  }

  size_t size() const { return size_; }

  // Makes no bounds check of its own: call it only after fits has returned true, and only for
  // strings that were measured. The result points into the caller's buffer and is valid as long as
  // that buffer is.
  WCHAR* place(const std::string& text) {
    const std::u16string wide = tethra::sysroot::utf8ToUtf16(text);
    auto* target = reinterpret_cast<WCHAR*>(buffer_ + next_);
    std::memcpy(target, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    next_ += (wide.size() + 1) * sizeof(WCHAR);
    return target;
  }

 private:
  BYTE* buffer_;
  size_t next_;
  size_t size_;
};

// The two-call size check shared by every enumeration: false (with the error set) when the records do
// not fit.
bool fits(size_t needed, DWORD bufferSize, DWORD* neededOut, BYTE* buffer) {
  // The size goes out before the test, so a first call with a null buffer learns it although the
  // call fails.
  if (neededOut) *neededOut = static_cast<DWORD>(needed);
  if (buffer == nullptr || bufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

// Gives the time in UTC. tm counts years from 1900 and months from 0, so a tm_year of 100 and a
// tm_mon of 0 become 2000 and 1; milliseconds stay 0.
SYSTEMTIME systemTimeOf(time_t seconds) {
  tm parts{};
  gmtime_r(&seconds, &parts);
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(parts.tm_year + 1900);
  time.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  time.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  time.wDay = static_cast<WORD>(parts.tm_mday);
  time.wHour = static_cast<WORD>(parts.tm_hour);
  time.wMinute = static_cast<WORD>(parts.tm_min);
  time.wSecond = static_cast<WORD>(parts.tm_sec);
  return time;
}

}  // namespace

// The handle stores the canonical name, whichever spelling the caller used. *printer is cleared
// before the name is looked at, so it is null after a failed lookup. ClosePrinter must release the
// handle, since the object refuses CloseHandle.
BOOL OpenPrinterW(const WCHAR* printerName, HANDLE* printer, PRINTER_DEFAULTSW* /*defaults*/) {
  if (printer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *printer = nullptr;
  if (printerName == nullptr) return fail(ERROR_INVALID_PRINTER_NAME);
  const auto queue = canonicalQueue(tethra::sysroot::utf16ToUtf8(printerName));
  if (!queue) return fail(ERROR_INVALID_PRINTER_NAME);
  HANDLE handle = win32::insertObject(std::make_shared<PrinterObject>(*queue));
  if (handle == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  *printer = handle;
  return TRUE;
}

BOOL GetPrinterW(HANDLE printer, DWORD level, BYTE* buffer, DWORD bufferSize, DWORD* needed) {
  auto object = win32::referenceObject<PrinterObject>(printer);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (level != 2) return fail(ERROR_INVALID_LEVEL);
  const auto details = readQueue(object->queue);
  if (!details) return fail(ERROR_INVALID_PRINTER_NAME);
  const DWORD jobCount = static_cast<DWORD>(jobsOf(object->queue).size());

  // The strings measured here must be the same ones placed below; a new string field needs a
  // change in both places.
  RecordBuffer layout(buffer, sizeof(PRINTER_INFO_2W),
                      RecordBuffer::bytesOf(object->queue) + RecordBuffer::bytesOf(details->port) +
                          RecordBuffer::bytesOf(details->driver));
  if (!fits(layout.size(), bufferSize, needed, buffer)) return FALSE;
  PRINTER_INFO_2W info{};
  info.pPrinterName = layout.place(object->queue);
  info.pPortName = layout.place(details->port);
  info.pDriverName = layout.place(details->driver);
  info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
  info.Status = details->status;
  info.cJobs = jobCount;
  // The record is built in a local and copied, so fields not set above reach the caller as zero
  // and the buffer needs no alignment for this write.
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

BOOL EnumJobsW(HANDLE printer, DWORD firstJob, DWORD jobCount, DWORD level, BYTE* buffer, DWORD bufferSize,
               DWORD* needed, DWORD* returned) {
  if (returned) *returned = 0;
  auto object = win32::referenceObject<PrinterObject>(printer);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (level != 2) return fail(ERROR_INVALID_LEVEL);
  if (returned == nullptr || needed == nullptr) return fail(ERROR_INVALID_PARAMETER);

  std::vector<win32::spooler::Job> all = jobsOf(object->queue);
  std::vector<win32::spooler::Job> chosen;
  // firstJob is a zero-based position in the queue, not a job id. With five jobs, firstJob 3 and
  // jobCount 10 choose positions 3 and 4; a start past the end chooses none.
  for (size_t position = firstJob; position < all.size() && chosen.size() < jobCount; ++position) {
    chosen.push_back(all[position]);
  }
  size_t stringBytes = 0;
  for (const auto& job : chosen) {
    stringBytes += RecordBuffer::bytesOf(job.queue) + RecordBuffer::bytesOf(job.document) +
                   RecordBuffer::bytesOf(job.user);
  }
  RecordBuffer layout(buffer, chosen.size() * sizeof(JOB_INFO_2W), stringBytes);
  // This comes before fits, which would refuse a null buffer: an empty queue is a success with
  // nothing needed.
  if (chosen.empty()) {
    *needed = 0;
    return TRUE;
  }
  if (!fits(layout.size(), bufferSize, needed, buffer)) return FALSE;
  for (size_t index = 0; index < chosen.size(); ++index) {
    const auto& job = chosen[index];
    JOB_INFO_2W info{};
    info.JobId = job.id;
    info.pPrinterName = layout.place(job.queue);
    info.pDocument = layout.place(job.document);
    info.pUserName = layout.place(job.user);
    info.Status = JOB_STATUS_SPOOLING;
    // Counted from 1 over the whole queue, not over the chosen part: firstJob 3 and index 0 give
    // 4.
    info.Position = static_cast<DWORD>(firstJob + index + 1);
    info.TotalPages = job.pages;
    info.Submitted = systemTimeOf(static_cast<time_t>(job.submitted));
    std::memcpy(buffer + index * sizeof(JOB_INFO_2W), &info, sizeof info);
  }
  *returned = static_cast<DWORD>(chosen.size());
  return TRUE;
}

BOOL ClosePrinter(HANDLE printer) {
  // Only a handle holding a PrinterObject is accepted; another kind gives ERROR_INVALID_HANDLE.
  if (!win32::removeObject(printer, [](const win32::Object& o) {
        return dynamic_cast<const PrinterObject*>(&o) != nullptr;
      })) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}

BOOL EnumPrintersW(DWORD flags, const WCHAR* name, DWORD level, BYTE* buffer, DWORD bufferSize, DWORD* needed,
                   DWORD* returned) {
  if (returned) *returned = 0;
  if (returned == nullptr || needed == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (level != 5) return fail(ERROR_INVALID_LEVEL);
  if (name != nullptr && name[0] != 0) return fail(ERROR_INVALID_NAME);
  // Flags that ask for neither local nor connected printers match nothing, which is an empty
  // success and not an error.
  if ((flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS)) == 0) {
    *needed = 0;
    return TRUE;
  }
  struct Entry {
    std::string name;
    std::string port;
  };
  std::vector<Entry> entries;
  // The details are read once and kept, so measuring and placing see the same strings even when
  // the registry changes in between. A queue removed after queueNames listed it drops out here.
  for (const auto& queue : win32::spooler::queueNames()) {
    if (auto details = readQueue(queue)) entries.push_back({queue, details->port});
  }
  size_t stringBytes = 0;
  for (const auto& entry : entries) {
    stringBytes += RecordBuffer::bytesOf(entry.name) + RecordBuffer::bytesOf(entry.port);
  }
  RecordBuffer layout(buffer, entries.size() * sizeof(PRINTER_INFO_5W), stringBytes);
  if (entries.empty()) {
    *needed = 0;
    return TRUE;
  }
  if (!fits(layout.size(), bufferSize, needed, buffer)) return FALSE;
  for (size_t index = 0; index < entries.size(); ++index) {
    PRINTER_INFO_5W info{};
    info.pPrinterName = layout.place(entries[index].name);
    info.pPortName = layout.place(entries[index].port);
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    info.DeviceNotSelectedTimeout = 15000;
    info.TransmissionRetryTimeout = 45000;
    std::memcpy(buffer + index * sizeof(PRINTER_INFO_5W), &info, sizeof info);
  }
  *returned = static_cast<DWORD>(entries.size());
  return TRUE;
}

namespace win32::spooler {

// Calling this for a queue that exists overwrites its port and driver and sets its status back to
// 0. The name is checked first because it becomes part of the key path.
bool addQueue(const std::string& name, const std::string& port, const std::string& driver) {
  if (!validQueueName(name) || !validText(port) || !validText(driver))
    return fail(ERROR_INVALID_PRINTER_NAME);
  auto registry = store();
  if (!registry) return fail(ERROR_REGISTRY_IO_FAILED);
  const std::string key = std::string(kPrinters) + "\\" + name;
  const tethra::sysroot::RegistryEntry entries[] = {
      {Hive::LocalMachine, key, "Name", RegistryValue::string(name)},
      {Hive::LocalMachine, key, "Port", RegistryValue::string(port)},
      {Hive::LocalMachine, key, "Printer Driver", RegistryValue::string(driver)},
      {Hive::LocalMachine, key, "Status", RegistryValue::dword(0)},
  };
  if (registry->setValues(entries) != RegistryResult::Ok) return fail(ERROR_REGISTRY_IO_FAILED);
  return true;
}

bool removeQueue(const std::string& name) {
  const auto queue = canonicalQueue(name);
  if (!queue) return fail(ERROR_INVALID_PRINTER_NAME);
  // The jobs go before the key, so a failure in the registry step below leaves the queue in place
  // but without its jobs.
  removeJobs(*queue);
  KeyId printers = 0;
  auto registry = store();
  if (registry->openKey(hiveKey(Hive::LocalMachine), kPrinters, printers) != RegistryResult::Ok ||
      registry->deleteTree(printers, *queue) != RegistryResult::Ok) {
    return fail(ERROR_REGISTRY_IO_FAILED);
  }
  return true;
}

bool setQueueStatus(const std::string& name, DWORD status) {
  const auto queue = canonicalQueue(name);
  // Without this lookup an unknown name would gain a new key holding nothing but a status, as
  // setValues creates keys for addQueue.
  if (!queue) return fail(ERROR_INVALID_PRINTER_NAME);
  const tethra::sysroot::RegistryEntry entry{Hive::LocalMachine, std::string(kPrinters) + "\\" + *queue,
                                             "Status", RegistryValue::dword(status)};
  if (store()->setValues({&entry, 1}) != RegistryResult::Ok) return fail(ERROR_REGISTRY_IO_FAILED);
  return true;
}

// Names come in the registry's order. A missing store or Printers key gives an empty list, the
// same as having no queues.
std::vector<std::string> queueNames() {
  std::vector<std::string> names;
  auto registry = store();
  KeyId printers = 0;
  if (!registry ||
      registry->openKey(hiveKey(Hive::LocalMachine), kPrinters, printers) != RegistryResult::Ok) {
    return names;
  }
  std::string name;
  for (uint32_t index = 0; registry->enumerateKey(printers, index, name) == RegistryResult::Ok; ++index) {
    names.push_back(name);
  }
  return names;
}

std::optional<DWORD> addJob(const std::string& queueName, const std::string& document,
                            const std::string& user, DWORD pages) {
  const auto queue = canonicalQueue(queueName);
  if (!queue) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return std::nullopt;
  }
  if (!validText(document) || !validText(user)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  const fs::path folder = spoolFolder();
  // The complete file first, under a name no other writer uses; a hard link then gives it its id in one
  // step, and fails when another process took that id meanwhile.
  std::random_device random;
  // The process id keeps processes apart, and the random number keeps apart calls within one
  // process.
  const fs::path temporary = folder / ("tmp-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "queue=" << *queue << "\ndocument=" << document << "\nuser=" << user << "\npages=" << pages
        << "\nsubmitted=" << time(nullptr) << "\n";
    // Flushing inside the test brings out write errors, such as a full disk, before the file can
    // get an id. Leaving the block closes the file.
    if (!out.flush()) {
      SetLastError(ERROR_GEN_FAILURE);
      return std::nullopt;
    }
  }
  DWORD id = 1;
  std::error_code error;
  // Starts one above the highest id present: with 3.SHD and 7.SHD the first try is 8, and gaps are
  // not refilled. Files that are not jobs count as 0 and so leave the start at 1.
  for (const auto& entry : fs::directory_iterator(folder, error))
    id = std::max(id, jobIdOf(entry.path()) + 1);
  std::optional<DWORD> result;
  // link does not replace an existing file, so two writers cannot both get the same id. If 8 was
  // taken meanwhile, EEXIST moves on to 9; another error would not go away with a new id and ends
  // the loop.
  for (int attempt = 0; attempt < 1000 && !result; ++attempt, ++id) {
    const fs::path target = folder / (std::to_string(id) + ".SHD");
    if (link(temporary.c_str(), target.c_str()) == 0)
      result = id;
    else if (errno != EEXIST)
      break;
  }
  // This drops only the temporary name; after a successful link the content lives on under its job
  // name.
  fs::remove(temporary, error);
  if (!result) SetLastError(ERROR_GEN_FAILURE);
  return result;
}

bool removeJob(DWORD id) {
  if (id == 0) return fail(ERROR_INVALID_PARAMETER);
  std::error_code error;
  // remove returns false both for a missing file and for an error, so the two are reported alike.
  // When two callers remove the same job, only one gets true.
  if (!fs::remove(spoolFolder() / (std::to_string(id) + ".SHD"), error)) return fail(ERROR_INVALID_PARAMETER);
  return true;
}

size_t removeJobs(const std::string& queueName) {
  const auto queue = canonicalQueue(queueName);
  size_t removed = 0;
  for (const auto& job : allJobs()) {
    // The second comparison still finds jobs whose queue is gone from the registry, provided the
    // name is given exactly as stored in them. Only files that this call removed itself are
    // counted.
    if ((queue && job.queue == *queue) || job.queue == queueName) removed += removeJob(job.id) ? 1 : 0;
  }
  return removed;
}

std::vector<Job> jobs(const std::string& queueName) {
  const auto queue = canonicalQueue(queueName);
  // An unknown queue gives an empty list, which the caller cannot tell from a queue without jobs.
  return queue ? jobsOf(*queue) : std::vector<Job>{};
}

}  // namespace win32::spooler
