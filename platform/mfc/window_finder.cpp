/*
 * Lets a process post private window messages to a window that another process of the same user
 * published under a title. publish binds a Unix stream socket at a path derived from the title and
 * starts a thread in serve; find connects there, sends the title's length and text, and wraps the
 * socket in a Found when the one-byte answer is 1. Found::post then writes fixed-size frames,
 * which serve reassembles and hands to PostMessageW. The thread reads the beacon's fields without
 * a lock, so they are set before it starts and changed only after withdraw has joined it.
 */
#include "platform/mfc/window_finder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/win32_error.h"

namespace window_finder {
namespace {

constexpr size_t kMaxTitle = 4096;
// The zero word puts the 64-bit values at offsets 8 and 16. Numbers go in host byte order, as both
// ends are on one machine.
constexpr size_t kFrame = 24;  // message u32, zero u32, wParam u64, lParam i64

// 64-bit FNV-1a: both processes must derive the same name from a title, which std::hash does not
// promise between programs.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // unsigned char keeps bytes above 0x7F from being sign-extended into the hash's upper bits.
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

// Fails when the path and its terminating zero do not fit: with a 108-byte sun_path, 107 bytes is
// the longest path taken.
bool makeAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The caller owns the descriptor returned; -1 stands for any failure.
int connectTo(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (!makeAddress(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
    // process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool recvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all the bytes came.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sameUser(int fd) {
  // The kernel recorded these credentials when the peer connected; the peer does not supply them
  // itself.
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

// One connection's bytes so far: the title's length and text first, then message frames.
struct Peer {
  std::vector<char> buffer;
  bool introduced = false;
};

}  // namespace

std::filesystem::path socketPath(const std::string& title) {
  // Sixteen hex digits and the terminating zero.
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a(title)));
  return tethra::sysroot::runFolder() / "windows" / name;
}

BOOL Beacon::publish(HWND window, const std::string& title) {
  // A beacon holds one window at a time: withdraw must come before another publish.
  if (listen_ >= 0 || !IsWindow(window) || title.size() > kMaxTitle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::filesystem::path path = socketPath(title);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // create_directories leaves the folder's mode to the umask, so it is narrowed to the owner here.
  chmod(path.parent_path().c_str(), 0700);
  sockaddr_un address{};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !makeAddress(path, address)) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A socket nobody answers on was left by a process that died: take it over.
    int live = connectTo(path);
    if (live >= 0) {
      close(live);
      close(fd);
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  // The pipe lets withdraw wake the thread's poll, which has no timeout.
  if (listen(fd, 8) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path.c_str());
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  listen_ = fd;
  window_ = window;
  title_ = title;
  path_ = path;
  thread_ = std::thread([this] { serve(); });
  return TRUE;
}

void Beacon::withdraw() {
  // Makes a second call, or the destructor after an explicit call, do nothing.
  if (listen_ < 0) return;
  char stop = 0;
  while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  // Joined before the descriptors are closed: the thread still polls them, and a closed number
  // could be reused for something else.
  thread_.join();
  unlink(path_.c_str());
  close(listen_);
  close(wake_[0]);
  close(wake_[1]);
  listen_ = -1;
  wake_[0] = wake_[1] = -1;
}

void Beacon::serve() {
  std::map<int, Peer> peers;
  for (;;) {
    // Rebuilt each turn: the pipe is entry 0, the listener entry 1, and the peers start at 2. A
    // peer accepted this turn is first polled on the next.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (const auto& [fd, peer] : peers) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && sameUser(fd)) {
        peers[fd] = Peer{};
      } else if (fd >= 0) {
        close(fd);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // A hang-up or error also gets past this test; recv then returns 0 or less and the peer is
      // dropped.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      Peer& peer = peers[fd];
      char chunk[512];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      bool keep = n > 0;
      if (keep) peer.buffer.insert(peer.buffer.end(), chunk, chunk + n);
      // One recv may complete several items, such as the title and two frames, or none; what is
      // incomplete stays in the buffer.
      while (keep) {
        if (!peer.introduced) {
          uint32_t length = 0;
          if (peer.buffer.size() < sizeof length) break;
          std::memcpy(&length, peer.buffer.data(), sizeof length);
          if (length > kMaxTitle) {
            keep = false;
            break;
          }
          if (peer.buffer.size() < sizeof length + length) break;
          std::string asked(peer.buffer.data() + sizeof length, length);
          peer.buffer.erase(peer.buffer.begin(), peer.buffer.begin() + sizeof length + length);
          char answer = asked == title_ ? 1 : 0;
          // A wrong title is answered with 0 before the connection is closed, so find need not
          // wait for an answer.
          keep = sendAll(fd, &answer, 1) && answer == 1;
          peer.introduced = true;
          continue;
        }
        if (peer.buffer.size() < kFrame) break;
        uint32_t message = 0;
        uint64_t wParam = 0;
        int64_t lParam = 0;
        std::memcpy(&message, peer.buffer.data(), 4);
        std::memcpy(&wParam, peer.buffer.data() + 8, 8);
        std::memcpy(&lParam, peer.buffer.data() + 16, 8);
        peer.buffer.erase(peer.buffer.begin(), peer.buffer.begin() + kFrame);
        if (message >= WM_USER)
          PostMessageW(window_, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
      }
      if (!keep) {
        close(fd);
        peers.erase(fd);
      }
    }
  }
  for (const auto& [fd, peer] : peers) close(fd);
}

Found::~Found() {
  close(socket_);
}

// TRUE means the frame was written to the socket, not that the window has handled the message.
BOOL Found::post(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message < WM_USER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char frame[kFrame] = {};
  uint64_t w = wParam;
  int64_t l = lParam;
  std::memcpy(frame, &message, 4);
  std::memcpy(frame + 8, &w, 8);
  std::memcpy(frame + 16, &l, 8);
  if (!sendAll(socket_, frame, sizeof frame)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

std::unique_ptr<Found> find(const std::string& title) {
  if (title.size() > kMaxTitle) return nullptr;
  int fd = connectTo(socketPath(title));
  if (fd < 0) return nullptr;
  auto length = static_cast<uint32_t>(title.size());
  char answer = 0;
  // Blocks without a timeout until the beacon's thread answers or the connection ends.
  if (!sendAll(fd, &length, sizeof length) || !sendAll(fd, title.data(), title.size()) ||
      !recvAll(fd, &answer, 1) || answer != 1) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<Found>(fd);
}

}  // namespace window_finder
