#pragma once
// The user-mode end of the control device for tests: connects to an interface socket, writes request
// frames and reads reply frames, each wait bounded in real time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/sysroot/control_frame.h"

namespace wdf_test {

struct Reply {
  uint32_t id = 0;
  uint32_t status = 0;
  std::vector<uint8_t> data;
};

class SocketClient {
 public:
  explicit SocketClient(const std::filesystem::path& path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // False when the connect failed or the host refused the handle (openStatus() says why).
  bool connected() const { return fd_ >= 0; }
  uint32_t openStatus() const { return openStatus_; }
  void sendBytes(const std::vector<uint8_t>& bytes);
  void ioctl(uint32_t id, uint32_t code, const std::vector<uint8_t>& input, uint32_t outLen);
  void read(uint32_t id, uint32_t outLen);
  // Null when nothing came within `limit` or the server closed the connection.
  std::optional<Reply> nextReply(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // True once the server has closed its end (within `limit`).
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void close();

 private:
  bool fill(size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::vector<uint8_t> buffered_;
  bool eof_ = false;
  uint32_t openStatus_ = 0xFFFFFFFF;
};

}  // namespace wdf_test
