#include "platform/kernel/wsk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/ws2def.h"
#include "tests/wsk/loopback_peer.h"

using namespace std::chrono_literals;
using loopback::Bytes;
using loopback::pattern;

namespace {

// One WSK call: its IRP, and an event that the completion routine always signals.
class Call {
 public:
  Call() : irp_(IoAllocateIrp(1, 0)) {
    KeInitializeEvent(&done_, NotificationEvent, 0);
    IoSetCompletionRoutine(irp_, complete, this, 1, 1, 1);
  }
  ~Call() { IoFreeIrp(irp_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  PIRP irp() const { return irp_; }
  bool completed() { return KeReadStateEvent(&done_) != 0; }
  // The status once completed; STATUS_TIMEOUT when it did not complete within 60 s (real clock).
  NTSTATUS wait() {
    LARGE_INTEGER limit;
    limit.QuadPart = -60LL * kernel::kTicksPerSecond;
    if (KeWaitForSingleObject(&done_, Executive, KernelMode, 0, &limit) != STATUS_WAIT_0)
      return STATUS_TIMEOUT;
    return irp_->IoStatus.Status;
  }
  ULONG_PTR information() const { return irp_->IoStatus.Information; }

 private:
  static NTSTATUS complete(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<Call*>(context)->done_, 0, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  PIRP irp_;
  KEVENT done_;
};

// A buffer described by a locked MDL, as the provider takes it.
class LockedBuffer {
 public:
  explicit LockedBuffer(Bytes content) : bytes(std::move(content)) {
    mdl_ = IoAllocateMdl(bytes.data(), static_cast<ULONG>(bytes.size()), 0, 0, nullptr);
    MmProbeAndLockPages(mdl_, KernelMode, IoModifyAccess);
  }
  explicit LockedBuffer(size_t size) : LockedBuffer(Bytes(size, 0xEE)) {}
  ~LockedBuffer() {
    MmUnlockPages(mdl_);
    IoFreeMdl(mdl_);
  }
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;

  WSK_BUF* buf(ULONG offset = 0) { return buf(offset, bytes.size() - offset); }
  WSK_BUF* buf(ULONG offset, SIZE_T length) {
    wskBuf_ = WSK_BUF{mdl_, offset, length};
    return &wskBuf_;
  }
  Bytes head(size_t n) const { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }

  Bytes bytes;

 private:
  PMDL mdl_ = nullptr;
  WSK_BUF wskBuf_{};
};

const WSK_PROVIDER_CONNECTION_DISPATCH& ops(PWSK_SOCKET socket) {
  return *static_cast<const WSK_PROVIDER_CONNECTION_DISPATCH*>(socket->Dispatch);
}

SOCKADDR_IN loopbackPort(USHORT port) {
  return kernel::ipv4SocketAddress(127, 0, 0, 1, port);
}

class WskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::poolResetAccounting();
    ASSERT_EQ(WskRegister(&clientNpi_, &registration_), STATUS_SUCCESS);
    ASSERT_EQ(WskCaptureProviderNPI(&registration_, WSK_NO_WAIT, &provider_), STATUS_SUCCESS);
  }

  void TearDown() override {
    // Sockets a failed test left open would keep WskDeregister waiting.
    while (!open_.empty()) close(open_.back());
    WskReleaseProviderNPI(&registration_);
    WskDeregister(&registration_);
    EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }

  // Starts a connect; the caller waits on `call`.
  NTSTATUS startConnect(Call& call, SOCKADDR_IN remote, PWSK_CLIENT client = nullptr) {
    SOCKADDR_IN local = kernel::ipv4SocketAddress(0, 0, 0, 0, 0);
    return provider_.Dispatch->WskSocketConnect(client != nullptr ? client : provider_.Client, SOCK_STREAM,
                                                IPPROTO_TCP, reinterpret_cast<PSOCKADDR>(&local),
                                                reinterpret_cast<PSOCKADDR>(&remote), 0, nullptr, nullptr,
                                                call.irp());
  }

  NTSTATUS connect(SOCKADDR_IN remote, PWSK_SOCKET* socket) {
    Call call;
    startConnect(call, remote);
    const NTSTATUS status = call.wait();
    *socket = status == STATUS_SUCCESS ? reinterpret_cast<PWSK_SOCKET>(call.information()) : nullptr;
    if (*socket != nullptr) open_.push_back(*socket);
    return status;
  }

  // A socket connected to listener_, with peer_ as the other end.
  PWSK_SOCKET connectToListener() {
    PWSK_SOCKET socket = nullptr;
    EXPECT_EQ(connect(loopbackPort(listener_.port()), &socket), STATUS_SUCCESS);
    peer_ = listener_.accept();
    EXPECT_TRUE(peer_.valid());
    return socket;
  }

  NTSTATUS close(PWSK_SOCKET socket) {
    open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
    Call call;
    ops(socket).Basic.WskCloseSocket(socket, call.irp());
    return call.wait();
  }

  kernel::ScopedWskTestState hooks_;
  WSK_CLIENT_DISPATCH clientDispatch_{MAKE_WSK_VERSION(1, 0), 0, nullptr};
  WSK_CLIENT_NPI clientNpi_{nullptr, &clientDispatch_};
  WSK_REGISTRATION registration_{};
  WSK_PROVIDER_NPI provider_{};
  loopback::Listener listener_;
  loopback::Connection peer_;
  std::vector<PWSK_SOCKET> open_;
};

TEST_F(WskTest, SendsAndReceivesEveryByteOfALargeTransfer) {
  PWSK_SOCKET socket = connectToListener();
  const Bytes outgoing = pattern(4 << 20);
  auto peerReceived = std::async(std::launch::async, [&] { return peer_.receive(outgoing.size()); });
  LockedBuffer out(outgoing);
  Call send;
  ops(socket).WskSend(socket, out.buf(), WSK_FLAG_NODELAY, send.irp());
  EXPECT_EQ(send.wait(), STATUS_SUCCESS);
  EXPECT_EQ(send.information(), outgoing.size());
  EXPECT_TRUE(peerReceived.get() == outgoing);

  const Bytes incoming = pattern(3 << 20, 7);
  auto peerSent = std::async(std::launch::async, [&] { return peer_.sendAll(incoming); });
  LockedBuffer in(incoming.size());
  Call receive;
  ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp());
  EXPECT_EQ(receive.wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information(), incoming.size());
  EXPECT_TRUE(in.bytes == incoming);
  EXPECT_TRUE(peerSent.get());
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, ReceiveWithoutWaitAllTakesWhatIsThereAtTheBufferOffset) {
  PWSK_SOCKET socket = connectToListener();
  ASSERT_TRUE(peer_.sendAll(pattern(5)));
  LockedBuffer in(100);
  Call receive;
  ops(socket).WskReceive(socket, in.buf(10, 90), 0, receive.irp());
  EXPECT_EQ(receive.wait(), STATUS_SUCCESS);
  ASSERT_GE(receive.information(), 1u);
  ASSERT_LE(receive.information(), 5u);
  EXPECT_EQ(in.bytes[9], 0xEE);
  EXPECT_TRUE(
      Bytes(in.bytes.begin() + 10, in.bytes.begin() + 10 + static_cast<long>(receive.information())) ==
      pattern(receive.information()));
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, WaitAllReceiveEndsWithFewerBytesWhenThePeerCloses) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  Call receive;
  EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp()), STATUS_PENDING);
  ASSERT_TRUE(peer_.sendAll(pattern(5)));
  peer_.close();
  EXPECT_EQ(receive.wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information(), 5u);
  EXPECT_TRUE(in.head(5) == pattern(5));
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

