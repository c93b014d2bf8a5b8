#pragma once
/*
 * The distributed notification centre: a notification posted by one process reaches the observers of
 * every process on the machine (the sysroot).
 *
 * Promises: an observer is one Unix datagram socket, mode 0600, in <sysroot>/run/notifications, watched
 * by a run loop; its callback runs on that run loop's thread for each notification of its name. A post
 * sends the name (at most 255 bytes, else invalid_argument) to every socket of the folder and removes
 * sockets whose observer is gone. Posting never blocks on a slow observer (a full socket drops that
 * one notification, as the platform may).
 * Does not: carry a user-info dictionary or an object, or authenticate the sender beyond the folder's
 * owner-only mode.
 */
#include <functional>
#include <filesystem>
#include <string>

#include "platform/appkit/run_loop.h"

namespace appkit {

class DistributedNotificationObserver {
 public:
  DistributedNotificationObserver(RunLoop& loop, std::string name, std::function<void(const std::string&)> callback);
  ~DistributedNotificationObserver();
  DistributedNotificationObserver(const DistributedNotificationObserver&) = delete;
  DistributedNotificationObserver& operator=(const DistributedNotificationObserver&) = delete;

 private:
  void receive();

  RunLoop& loop_;
  std::string name_;
  std::function<void(const std::string&)> callback_;
  int fd_ = -1;
  std::filesystem::path path_;
};

void postDistributedNotification(const std::string& name);

}  // namespace appkit
