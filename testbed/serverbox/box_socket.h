#pragma once
// One accepted TCP connection of the box. The connection's own thread reads and writes; any other
// thread may only call interrupt(), which wakes a blocked read or write so the owner can end. While
// keep-alives are on, a read that waits longer than the interval sends the single byte 0 first.
#include <atomic>
#include <chrono>
#include <cstdint>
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

  // Owner only. close() sends FIN before closing; reset() closes with SO_LINGER 0 (RST).
  void close();
  void reset();
  bool isOpen() const { return fd_ >= 0; }

  void setKeepAliveInterval(std::chrono::milliseconds interval) { keepAliveInterval_ = interval; }

  // Any thread: wake the owner; every later read and write fails.
  void interrupt();

 private:
  bool waitReadable();
  void closeLocked(bool withReset);

  std::mutex mutex_;  // guards fd_ against a close racing interrupt()
  int fd_;
  std::atomic<bool> interrupted_{false};
  std::chrono::milliseconds keepAliveInterval_{0};
  std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace tethra::serverbox
