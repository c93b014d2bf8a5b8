#pragma once
/*
 * The one table from POSIX error numbers to the status values the platform reports for them.
 *
 * Promises: every socket failure of the stand-ins becomes a status through this table; error numbers it
 * does not list become STATUS_UNSUCCESSFUL.
 * Does not: cover file-system errors.
 */
#include "platform/kernel/nt_types.h"

namespace kernel {

NTSTATUS ntStatusFromErrno(int error);

}  // namespace kernel
