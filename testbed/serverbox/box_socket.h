#pragma once
// One accepted TCP connection of the box. The connection's own thread reads and writes; any other
// thread may only call interrupt(), which wakes a blocked read or write so the owner can end, and
// wake(), which makes a read that is waiting run the owner's wake handler (on the owner's thread)
// before it goes on waiting. While keep-alives are on, a read that waits longer than the interval
// sends the single byte 0 first.
//
// Reads go through one receive buffer: a receive takes whatever the client has sent (many small
// messages at once), and fields are copied out of it; long reads past what is buffered go straight to
// their destination. A receive is tried before any wait, so a busy connection makes one system call
// per buffer, not a poll and a receive per field; only after a receive that emptied the socket (it took
// less than it asked for) does the next one wait first, as the try would most likely find nothing.
// A long payload that has to be waited for is waited for whole (the socket's receive low-water mark),
// so the wait ends once, not at every segment that arrives; keep-alives, wakes and the end of the
// connection still end it at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "testbed/serverbox/byte_source.h"

namespace tethra::serverbox {

class BoxSocket : public ByteSource {
 public:
  explicit BoxSocket(int fd);
  ~BoxSocket() override;
  BoxSocket(const BoxSocket&) = delete;
  BoxSocket& operator=(const BoxSocket&) = delete;

  bool readExact(uint8_t* destination, size_t n) override;
  // All bytes in one send call, or one byte per send call when bytewise.
  bool writeAll(std::span<const uint8_t> bytes, bool bytewise = false);
  // Both parts in one sendmsg (more calls only when the kernel takes part of it).
  bool writeAll(std::span<const uint8_t> head, std::span<const uint8_t> body);

  // Owner only. close() sends FIN before closing; reset() closes with SO_LINGER 0 (RST).
  void close();
  void reset();
  bool isOpen() const { return fd_ >= 0; }

  void setKeepAliveInterval(std::chrono::milliseconds interval) { keepAliveInterval_ = interval; }
  // Owner only, before the first wake: run by a waiting read; false makes the read fail.
  void setWakeHandler(std::function<bool()> handler) { wakeHandler_ = std::move(handler); }

  // Any thread: the next (or current) wait of a read runs the wake handler.
  void wake();

  // Any thread: wake the owner; every later read and write fails.
  void interrupt();

 private:
  static constexpr size_t kReceiveBufferBytes = 64 * 1024;

  // The most a wait asks for before it ends (besides a quarter of the receive buffer).
  static constexpr size_t kMaxLowWater = 1u << 20;

  bool waitReadable();
  // Waits until `n` bytes (at most kMaxLowWater) have arrived, the connection ends or a wake comes.
  bool waitForBytes(size_t n);
  void setLowWater(size_t bytes);
  bool runWakeHandler();
  // Some bytes into `destination` (up to `n`), waiting for them (for `needed` of them when it must
  // wait); false when the connection is over.
  bool receiveSome(uint8_t* destination, size_t n, size_t& got, size_t needed);
  void closeLocked(bool withReset);

  std::mutex mutex_;  // guards fd_ against a close racing interrupt()
  int fd_;
  int wakeFd_;  // eventfd
  std::function<bool()> wakeHandler_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> wakeRequested_{false};
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0;  // unread bytes of buffer_ are [begin_, end_)
  size_t end_ = 0;
  bool drained_ = false;  // the last receive took fewer bytes than it asked for
  int lowWater_ = 1;      // the socket's receive low-water mark
  std::chrono::milliseconds keepAliveInterval_{0};
  std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace tethra::serverbox
