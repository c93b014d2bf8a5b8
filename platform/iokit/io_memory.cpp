/*
 * Serves kernel memory, random bytes and boot arguments from process-wide settings that tests can
 * change. One lock guards these settings; readers copy what they need under it and work on the
 * copy after letting go. The allocation functions ask allocationShouldFail first, which counts
 * down the successes and then the failures set by ScopedAllocationFailure.
 */
#include "platform/iokit/io_memory.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

int version_major = 20;

namespace iokit {
namespace {

std::mutex& stateLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// Under stateLock.
bool failing = false;
int succeedLeft = 0;
int failLeft = 0;
std::string bootArgs;
std::function<void(void*, size_t)> randomSource;

}  // namespace

namespace detail {

bool allocationShouldFail() {
  std::lock_guard lock(stateLock());
  if (!failing) return false;
  if (succeedLeft > 0) {
    --succeedLeft;
    return false;
  }
  if (failLeft == 0) return true;  // all from here on
  // With succeed 2 and fail 1, two calls pass, the third fails and later ones pass. The switch
  // must go off as the count reaches 0, since the next call would read 0 as "fail all".
  if (--failLeft == 0) failing = false;
  return true;
}

}  // namespace detail

// There is one switch for the process, so scopes do not nest: the end of an inner one also ends
// the outer one's failures.
ScopedAllocationFailure::ScopedAllocationFailure(int succeed, int fail) {
  std::lock_guard lock(stateLock());
  failing = true;
  succeedLeft = succeed;
  failLeft = fail;
}

ScopedAllocationFailure::~ScopedAllocationFailure() {
  std::lock_guard lock(stateLock());
  failing = false;
}

void setBootArgs(std::string arguments) {
  std::lock_guard lock(stateLock());
  bootArgs = std::move(arguments);
}

void setRandomSource(std::function<void(void*, size_t)> source) {
  std::lock_guard lock(stateLock());
  randomSource = std::move(source);
}

}  // namespace iokit

void* IOMalloc(size_t size) {
  if (iokit::detail::allocationShouldFail()) return nullptr;
  // A size of 0 still takes one byte, so null means failure and nothing else.
  return std::calloc(1, size == 0 ? 1 : size);
}

void IOFree(void* address, size_t) { std::free(address); }

void read_random(void* buffer, unsigned int size) {
  std::function<void(void*, size_t)> source;
  {
    std::lock_guard lock(iokit::stateLock());
    source = iokit::randomSource;
  }
  // Called without the lock, so a source may itself allocate or change the settings.
  if (source) {
    source(buffer, size);
    return;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // May return fewer bytes than asked, or none when a signal interrupts it; the loop then asks
    // for the rest.
    const ssize_t got = getrandom(bytes + done, size - done, 0);
    if (got > 0) done += static_cast<size_t>(got);
  }
}

bool PE_parse_boot_argn(const char* name, void* value, int maxSize) {
  std::string arguments;
  {
    std::lock_guard lock(iokit::stateLock());
    arguments = iokit::bootArgs;
  }
  std::istringstream in(arguments);
  std::string word;
  while (in >> word) {
    const size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    // The whole key must match, and the first match wins.
    if (key != name) continue;
    const std::string text = equals == std::string::npos ? "1" : word.substr(equals + 1);
    if (maxSize == 4) {
      // Base 0 accepts prefixes: "0x10" gives 16, "010" gives 8.
      const int32_t number = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
      std::memcpy(value, &number, sizeof number);
    } else if (maxSize > 0) {
      // Leaves room for the terminator: "abcd" with size 3 stores "ab". With a size of 0 or less
      // nothing is stored, but the result still tells that the name is present.
      const size_t n = std::min(text.size(), static_cast<size_t>(maxSize) - 1);
      std::memcpy(value, text.data(), n);
      static_cast<char*>(value)[n] = '\0';
    }
    return true;
  }
  return false;
}
