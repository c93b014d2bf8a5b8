#pragma once
/*
 * Finding a top-level window by its title across the processes of one user, as a second instance of a
 * program finds its first.
 *
 * Promises:
 * - A Beacon publishes a window under a title on a Unix socket named by a hash of the title in the
 *   sysroot's run folder ("run/windows", only the user may enter it); publishing a title a live window
 *   already holds fails with ERROR_ALREADY_EXISTS, a socket left by a dead process is taken over.
 * - find() connects, and answers a window only when the publisher's title is exactly the one asked (a
 *   hash collision finds nothing). Found::post sends a message the beacon posts to its window with
 *   PostMessageW, so it arrives through the window's thread queue in order with the others.
 * - The beacon checks each peer: another user's connection is closed, a title longer than 4096 bytes
 *   closes the connection, and only private messages (WM_USER and above) are posted: their wParam and
 *   lParam travel as numbers, never as pointers into the sender. A peer that stops halfway holds up
 *   nobody. Withdrawing (or destroying) the beacon stops its thread and removes the socket.
 * Does not: carry records, answer sends, or find windows that were not published.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/mfc/messages.h"

namespace window_finder {

std::filesystem::path socketPath(const std::string& title);

class Beacon {
 public:
  Beacon() = default;
  ~Beacon() { withdraw(); }
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;

  BOOL publish(HWND window, const std::string& title);
  void withdraw();

 private:
  void serve();

  HWND window_ = nullptr;
  std::string title_;
  std::filesystem::path path_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

class Found {
 public:
  explicit Found(int socket) : socket_(socket) {}
  ~Found();
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;

  // FALSE when the window's process is gone or the message is not a private one.
  BOOL post(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  int socket_;
};

// The window published under exactly this title, or nullptr.
std::unique_ptr<Found> find(const std::string& title);

}  // namespace window_finder