// A receive that finds the socket empty polls it briefly before it waits, only while the connection is
// busy: not on a connection that has carried nothing yet, and after bytes that were there at once only
// within its bound, after which it gives up and waits for the peer without polling again.
TEST_F(WskTest, ReceivePollGivesUpOnAnIdleConnection) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  const size_t started = kernel::wskReceivePollsStarted();
  const size_t givenUp = kernel::wskReceivePollsGivenUp();
  {
    Call fresh;
    EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(0, 4), WSK_FLAG_WAITALL, fresh.irp()), STATUS_PENDING);
    EXPECT_EQ(kernel::wskReceivePollsStarted(), started);
    // One segment: once its first half has been taken, its second half is there.
    ASSERT_TRUE(peer_.sendAll(pattern(8)));
    EXPECT_EQ(fresh.wait(), STATUS_SUCCESS);
  }
  const size_t startedBefore = kernel::wskReceivePollsStarted();
  Call atOnce;
  EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(4, 4), WSK_FLAG_WAITALL, atOnce.irp()), STATUS_SUCCESS);
  EXPECT_EQ(kernel::wskReceivePollsStarted(), startedBefore);
  EXPECT_TRUE(in.head(8) == pattern(8));

  Call idle;
  EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(), 0, idle.irp()), STATUS_PENDING);
  EXPECT_EQ(kernel::wskReceivePollsStarted(), startedBefore + 1);
  EXPECT_EQ(kernel::wskReceivePollsGivenUp(), givenUp + 1);
  ASSERT_TRUE(peer_.sendAll(pattern(3, 9)));
  EXPECT_EQ(idle.wait(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::wskReceivePollsStarted(), startedBefore + 1);
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, PeerResetFailsAPendingReceive) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  Call receive;
  EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp()), STATUS_PENDING);
  peer_.reset();
  EXPECT_EQ(receive.wait(), STATUS_CONNECTION_RESET);
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, RefusedConnectReportsConnectionRefused) {
  loopback::RefusingPort refusing;
  PWSK_SOCKET socket = nullptr;
  EXPECT_EQ(connect(loopbackPort(refusing.port()), &socket), STATUS_CONNECTION_REFUSED);
  EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
}

