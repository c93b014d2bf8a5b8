#include "platform/kernel/tdi_notifications.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "tests/local_addresses/address_recorder.h"

using kernel::ipv4;

namespace {

class TdiNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::poolResetAccounting();
    for (Recorder& r : recorders) r.clear();
  }
  void TearDown() override {
    kernel::poolClearFailures();
    EXPECT_EQ(kernel::tdiRegistrationCount(), 0u);
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }
};

TEST_F(TdiNotificationsTest, RefusesRegistrationsItCannotServe) {
  kernel::TdiAddressInjection network;
  UNICODE_STRING name = clientName();
  UNICODE_STRING empty{0, 0, nullptr};
  char16_t odd[] = u"Mas";
  UNICODE_STRING oddLength{3, 6, odd};
  struct Case {
    const char* what;
    void (*change)(TDI_CLIENT_INTERFACE_INFO&, UNICODE_STRING*, UNICODE_STRING*);
    ULONG size;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"size short of the structure", [](auto&, auto, auto) {}, sizeof(TDI_CLIENT_INTERFACE_INFO) - 1,
       STATUS_INVALID_PARAMETER},
      {"version 1.0", [](auto& i, auto, auto) { i.MajorTdiVersion = 1; }, sizeof(TDI_CLIENT_INTERFACE_INFO),
       STATUS_NOT_SUPPORTED},
      {"version 2.1", [](auto& i, auto, auto) { i.MinorTdiVersion = 1; }, sizeof(TDI_CLIENT_INTERFACE_INFO),
       STATUS_NOT_SUPPORTED},
      {"no client name", [](auto& i, auto, auto) { i.ClientName = nullptr; },
       sizeof(TDI_CLIENT_INTERFACE_INFO), STATUS_INVALID_PARAMETER},
      {"empty client name", [](auto& i, auto* e, auto) { i.ClientName = e; },
       sizeof(TDI_CLIENT_INTERFACE_INFO), STATUS_INVALID_PARAMETER},
      {"odd name length", [](auto& i, auto, auto* o) { i.ClientName = o; }, sizeof(TDI_CLIENT_INTERFACE_INFO),
       STATUS_INVALID_PARAMETER},
      {"power handler",
       [](auto& i, auto, auto) {
         i.PnPPowerHandler = [](PUNICODE_STRING, PVOID, PVOID, PVOID) { return STATUS_SUCCESS; };
       },
       sizeof(TDI_CLIENT_INTERFACE_INFO), STATUS_NOT_SUPPORTED},
      {"binding handler",
       [](auto& i, auto, auto) { i.BindingHandler = [](ULONG, PUNICODE_STRING, PWSTR) {}; },
       sizeof(TDI_CLIENT_INTERFACE_INFO), STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    TDI_CLIENT_INTERFACE_INFO info = clientInfo<0>(&name);
    c.change(info, &empty, &oddLength);
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(TdiRegisterPnPHandlers(&info, c.size, &handle), c.status) << c.what;
    EXPECT_EQ(handle, nullptr) << c.what;
  }
  TDI_CLIENT_INTERFACE_INFO info = clientInfo<0>(&name);
  EXPECT_EQ(TdiRegisterPnPHandlers(nullptr, sizeof(info), reinterpret_cast<HANDLE*>(&info)),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TdiRegisterPnPHandlers(&info, sizeof(info), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(recorders[0].seen().empty());
}

TEST_F(TdiNotificationsTest, PresentAddressesAreHandledOnTheNotifierBeforeRegistrationReturns) {
  kernel::TdiAddressInjection network({ipv4(192, 168, 1, 20), ipv4(10, 0, 0, 5)});
  HANDLE handle = registerRecorder();
  ASSERT_NE(handle, nullptr);

  const std::vector<Seen> seen = recorders[0].seen();  // no wait: registration has returned
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(changesOf(seen),
            (std::vector<std::pair<bool, ULONG>>{{true, ipv4(192, 168, 1, 20)}, {true, ipv4(10, 0, 0, 5)}}));
  for (const Seen& s : seen) {
    EXPECT_EQ(s.type, TDI_ADDRESS_TYPE_IP);
    EXPECT_EQ(s.address.size(), TDI_ADDRESS_LENGTH_IP);
    EXPECT_EQ(s.address[kTdiAddressIpPortOffset], 0);
    EXPECT_EQ(s.address[kTdiAddressIpPortOffset + 1], 0);
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.thread, seen[0].thread) << "one notifier thread per registration";
  }
  EXPECT_EQ(kernel::tdiRegistrationCount(), 1u);
  EXPECT_EQ(TdiDeregisterPnPHandlers(handle), STATUS_SUCCESS);
}

TEST_F(TdiNotificationsTest, ChangesReachEveryRegistrationInOrder) {
  kernel::TdiAddressInjection network({ipv4(10, 0, 0, 1)});
  HANDLE first = registerRecorder<0>();
  ASSERT_NE(first, nullptr);
  network.addAddress(ipv4(10, 0, 0, 2));
  HANDLE second = registerRecorder<1>();  // sees 10.0.0.1 and 10.0.0.2 as present
  ASSERT_NE(second, nullptr);
  network.removeAddress(ipv4(10, 0, 0, 1));
  network.removeAddress(ipv4(172, 16, 0, 1));  // never present: still reported
  network.addAddress(ipv4(10, 0, 0, 2));       // a second arrival of the same address
  ASSERT_TRUE(network.waitDelivered());

  EXPECT_EQ(changesOf(recorders[0].seen()), (std::vector<std::pair<bool, ULONG>>{{true, ipv4(10, 0, 0, 1)},
                                                                                 {true, ipv4(10, 0, 0, 2)},
                                                                                 {false, ipv4(10, 0, 0, 1)},
                                                                                 {false, ipv4(172, 16, 0, 1)},
                                                                                 {true, ipv4(10, 0, 0, 2)}}));
  EXPECT_EQ(changesOf(recorders[1].seen()), (std::vector<std::pair<bool, ULONG>>{{true, ipv4(10, 0, 0, 1)},
                                                                                 {true, ipv4(10, 0, 0, 2)},
                                                                                 {false, ipv4(10, 0, 0, 1)},
                                                                                 {false, ipv4(172, 16, 0, 1)},
                                                                                 {true, ipv4(10, 0, 0, 2)}}));
  EXPECT_NE(recorders[0].seen()[0].thread, recorders[1].seen()[0].thread);
  EXPECT_EQ(network.presentAddresses(), (std::vector<ULONG>{ipv4(10, 0, 0, 2), ipv4(10, 0, 0, 2)}));
  EXPECT_EQ(TdiDeregisterPnPHandlers(first), STATUS_SUCCESS);
  EXPECT_EQ(TdiDeregisterPnPHandlers(second), STATUS_SUCCESS);
}

TEST_F(TdiNotificationsTest, InjectedRecordsKeepTheirTypeAndLength) {
  kernel::TdiAddressInjection network;
  HANDLE handle = registerRecorder();
  ASSERT_NE(handle, nullptr);
  const std::vector<UCHAR> ipv6(26, 0xAB);
  const std::vector<UCHAR> shortIp = {0, 0, 192, 168};
  network.injectRecord(true, 23, ipv6);
  network.injectRecord(false, TDI_ADDRESS_TYPE_IP, shortIp);
  network.injectRecord(true, TDI_ADDRESS_TYPE_IP, {});
  ASSERT_TRUE(network.waitDelivered());
  const std::vector<Seen> seen = recorders[0].seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].arrival);
  EXPECT_EQ(seen[0].type, 23);
  EXPECT_EQ(seen[0].address, ipv6);
  EXPECT_FALSE(seen[1].arrival);
  EXPECT_EQ(seen[1].address, shortIp);
  EXPECT_TRUE(seen[2].address.empty());
  EXPECT_TRUE(network.presentAddresses().empty()) << "raw records do not change the list";
  EXPECT_EQ(TdiDeregisterPnPHandlers(handle), STATUS_SUCCESS);
}

