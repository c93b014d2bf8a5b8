#include "platform/mfc/window_finder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mfc/wnd.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/win32/win32_error.h"

namespace {

constexpr UINT WM_USER_ACTIVATE = WM_USER + 5;
const std::string kTitle = "Hub Desk";

class FoundWnd : public CWnd {
 public:
  FoundWnd() {
    OnMessage(WM_USER_ACTIVATE, [this](WPARAM w, LPARAM l) {
      seen.push_back({w, l});
      return 0;
    });
    // A system message is never taken from another process; were it posted, it would show here.
    OnMessage(WM_TIMER, [this](WPARAM, LPARAM) {
      seen.push_back({99, 0});
      return 0;
    });
  }
  std::vector<std::pair<WPARAM, LPARAM>> seen;
};

// The socket address the title is published at, for peers that speak to it by hand.
sockaddr_un addressOf(const std::string& title) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = window_finder::socketPath(title).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Pumps until n messages reached the window; the beacon's thread posts them.
void pumpUntil(CWinThread& thread, FoundWnd& wnd, size_t n) {
  while (wnd.seen.size() < n) ASSERT_TRUE(thread.PumpMessage());
}

TEST(WindowFinder, ASecondProcessFindsTheFirstByItsExactTitleAndPostsToIt) {
  tethra::sysroot::ScopedSysroot sysroot;
  // The second instance is forked before any thread runs and starts once the first is published.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(10);
    if (window_finder::find("Hub") != nullptr || window_finder::find(kTitle + " ") != nullptr) _exit(11);
    auto found = window_finder::find(kTitle);
    if (found == nullptr) _exit(12);
    if (found->post(WM_CREATE, 0, 0)) _exit(13);
    if (!found->post(WM_USER_ACTIVATE, 42, -7)) _exit(14);
    _exit(0);
  }
  CWinThread thread;
  FoundWnd wnd;
  ASSERT_TRUE(wnd.Create(kTitle, RECT{}, nullptr, 0));
  window_finder::Beacon beacon;
  ASSERT_TRUE(beacon.publish(wnd.GetSafeHwnd(), kTitle));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pumpUntil(thread, wnd, 1);
  EXPECT_EQ(wnd.seen, (std::vector<std::pair<WPARAM, LPARAM>>{{42, -7}}));
  close(go[0]);
  close(go[1]);
  beacon.withdraw();
  wnd.DestroyWindow();
}

TEST(WindowFinder, OneLiveHolderPerTitleAndAStaleSocketIsTakenOver) {
  tethra::sysroot::ScopedSysroot sysroot;
  CWinThread thread;
  FoundWnd first;
  FoundWnd second;
  ASSERT_TRUE(first.Create(kTitle, RECT{}, nullptr, 0));
  ASSERT_TRUE(second.Create(kTitle, RECT{}, nullptr, 0));
  {
    window_finder::Beacon one;
    window_finder::Beacon two;
    ASSERT_TRUE(one.publish(first.GetSafeHwnd(), kTitle));
    EXPECT_FALSE(two.publish(second.GetSafeHwnd(), kTitle));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(window_finder::find(kTitle), nullptr);
  }
  EXPECT_EQ(window_finder::find(kTitle), nullptr);
  // A process that died left its socket behind: nobody answers on it, so it is taken over.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = addressOf(kTitle);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  window_finder::Beacon again;
  ASSERT_TRUE(again.publish(second.GetSafeHwnd(), kTitle));
  auto found = window_finder::find(kTitle);
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(found->post(WM_USER_ACTIVATE, 1, 0));
  pumpUntil(thread, second, 1);
  EXPECT_TRUE(first.seen.empty());
  again.withdraw();
  EXPECT_FALSE(found->post(WM_USER_ACTIVATE, 2, 0));
  first.DestroyWindow();
  second.DestroyWindow();
}

TEST(WindowFinder, ThePublisherClosesBadPeersAndPostsOnlyPrivateMessages) {
  tethra::sysroot::ScopedSysroot sysroot;
  CWinThread thread;
  FoundWnd wnd;
  ASSERT_TRUE(wnd.Create(kTitle, RECT{}, nullptr, 0));
  window_finder::Beacon beacon;
  ASSERT_TRUE(beacon.publish(wnd.GetSafeHwnd(), kTitle));
  auto rawConnect = [] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressOf(kTitle);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // A title length past the limit: the connection is closed without an answer.
  int tooLong = rawConnect();
  uint32_t length = 5000;
  ASSERT_EQ(send(tooLong, &length, sizeof length, 0), static_cast<ssize_t>(sizeof length));
  char answer = 9;
  EXPECT_EQ(recv(tooLong, &answer, 1, 0), 0);
  close(tooLong);
  // A peer that stops halfway through its title holds up nobody.
  int halfway = rawConnect();
  ASSERT_EQ(send(halfway, &length, 2, 0), 2);
  // A system message sent raw is not posted; the private one after it is.
  int raw = rawConnect();
  length = static_cast<uint32_t>(kTitle.size());
  ASSERT_EQ(send(raw, &length, sizeof length, 0), static_cast<ssize_t>(sizeof length));
  ASSERT_EQ(send(raw, kTitle.data(), kTitle.size(), 0), static_cast<ssize_t>(kTitle.size()));
  ASSERT_EQ(recv(raw, &answer, 1, 0), 1);
  EXPECT_EQ(answer, 1);
  char frames[48] = {};
  uint32_t system = WM_TIMER;
  uint32_t mine = WM_USER_ACTIVATE;
  uint64_t w = 5;
  std::memcpy(frames, &system, 4);
  std::memcpy(frames + 24, &mine, 4);
  std::memcpy(frames + 32, &w, 8);
  ASSERT_EQ(send(raw, frames, sizeof frames, 0), static_cast<ssize_t>(sizeof frames));
  pumpUntil(thread, wnd, 1);
  EXPECT_EQ(wnd.seen, (std::vector<std::pair<WPARAM, LPARAM>>{{5, 0}}));
  EXPECT_NE(wnd.GetSafeHwnd(), nullptr);
  close(raw);
  close(halfway);
  beacon.withdraw();
  wnd.DestroyWindow();
}

}  // namespace
