#include "platform/kernel/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/kernel/bug_check.h"

ULONG RtlRandomEx(ULONG* seed) {
  ULONG value;
  do {
    kernel::randomFill(&value, sizeof value);
    value &= static_cast<ULONG>(MAXLONG);
  } while (value == static_cast<ULONG>(MAXLONG));
  if (seed != nullptr) *seed = value;
  return value;
}

namespace kernel {

void randomFill(void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t got = getrandom(bytes, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      bugCheck("the system random generator cannot be read");
    }
    bytes += got;
    length -= static_cast<size_t>(got);
  }
}

}  // namespace kernel