TEST_F(TdiNotificationsTest, NullHandlerLeavesThatKindOut) {
  kernel::TdiAddressInjection network({ipv4(10, 0, 0, 1)});
  UNICODE_STRING name = clientName();
  TDI_CLIENT_INTERFACE_INFO info = clientInfo<0>(&name);
  info.AddAddressHandlerV2 = nullptr;
  HANDLE handle = nullptr;
  ASSERT_EQ(TdiRegisterPnPHandlers(&info, sizeof(info), &handle), STATUS_SUCCESS);
  network.addAddress(ipv4(10, 0, 0, 2));
  network.removeAddress(ipv4(10, 0, 0, 1));
  ASSERT_TRUE(network.waitDelivered());
  EXPECT_EQ(changesOf(recorders[0].seen()),
            (std::vector<std::pair<bool, ULONG>>{{false, ipv4(10, 0, 0, 1)}}));
  EXPECT_EQ(TdiDeregisterPnPHandlers(handle), STATUS_SUCCESS);
}

// A handler that holds until the test lets it go, to catch deregistration in the middle of it.
std::promise<void>* handlerEntered;
std::shared_future<void>* handlerRelease;
std::atomic<bool> handlerFinished;

void slowArrival(PTA_ADDRESS) {
  handlerEntered->set_value();
  handlerRelease->wait();
  handlerFinished = true;
}

