// Builds a registry tree under HKLM\SYSTEM from the input and probes one device in it. Two forms:
// - text: a first line "<vid> <pid> <serial>" and a registry fixture (the probe's fixtures are seeds);
// - byte 0 = 0: byte 1 picks the device, then records of
//   [base][name length][name][value name][type][data length][data]: a key below one of the probe's
//   key roots (a name with backslashes goes deeper) and one value of any type with raw data, so
//   strings without terminators, odd lengths and values of the wrong type reach the readers.
// The probe must stay inside every value it reads (the sanitizers watch), end (its searches have fixed
// widths, so the registry calls it makes are bounded), and answer with texts no longer than the
// registry hands out and with known kind bits only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hubdesk/core/installed_driver_probe.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/debug_output.h"

namespace {

namespace sr = tethra::sysroot;

constexpr uint32_t kKnownKinds = USBCLASS_AUDIO | USBCLASS_HID | USBCLASS_PRINTER | USBCLASS_STORAGE |
                                 USBCLASS_HUB | USBCLASS_SCANNER | USBCLASS_CAMERA | USBCLASS_VIDEO |
                                 USBCLASS_COMPOSITE | USBCLASS_PRINTER_DOT4 | USBCLASS_PRINTER_SECOND |
                                 USBCLASS_UNKNOWN;
// Far above what the fixed search widths allow for any tree this small; reaching it means a search
// that does not end.
constexpr uint64_t kCallLimit = 20'000'000;

const char* const kBases[] = {
    "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_001B\\S",
    "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_001B",
    "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_001B&MI_00",
    "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_001B&MI_01",
    "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_085C",
    "SYSTEM\\CurrentControlSet\\Enum\\USBPRINT",
    "SYSTEM\\CurrentControlSet\\Enum\\DOT4",
    "SYSTEM\\CurrentControlSet\\Enum\\DOT4USB",
    "SYSTEM\\CurrentControlSet\\Enum\\DOT4PRT",
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers",
    "SYSTEM\\CurrentControlSet\\Control\\Class",
};
const char* const kValueNames[] = {
    "CompatibleIDs", "HardwareID", "Service",  "Driver",         "ParentIdPrefix",
    "Class",         "ClassGUID",  "SubClass", "DeviceType",     "FriendlyName",
    "DeviceID",      "TwainDS",    "Port",     "Printer Driver", "DeviceInstanceId",
};

uint64_t calls = 0;

sr::RegistryStore& store() {
  static sr::ScopedSysroot sysroot;
  static const std::shared_ptr<sr::RegistryStore> opened = [] {
    win32::setDebugOutputToStderr(false);
    auto store = sr::registry();
    if (!store) __builtin_trap();
    store->setFailureHook([](sr::RegistryOperation) {
      ++calls;
      return false;
    });
    return store;
  }();
  return *opened;
}

// Bytes in order; reads past the end give 0 and an empty string.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  uint8_t byte() { return done() ? 0 : static_cast<uint8_t>(bytes_[at_++]); }
  std::string_view take(size_t length) {
    const std::string_view part = bytes_.substr(std::min(at_, bytes_.size()), length);
    at_ += part.size();
    return part;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

std::vector<sr::RegistryEntry> records(Reader& in) {
  std::vector<sr::RegistryEntry> entries;
  while (!in.done()) {
    sr::RegistryEntry entry;
    entry.keyPath = kBases[in.byte() % std::size(kBases)];
    const std::string_view name = in.take(in.byte() % 48);
    if (!name.empty()) entry.keyPath += "\\" + std::string(name);
    entry.valueName = kValueNames[in.byte() % std::size(kValueNames)];
    entry.value.type = in.byte() % 8;
    const std::string_view data = in.take(in.byte());
    entry.value.data.assign(data.begin(), data.end());
    entries.push_back(std::move(entry));
  }
  return entries;
}

void checkText(const std::string& text, size_t limit) {
  if (text.size() > limit) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sr::RegistryStore& registry = store();
  registry.deleteTree(sr::hiveKey(sr::Hive::LocalMachine), "SYSTEM");

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string vid = "04B8", pid = "001B", serial = "S";
  std::vector<sr::RegistryEntry> entries;
  if (data[0] == 0) {
    Reader in(input.substr(1));
    if (in.byte() & 1) pid = "085C";
    entries = records(in);
  } else {
    const size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string_view first = input.substr(0, lineEnd);
    const size_t space = first.find(' ');
    const size_t second = space == std::string_view::npos ? space : first.find(' ', space + 1);
    if (second != std::string_view::npos) {
      vid = first.substr(0, space);
      pid = first.substr(space + 1, second - space - 1);
      serial = first.substr(second + 1);
    }
    if (!sr::parseRegistryFixture(input.substr(lineEnd), entries)) return 0;
  }
  // An entry the store refuses (a bad name) is left out; the probe runs on whatever is there.
  for (const sr::RegistryEntry& entry : entries) registry.setValues({&entry, 1});

  calls = 0;
  LocalDriverInfo info;
  const uint32_t kinds = ProbeLocalDevice(vid, pid, serial, info);
  if (calls > kCallLimit || (kinds & ~kKnownKinds) != 0) __builtin_trap();
  // Queue names are key names (255 characters of UTF-16, up to three bytes each in UTF-8); the rest are
  // values read with the 256-byte limit (127 characters).
  checkText(info.printerName, 255 * 3);
  checkText(info.faxName, 255 * 3);
  for (const std::string* text :
       {&info.printerPort, &info.faxPort, &info.scannerName, &info.twainSource, &info.wiaDeviceId})
    checkText(*text, 127 * 3);
  return 0;
}
