#pragma once
// Whole reads and writes on a stream socket between this system's processes: a short transfer is
// continued, an interrupted call retried. A write never raises SIGPIPE.
#include <cstddef>

namespace tethra::sysroot {

// False when the peer closed the stream or an error came before `size` bytes.
bool readAll(int fd, void* data, size_t size);
bool writeAll(int fd, const void* data, size_t size);

}  // namespace tethra::sysroot
