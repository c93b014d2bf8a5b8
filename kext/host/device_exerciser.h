#pragma once
// What qudsorvelle does with the devices that the host driver's stack configures behind the virtual hub,
// for the tests and the demo: a write and read-back on a disk, a disk read without end, keyboard reports,
// audio to a speaker. Each new device gets one worker thread; every line it prints starts with "disk:",
// "keyboard:" or "audio:".
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ehci/hub_driver.h"

namespace kext_host {

struct ExerciseOptions {
  uint32_t diskCheckBytes = 0;  // written at block 8 and read back (a multiple of the block size)
  bool diskStream = false;      // 64 KiB reads one after the other until the disk fails or goes
  uint32_t keyboardReports = 0;
  uint32_t audioMs = 0;
  bool any() const { return diskCheckBytes != 0 || diskStream || keyboardReports != 0 || audioMs != 0; }
};

class DeviceExerciser {
 public:
  using Print = std::function<void(const std::string&)>;
  DeviceExerciser(ehci::HubDriver& hubs, ExerciseOptions options, Print print);
  ~DeviceExerciser();
  DeviceExerciser(const DeviceExerciser&) = delete;
  DeviceExerciser& operator=(const DeviceExerciser&) = delete;

  void start();
  // Stops looking for devices; the workers end once their devices are gone or aborted (the hub
  // driver's stop does that), and are joined by join().
  void stopWatching();
  void join();

 private:
  void watch();
  void exercise(std::shared_ptr<ehci::UsbDevice> device);

  ehci::HubDriver& hubs_;
  const ExerciseOptions options_;
  Print print_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::map<ehci::UsbDevice*, std::weak_ptr<ehci::UsbDevice>> seen_;
};

}  // namespace kext_host