TEST_F(WskTest, CancelEndsAConnectThatNobodyAnswers) {
  loopback::UnansweredEndpoint unanswered;
  if (!unanswered.ready()) GTEST_SKIP() << "could not fill the listener's queue";
  Call call;
  ASSERT_EQ(startConnect(call, loopbackPort(unanswered.port())), STATUS_PENDING);
  EXPECT_FALSE(call.completed());
  EXPECT_TRUE(IoCancelIrp(call.irp()));
  EXPECT_EQ(call.wait(), STATUS_CANCELLED);
  EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
}

TEST_F(WskTest, StalledConnectStaysPendingUntilCancelledAndNeverReachesThePeer) {
  kernel::wskStallNext(kernel::WskCall::kSocketConnect);
  Call call;
  ASSERT_EQ(startConnect(call, loopbackPort(listener_.port())), STATUS_PENDING);
  EXPECT_FALSE(listener_.accept(50ms).valid());
  IoCancelIrp(call.irp());
  EXPECT_EQ(call.wait(), STATUS_CANCELLED);
}

TEST_F(WskTest, CancelBeforeTheCallIsMadeEndsItAtOnce) {
  Call call;
  IoCancelIrp(call.irp());  // the packet is cancelled before the provider sets its cancel routine
  EXPECT_EQ(startConnect(call, loopbackPort(listener_.port())), STATUS_CANCELLED);
  EXPECT_EQ(call.wait(), STATUS_CANCELLED);
}

TEST_F(WskTest, CloseFromAnotherThreadEndsAPendingReceiveAtOnce) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  Call receive;
  ASSERT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp()), STATUS_PENDING);
  std::thread closer([&] { EXPECT_EQ(close(socket), STATUS_SUCCESS); });
  EXPECT_EQ(receive.wait(), STATUS_CONNECTION_ABORTED);
  closer.join();
  EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
  EXPECT_TRUE(peer_.waitForEnd());
}

