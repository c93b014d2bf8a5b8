#include "platform/win32/failure_injection.h"

#include <array>
#include <mutex>

namespace win32 {
namespace {

struct Failures {
  std::mutex mutex;
  std::array<unsigned, 6> left{};
};

Failures& failures() {
  static Failures& f = *new Failures;
  return f;
}

}  // namespace

void failNext(FailurePoint point, unsigned count) {
  std::lock_guard lock(failures().mutex);
  failures().left[static_cast<size_t>(point)] = count;
}

void clearFailures() {
  std::lock_guard lock(failures().mutex);
  failures().left.fill(0);
}

namespace detail {

bool shouldFail(FailurePoint point) {
  std::lock_guard lock(failures().mutex);
  unsigned& left = failures().left[static_cast<size_t>(point)];
  if (left == 0) return false;
  --left;
  return true;
}

}  // namespace detail
}  // namespace win32
