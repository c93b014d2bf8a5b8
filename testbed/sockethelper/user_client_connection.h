#pragma once
// The helper's one connection to the kernel extension's user client: a Unix stream socket opened with
// the helper's type, then calls that may be outstanding together (the event read in selector 21 waits
// while other threads answer through 17 to 20). Replies are matched to calls by id. No thread of its own
// reads them: a waiting caller reads when nobody else does, hands other callers their replies, and once
// its own came passes the reading to a caller still waiting, so a call costs no hand-over between a
// reading thread and its caller.
//
// Promises:
// - open() connects, sends the type and returns the host's IOReturn (0 on success); a transport failure
//   throws std::system_error.
// - call() may be used from any thread; it blocks until its reply comes or the connection ends
//   (std::nullopt). A reply that does not fit the call (unknown id, more scalars or bytes than the call
//   allowed) is a broken peer: the connection is closed and every waiting call ends.
// - close() (any thread) shuts the connection; calls in flight end at once. The destructor closes and
//   waits for the calls still inside to leave.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tethra::sockethelper {

// Whole reads and writes on the connection's stream: false when it ended or failed first.
bool receiveExactly(int fd, std::span<uint8_t> bytes);
bool sendAll(int fd, std::span<const uint8_t> bytes);

struct CallReply {
  uint32_t result = 0;  // IOReturn
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
};

class UserClientConnection {
 public:
  UserClientConnection() = default;
  ~UserClientConnection();
  UserClientConnection(const UserClientConnection&) = delete;
  UserClientConnection& operator=(const UserClientConnection&) = delete;

  uint32_t open(const std::filesystem::path& socketPath, uint32_t type);
  std::optional<CallReply> call(uint32_t selector, std::span<const uint64_t> scalars,
                                std::span<const uint8_t> structure, uint32_t scalarOutMax = 0,
                                uint32_t structOutMax = 0);
  void close();
  bool closed() const;
  // Why the connection ended, for the log.
  std::string endReason() const;

 private:
  struct Pending {
    uint32_t scalarOutMax = 0;
    uint32_t structOutMax = 0;
    bool done = false;
    std::optional<CallReply> reply;
    bool asleep = false;           // its caller waits on wake
    std::condition_variable wake;  // its reply came, the connection ended, or the reading is its turn
  };

  // Reads one reply and hands it to its call; false when the connection ended instead.
  bool readReply();
  void end(const std::string& reason);
  void endLocked(const std::string& reason);

  int fd_ = -1;
  std::mutex sendMutex_;
  mutable std::mutex mutex_;
  std::condition_variable left_;  // callers_ fell
  uint32_t nextId_ = 1;
  bool ended_ = false;
  bool reading_ = false;  // a caller reads the socket
  int callers_ = 0;       // threads inside call()
  std::string endReason_;
  std::map<uint32_t, Pending*> pending_;
};

}  // namespace tethra::sockethelper