TEST_F(WskTest, CancelEndsAPendingReceiveAndAPendingSend) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  Call receive;
  ASSERT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp()), STATUS_PENDING);
  IoCancelIrp(receive.irp());
  EXPECT_EQ(receive.wait(), STATUS_CANCELLED);

  // More than the two socket buffers hold while the peer reads nothing.
  LockedBuffer out(64 << 20);
  Call send;
  ASSERT_EQ(ops(socket).WskSend(socket, out.buf(), 0, send.irp()), STATUS_PENDING);
  IoCancelIrp(send.irp());
  EXPECT_EQ(send.wait(), STATUS_CANCELLED);
  EXPECT_LT(send.information(), out.bytes.size());
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, AbortiveDisconnectEndsPendingAndLaterCalls) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  Call receive;
  ASSERT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp()), STATUS_PENDING);
  Call disconnect;
  EXPECT_EQ(ops(socket).WskDisconnect(socket, nullptr, WSK_FLAG_ABORTIVE, disconnect.irp()), STATUS_SUCCESS);
  EXPECT_EQ(receive.wait(), STATUS_CONNECTION_ABORTED);
  EXPECT_TRUE(peer_.waitForEnd());
  Call send;
  EXPECT_EQ(ops(socket).WskSend(socket, in.buf(), 0, send.irp()), STATUS_CONNECTION_ABORTED);
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, GracefulDisconnectEndsTheStreamAfterTheQueuedBytes) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer out(pattern(3));
  Call send;
  ops(socket).WskSend(socket, out.buf(), 0, send.irp());
  EXPECT_EQ(send.wait(), STATUS_SUCCESS);
  Call disconnect;
  ops(socket).WskDisconnect(socket, nullptr, 0, disconnect.irp());
  EXPECT_EQ(disconnect.wait(), STATUS_SUCCESS);
  EXPECT_TRUE(peer_.receive(3) == pattern(3));
  EXPECT_TRUE(peer_.waitForEnd());
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

