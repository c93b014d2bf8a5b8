// tethra_spoolctl: the print queues of the current sysroot ($TETHRA_SYSROOT), as the spooler stand-in
// keeps them; every process of that sysroot sees the changes at once.
//
//   tethra_spoolctl add-queue NAME PORT [DRIVER]   add (or change) a queue; PORT like "USB001" or "LPT1:"
//   tethra_spoolctl remove-queue NAME              remove a queue with its jobs
//   tethra_spoolctl status NAME VALUE              set the queue's status word (0 ready, 1 paused, 2 error)
//   tethra_spoolctl add-job NAME DOCUMENT [USER]   add a waiting job; prints its id
//   tethra_spoolctl remove-job ID                  remove one job
//   tethra_spoolctl clear NAME                     remove every job of a queue; prints how many
//   tethra_spoolctl list                           every queue with its jobs
// Exit status: 0 success, 1 the change failed (the Win32 error is printed), 2 usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/spooler.h"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: tethra_spoolctl add-queue NAME PORT [DRIVER] | remove-queue NAME | status NAME VALUE |\n"
      "       add-job NAME DOCUMENT [USER] | remove-job ID | clear NAME | list\n");
  return 2;
}

int failed(const char* what) {
  std::fprintf(stderr, "%s failed: error %u\n", what, GetLastError());
  return 1;
}

bool number(const std::string& text, DWORD& value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || parsed > 0xFFFFFFFFul) return false;
  value = static_cast<DWORD>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (!tethra::sysroot::usableRoot("tethra_spoolctl")) return 1;
  const std::string& command = args[0];
  if (command == "add-queue" && (args.size() == 3 || args.size() == 4)) {
    const std::string driver = args.size() == 4 ? args[3] : "Generic / Text Only";
    return win32::spooler::addQueue(args[1], args[2], driver) ? 0 : failed("add-queue");
  }
  if (command == "remove-queue" && args.size() == 2) {
    return win32::spooler::removeQueue(args[1]) ? 0 : failed("remove-queue");
  }
  if (command == "status" && args.size() == 3) {
    DWORD status = 0;
    if (!number(args[2], status)) return usage();
    return win32::spooler::setQueueStatus(args[1], status) ? 0 : failed("status");
  }
  if (command == "add-job" && (args.size() == 3 || args.size() == 4)) {
    const auto id = win32::spooler::addJob(args[1], args[2], args.size() == 4 ? args[3] : "user");
    if (!id) return failed("add-job");
    std::printf("%u\n", *id);
    return 0;
  }
  if (command == "remove-job" && args.size() == 2) {
    DWORD id = 0;
    if (!number(args[1], id)) return usage();
    return win32::spooler::removeJob(id) ? 0 : failed("remove-job");
  }
  if (command == "clear" && args.size() == 2) {
    std::printf("%zu\n", win32::spooler::removeJobs(args[1]));
    return 0;
  }
  if (command == "list" && args.size() == 1) {
    for (const auto& queue : win32::spooler::queueNames()) {
      std::printf("%s\n", queue.c_str());
      for (const auto& job : win32::spooler::jobs(queue)) {
        std::printf("  job %u: %s (%s)\n", job.id, job.document.c_str(), job.user.c_str());
      }
    }
    return 0;
  }
  return usage();
}
