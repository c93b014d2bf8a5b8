#pragma once
/*
 * A virtual X display of the test's own: Xvfb on a random high display number (another one when it is
 * taken), so parallel tests never collide.
 *
 * Promises: Start waits up to 20 s for the server, tries another display number when one is taken, and
 * says why it gave up; the server never regenerates (-noreset), so a test's clients may come and go;
 * the destructor stops the server and reaps it.
 * Does not: set DISPLAY (the caller does, once Start succeeded).
 */
#include <sys/types.h>

#include <string>

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // True with name() set (":N"); false with the reason in `why`.
  bool Start(std::string& why);
  const std::string& name() const { return name_; }

 private:
  bool StartOn(const std::string& display, std::string& why);
  void Stop();

  pid_t pid_ = -1;
  bool spawnFailed_ = false;  // or timed out: no other number is tried
  std::string name_;
};
