#include "platform/kernel/errno_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct Case {
  int error;
  NTSTATUS status;
};

class ErrnoStatusTest : public ::testing::TestWithParam<Case> {};

TEST_P(ErrnoStatusTest, MapsToThePlatformStatus) {
  EXPECT_EQ(kernel::ntStatusFromErrno(GetParam().error), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, ErrnoStatusTest,
    ::testing::Values(
        Case{ECONNREFUSED, STATUS_CONNECTION_REFUSED}, Case{ECONNRESET, STATUS_CONNECTION_RESET},
        Case{ECONNABORTED, STATUS_CONNECTION_ABORTED}, Case{ETIMEDOUT, STATUS_IO_TIMEOUT},
        Case{ENETUNREACH, STATUS_NETWORK_UNREACHABLE}, Case{EHOSTUNREACH, STATUS_HOST_UNREACHABLE},
        Case{EPIPE, STATUS_CONNECTION_DISCONNECTED}, Case{ENOTCONN, STATUS_CONNECTION_DISCONNECTED},
        Case{ENOMEM, STATUS_INSUFFICIENT_RESOURCES}, Case{ENOBUFS, STATUS_INSUFFICIENT_RESOURCES},
        Case{EMFILE, STATUS_INSUFFICIENT_RESOURCES}, Case{EADDRINUSE, STATUS_ADDRESS_ALREADY_EXISTS},
        Case{EACCES, STATUS_ACCESS_DENIED}, Case{EINVAL, STATUS_INVALID_PARAMETER},
        Case{ECANCELED, STATUS_CANCELLED}, Case{0, STATUS_UNSUCCESSFUL}, Case{EDOM, STATUS_UNSUCCESSFUL}));

}  // namespace