// A buffer of several pieces, each its own locked MDL, chained through Next.
class ChainedBuffer {
 public:
  explicit ChainedBuffer(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {
    PMDL* link = &first_;
    for (Bytes& piece : pieces_) {
      *link = IoAllocateMdl(piece.data(), static_cast<ULONG>(piece.size()), 0, 0, nullptr);
      MmProbeAndLockPages(*link, KernelMode, IoModifyAccess);
      link = &(*link)->Next;
    }
  }
  ~ChainedBuffer() {
    for (PMDL mdl = first_; mdl != nullptr;) {
      PMDL next = mdl->Next;
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      mdl = next;
    }
  }
  ChainedBuffer(const ChainedBuffer&) = delete;
  ChainedBuffer& operator=(const ChainedBuffer&) = delete;

  WSK_BUF* buf(ULONG offset, SIZE_T length) {
    wskBuf_ = WSK_BUF{first_, offset, length};
    return &wskBuf_;
  }
  const Bytes& piece(size_t i) const { return pieces_[i]; }

 private:
  std::vector<Bytes> pieces_;
  PMDL first_ = nullptr;
  WSK_BUF wskBuf_{};
};

TEST_F(WskTest, ChainedListsAreSentAndReceivedAsOneBuffer) {
  PWSK_SOCKET socket = connectToListener();
  // From offset 2 of a 6-byte header, then a large payload, then a short tail: one stream of bytes.
  const Bytes header = pattern(6, 1);
  const Bytes payload = pattern(256 << 10, 2);
  const Bytes tail = pattern(3, 3);
  Bytes expected(header.begin() + 2, header.end());
  expected.insert(expected.end(), payload.begin(), payload.end());
  expected.insert(expected.end(), tail.begin(), tail.end());
  auto peerReceived = std::async(std::launch::async, [&] { return peer_.receive(expected.size()); });
  ChainedBuffer out({header, payload, tail});
  Call send;
  ops(socket).WskSend(socket, out.buf(2, expected.size()), WSK_FLAG_NODELAY, send.irp());
  EXPECT_EQ(send.wait(), STATUS_SUCCESS);
  EXPECT_EQ(send.information(), expected.size());
  EXPECT_TRUE(peerReceived.get() == expected);

  // Back into a chain: the pieces fill in order, and Length stops the last one short.
  auto peerSent = std::async(std::launch::async, [&] { return peer_.sendAll(expected); });
  ChainedBuffer in({Bytes(4, 0xEE), Bytes(payload.size(), 0xEE), Bytes(8, 0xEE)});
  Call receive;
  ops(socket).WskReceive(socket, in.buf(0, expected.size()), WSK_FLAG_WAITALL, receive.irp());
  EXPECT_EQ(receive.wait(), STATUS_SUCCESS);
  EXPECT_EQ(receive.information(), expected.size());
  EXPECT_TRUE(in.piece(0) == Bytes(header.begin() + 2, header.end()));
  EXPECT_TRUE(in.piece(1) == payload);
  EXPECT_TRUE(in.piece(2) == (Bytes{tail[0], tail[1], tail[2], 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(peerSent.get());

  // A chain shorter than the length asked for is refused.
  Call tooLong;
  EXPECT_EQ(ops(socket).WskSend(socket, out.buf(0, 6 + payload.size() + 4), 0, tooLong.irp()),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

// Sends move their bytes outside the provider's lock; two threads sending at once must still put
// whole calls on the stream, one after the other.
TEST_F(WskTest, SendsFromTwoThreadsNeverInterleave) {
  PWSK_SOCKET socket = connectToListener();
  constexpr size_t kCalls = 64;
  constexpr size_t kBytes = 48 << 10;
  auto sender = [&](UCHAR mark) {
    LockedBuffer out(Bytes(kBytes, mark));
    for (size_t i = 0; i < kCalls; ++i) {
      Call send;
      ops(socket).WskSend(socket, out.buf(), WSK_FLAG_NODELAY, send.irp());
      if (send.wait() != STATUS_SUCCESS) return false;
    }
    return true;
  };
  auto peerReceived = std::async(std::launch::async, [&] { return peer_.receive(2 * kCalls * kBytes); });
  auto a = std::async(std::launch::async, sender, UCHAR{0xA1});
  auto b = std::async(std::launch::async, sender, UCHAR{0xB2});
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  const Bytes received = peerReceived.get();
  ASSERT_EQ(received.size(), 2 * kCalls * kBytes);
  for (size_t call = 0; call < 2 * kCalls; ++call) {
    const auto begin = received.begin() + static_cast<std::ptrdiff_t>(call * kBytes);
    EXPECT_EQ(std::count(begin, begin + kBytes, *begin), static_cast<std::ptrdiff_t>(kBytes))
        << "call " << call;
  }
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, BadArgumentsCompleteTheIrpWithInvalidParameter) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(16);
  EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(), 0, nullptr), STATUS_INVALID_PARAMETER);
  Call tooLong;
  EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(8, 9), 0, tooLong.irp()), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(tooLong.completed());
  Call datagram;
  SOCKADDR_IN remote = loopbackPort(listener_.port());
  EXPECT_EQ(provider_.Dispatch->WskSocketConnect(provider_.Client, 2, IPPROTO_TCP, nullptr,
                                                 reinterpret_cast<PSOCKADDR>(&remote), 0, nullptr, nullptr,
                                                 datagram.irp()),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, InjectedFailuresCompleteTheNextCallsWithTheStatus) {
  kernel::wskFailNext(kernel::WskCall::kSocketConnect, STATUS_NETWORK_UNREACHABLE, 2);
  PWSK_SOCKET socket = nullptr;
  EXPECT_EQ(connect(loopbackPort(listener_.port()), &socket), STATUS_NETWORK_UNREACHABLE);
  EXPECT_EQ(connect(loopbackPort(listener_.port()), &socket), STATUS_NETWORK_UNREACHABLE);
  socket = connectToListener();

  LockedBuffer buffer(pattern(4));
  kernel::wskFailNext(kernel::WskCall::kSend, STATUS_CONNECTION_RESET);
  Call failedSend;
  EXPECT_EQ(ops(socket).WskSend(socket, buffer.buf(), 0, failedSend.irp()), STATUS_CONNECTION_RESET);
  kernel::wskFailNext(kernel::WskCall::kReceive, STATUS_IO_TIMEOUT);
  Call failedReceive;
  EXPECT_EQ(ops(socket).WskReceive(socket, buffer.buf(), 0, failedReceive.irp()), STATUS_IO_TIMEOUT);
  Call send;
  ops(socket).WskSend(socket, buffer.buf(), 0, send.irp());
  EXPECT_EQ(send.wait(), STATUS_SUCCESS);

  // A failed close is reported, but the socket goes all the same.
  kernel::wskFailNext(kernel::WskCall::kCloseSocket, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(close(socket), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
}

TEST_F(WskTest, StalledReceiveLeavesTheDataForTheNextCall) {
  PWSK_SOCKET socket = connectToListener();
  ASSERT_TRUE(peer_.sendAll(pattern(4)));
  kernel::wskStallNext(kernel::WskCall::kReceive);
  LockedBuffer in(4);
  Call stalled;
  ASSERT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, stalled.irp()), STATUS_PENDING);
  EXPECT_FALSE(stalled.completed());
  IoCancelIrp(stalled.irp());
  EXPECT_EQ(stalled.wait(), STATUS_CANCELLED);
  Call receive;
  ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp());
  EXPECT_EQ(receive.wait(), STATUS_SUCCESS);
  EXPECT_TRUE(in.bytes == pattern(4));
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

// A call that cannot finish at once is finished by its own thread while that thread waits for it; when
// the thread does not wait it out, the call must still complete (through the provider's own thread).
TEST_F(WskTest, PendingCallsCompleteWhenTheirThreadDoesNotWaitThemOut) {
  PWSK_SOCKET socket = connectToListener();
  LockedBuffer in(4);

  // The wait ends first, on its time-out.
  Call receive;
  ASSERT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, receive.irp()), STATUS_PENDING);
  LARGE_INTEGER shortWait;
  shortWait.QuadPart = -20 * 10'000;  // 20 ms
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, 0);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, 0, &shortWait), STATUS_TIMEOUT);
  ASSERT_TRUE(peer_.sendAll(pattern(4)));
  EXPECT_EQ(receive.wait(), STATUS_SUCCESS);
  EXPECT_TRUE(in.bytes == pattern(4));

  // One thread with two calls pending: a receive, and a send larger than the socket buffers hold.
  Call second;
  ASSERT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, second.irp()), STATUS_PENDING);
  LockedBuffer out(pattern(16 << 20, 3));
  Call send;
  ASSERT_EQ(ops(socket).WskSend(socket, out.buf(), 0, send.irp()), STATUS_PENDING);
  auto peerReceived = std::async(std::launch::async, [&] { return peer_.receive(out.bytes.size()); });
  EXPECT_EQ(send.wait(), STATUS_SUCCESS);
  EXPECT_TRUE(peerReceived.get() == out.bytes);
  ASSERT_TRUE(peer_.sendAll(pattern(4, 1)));
  EXPECT_EQ(second.wait(), STATUS_SUCCESS);
  EXPECT_TRUE(in.bytes == pattern(4, 1));

  // The thread that made the call ends without waiting; another one waits.
  Call third;
  std::thread([&] {
    EXPECT_EQ(ops(socket).WskReceive(socket, in.buf(), WSK_FLAG_WAITALL, third.irp()), STATUS_PENDING);
  }).join();
  ASSERT_TRUE(peer_.sendAll(pattern(4, 2)));
  EXPECT_EQ(third.wait(), STATUS_SUCCESS);
  EXPECT_TRUE(in.bytes == pattern(4, 2));
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
}