TEST_F(TdiNotificationsTest, DeregistrationWaitsForTheHandlerInProgressAndThenDeliversNothing) {
  kernel::TdiAddressInjection network;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handlerEntered = &entered;
  handlerRelease = &released;
  handlerFinished = false;

  UNICODE_STRING name = clientName();
  TDI_CLIENT_INTERFACE_INFO info = clientInfo<0>(&name);
  info.AddAddressHandlerV2 = slowArrival;
  HANDLE handle = nullptr;
  ASSERT_EQ(TdiRegisterPnPHandlers(&info, sizeof(info), &handle), STATUS_SUCCESS);
  network.addAddress(ipv4(10, 0, 0, 1));
  network.removeAddress(ipv4(10, 0, 0, 1));  // queued behind the slow handler: dropped
  entered.get_future().wait();

  std::atomic<bool> deregistered{false};
  std::thread stopper([&] {
    EXPECT_EQ(TdiDeregisterPnPHandlers(handle), STATUS_SUCCESS);
    EXPECT_TRUE(handlerFinished) << "returned while the handler still ran";
    deregistered = true;
  });
  ASSERT_TRUE(network.waitForWaitingDeregistrations(1));
  EXPECT_FALSE(deregistered);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(deregistered);

  network.addAddress(ipv4(10, 0, 0, 3));
  EXPECT_TRUE(network.waitDelivered());
  EXPECT_TRUE(recorders[0].seen().empty()) << "the removal queued behind the handler was dropped";
  EXPECT_EQ(TdiDeregisterPnPHandlers(handle), STATUS_INVALID_HANDLE);
}

TEST_F(TdiNotificationsTest, UnknownHandlesAndPoolFailure) {
  int notAHandle = 0;
  EXPECT_EQ(TdiDeregisterPnPHandlers(&notAHandle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(TdiDeregisterPnPHandlers(nullptr), STATUS_INVALID_HANDLE);

  kernel::TdiAddressInjection network({ipv4(10, 0, 0, 1)});
  kernel::poolFailTag(kernel::kTdiBindingTag);
  UNICODE_STRING name = clientName();
  TDI_CLIENT_INTERFACE_INFO info = clientInfo<0>(&name);
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(TdiRegisterPnPHandlers(&info, sizeof(info), &handle), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(recorders[0].seen().empty());
  kernel::poolClearFailures();

  handle = registerRecorder();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(kernel::poolUsage(kernel::kTdiBindingTag).blocks, 1u) << "the registration lives in the pool";
  EXPECT_EQ(TdiDeregisterPnPHandlers(handle), STATUS_SUCCESS);
}

HANDLE selfHandle;
void deregisterSelf(PTA_ADDRESS) {
  TdiDeregisterPnPHandlers(selfHandle);
}

TEST_F(TdiNotificationsTest, MisuseIsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kernel::TdiAddressInjection network;
        UNICODE_STRING name = clientName();
        TDI_CLIENT_INTERFACE_INFO info = clientInfo<0>(&name);
        info.AddAddressHandlerV2 = deregisterSelf;
        TdiRegisterPnPHandlers(&info, sizeof(info), &selfHandle);
        network.addAddress(ipv4(10, 0, 0, 1));
        network.waitDelivered();
      },
      "kernel bug check: TdiDeregisterPnPHandlers called from one of its own address handlers");
  EXPECT_DEATH(
      {
        kernel::TdiAddressInjection network;
        selfHandle = registerRecorder();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        TdiDeregisterPnPHandlers(selfHandle);
      },
      "kernel bug check: TdiDeregisterPnPHandlers above PASSIVE_LEVEL");
  EXPECT_DEATH(
      {
        auto* network = new kernel::TdiAddressInjection;
        selfHandle = registerRecorder();
        delete network;
      },
      "kernel bug check: TdiAddressInjection ended while a registration made under it lives");
}

// The host source runs in a user and network namespace of its own (made by clone, which works in a
// threaded process, unlike unshare), so the machine's addresses never matter. The child program does
// the checking; between clone and exec only raw system calls run, as the child is a copy of a threaded
// process.
TEST_F(TdiNotificationsTest, FollowsTheHostsAddressesThroughTheRouteSocket) {
  const std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
  const char* program = TETHRA_PRIVATE_NETWORK_CHILD;
  char* const argv[] = {const_cast<char*>(program), nullptr};
  const long child =
      syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    // Root inside the namespace keeps the network capability across exec.
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/uid_map", O_WRONLY);
    if (fd < 0 || syscall(SYS_write, fd, uidMap.data(), uidMap.size()) != static_cast<long>(uidMap.size())) {
      syscall(SYS_exit_group, 77);
    }
    syscall(SYS_close, fd);
    syscall(SYS_execve, program, argv, environ);
    syscall(SYS_exit_group, 78);
  }
  if (child < 0) GTEST_SKIP() << "no user and network namespaces here: " << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(waitpid(static_cast<pid_t>(child), &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot map the user into a new namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
