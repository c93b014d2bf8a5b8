#include "platform/kernel/bug_check.h"

#include <cstdio>
#include <cstdlib>

namespace kernel {

void bugCheck(const char* reason) {
  std::fprintf(stderr, "*** kernel bug check: %s\n", reason);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kernel