TEST_F(WskTest, RemapSendsAFixedAddressAndPortElsewhere) {
  const SOCKADDR_IN fixed = kernel::ipv4SocketAddress(127, 0, 0, 2, 20005);
  kernel::wskRemap(fixed, loopbackPort(listener_.port()));
  PWSK_SOCKET socket = nullptr;
  ASSERT_EQ(connect(fixed, &socket), STATUS_SUCCESS);
  EXPECT_TRUE(listener_.accept().valid());
  EXPECT_EQ(close(socket), STATUS_SUCCESS);

  loopback::RefusingPort refusing;
  kernel::wskRemap(fixed, loopbackPort(refusing.port()));  // replaces the first
  EXPECT_EQ(connect(fixed, &socket), STATUS_CONNECTION_REFUSED);
}

TEST_F(WskTest, DeregisterWaitsUntilTheClientsSocketsAreClosed) {
  WSK_REGISTRATION second{};
  WSK_PROVIDER_NPI secondProvider{};
  ASSERT_EQ(WskRegister(&clientNpi_, &second), STATUS_SUCCESS);
  ASSERT_EQ(WskCaptureProviderNPI(&second, WSK_NO_WAIT, &secondProvider), STATUS_SUCCESS);
  Call call;
  startConnect(call, loopbackPort(listener_.port()), secondProvider.Client);
  ASSERT_EQ(call.wait(), STATUS_SUCCESS);
  auto* socket = reinterpret_cast<PWSK_SOCKET>(call.information());
  WskReleaseProviderNPI(&second);
  auto deregistered = std::async(std::launch::async, [&] { WskDeregister(&second); });
  EXPECT_EQ(deregistered.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(close(socket), STATUS_SUCCESS);
  deregistered.get();
}

class WskRegistrationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (captured_) WskReleaseProviderNPI(&registration_);
    WskDeregister(&registration_);
  }
  NTSTATUS capture(ULONG timeout) {
    const NTSTATUS status = WskCaptureProviderNPI(&registration_, timeout, &provider_);
    captured_ = status == STATUS_SUCCESS;
    return status;
  }

  kernel::ScopedWskTestState hooks_;
  WSK_CLIENT_DISPATCH clientDispatch_{MAKE_WSK_VERSION(1, 0), 0, nullptr};
  WSK_CLIENT_NPI clientNpi_{nullptr, &clientDispatch_};
  WSK_REGISTRATION registration_{};
  WSK_PROVIDER_NPI provider_{};
  bool captured_ = false;
};

