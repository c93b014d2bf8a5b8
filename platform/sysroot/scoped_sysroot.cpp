#include "platform/sysroot/scoped_sysroot.h"

#include <stdlib.h>

#include <cerrno>

#include <stdexcept>
#include <system_error>

#include "platform/sysroot/sysroot.h"

namespace tethra::sysroot {

ScopedSysroot::ScopedSysroot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tethra-sysroot-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
  if (const char* old = getenv("TETHRA_SYSROOT")) previous_ = old;
  closeRegistry();
  setenv("TETHRA_SYSROOT", path_.c_str(), 1);
}

ScopedSysroot::~ScopedSysroot() {
  closeRegistry();
  if (previous_)
    setenv("TETHRA_SYSROOT", previous_->c_str(), 1);
  else
    unsetenv("TETHRA_SYSROOT");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tethra::sysroot