TEST_F(WskRegistrationTest, CaptureGivesTheDispatchWithSocketConnect) {
  ASSERT_EQ(WskRegister(&clientNpi_, &registration_), STATUS_SUCCESS);
  ASSERT_EQ(capture(WSK_INFINITE_WAIT), STATUS_SUCCESS);
  ASSERT_NE(provider_.Dispatch, nullptr);
  EXPECT_NE(provider_.Dispatch->WskSocketConnect, nullptr);
  EXPECT_NE(provider_.Client, nullptr);
}

TEST_F(WskRegistrationTest, AnotherMajorVersionHasNoInterface) {
  clientDispatch_.Version = MAKE_WSK_VERSION(2, 0);
  ASSERT_EQ(WskRegister(&clientNpi_, &registration_), STATUS_SUCCESS);
  EXPECT_EQ(capture(WSK_NO_WAIT), STATUS_NOINTERFACE);
}

TEST_F(WskRegistrationTest, CaptureWaitsOnTheKernelClockForAProviderOutOfService) {
  kernel::ScopedManualClock clock;
  ASSERT_EQ(WskRegister(&clientNpi_, &registration_), STATUS_SUCCESS);
  kernel::wskSetProviderReady(false);
  EXPECT_EQ(capture(WSK_NO_WAIT), STATUS_DEVICE_NOT_READY);

  auto timedOut = std::async(std::launch::async, [&] { return capture(500); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(499ms);
  EXPECT_EQ(timedOut.wait_for(0ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(timedOut.get(), STATUS_DEVICE_NOT_READY);

  auto waiting = std::async(std::launch::async, [&] { return capture(WSK_INFINITE_WAIT); });
  ASSERT_TRUE(clock->waitForWaiters(1));
  kernel::wskSetProviderReady(true);
  EXPECT_EQ(waiting.get(), STATUS_SUCCESS);
}

TEST_F(WskRegistrationTest, InjectedFailuresOfRegistrationAndCapture) {
  kernel::wskFailNext(kernel::WskCall::kRegister, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(WskRegister(&clientNpi_, &registration_), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(WskRegister(&clientNpi_, &registration_), STATUS_SUCCESS);
  kernel::wskFailNext(kernel::WskCall::kCaptureProviderNPI, STATUS_NOINTERFACE);
  EXPECT_EQ(capture(WSK_INFINITE_WAIT), STATUS_NOINTERFACE);
  EXPECT_EQ(capture(WSK_INFINITE_WAIT), STATUS_SUCCESS);
}

}  // namespace
