#pragma once
/*
 * The control device over Unix sockets: the driver host's side of CreateFile, DeviceIoControl and
 * ReadFile on a device interface.
 *
 * Promises:
 * - While the server runs, every registered device interface (wdf_device_interface.h) has a listening
 *   socket at <sysroot>/run/devices/{GUID}/<instance>, mode 0660, in a folder of mode 0770 (so nobody
 *   outside the group reaches it even before the mode is set). It exists when start() or the registration
 *   returns, and goes when its device is removed or the server stops. A stale socket that nobody answers on
 *   is replaced; a live one (another host) or another kind of file fails the registration with
 *   STATUS_OBJECT_NAME_COLLISION and is left alone.
 * - One accepted connection is one handle of that interface's device; its caller (process and user id)
 *   comes from SO_PEERCRED, never from a frame. Frames are served as control_device_connection.h says:
 *   requests go to the device's default queue, several may be outstanding, replies carry their id.
 * - A malformed frame closes that connection only. A connection that closes, from either side, cancels its
 *   outstanding requests.
 * - Each accepted connection first gets its open status (control_frame.h): STATUS_SUCCESS, or
 *   STATUS_TOO_MANY_OPENED_FILES when the limits' maxConnections are open, when its process has
 *   maxConnectionsPerProcess open, or when its user's processes have maxConnectionsPerUser open (a
 *   process's first handle: that many and connectionReservePerUser more); a refused connection is
 *   closed at once, so the caller's open fails visibly. Refusals are logged at most once every 10 s of
 *   the kernel clock.
 * - The work all connections put on the driver is bounded by one budget of requests and buffer bytes
 *   (control_device_connection.h); a request beyond it is answered STATUS_INSUFFICIENT_RESOURCES.
 * - The server thread checks for stop between connections and between frames, so a flood of frames does
 *   not hold up stop().
 * - Callbacks of the driver never run on the server thread, except the cancel callbacks of a closing
 *   connection's requests (run on the thread that cancels, as on the platform).
 * - stop() removes the sockets, closes every connection (cancelling as above) and joins the server
 *   thread. It does not wait for requests still in the driver; unloading the driver does.
 * - One server per process at a time (a second start() fails with STATUS_ADDRESS_ALREADY_EXISTS).
 * Does not: check access beyond the socket's mode, serve create, close or write requests, or handle
 * METHOD_IN_DIRECT, METHOD_OUT_DIRECT or METHOD_NEITHER codes otherwise than buffered.
 */
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/control_device_connection.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_device_interface.h"

namespace kernel::wdf {

class ControlDeviceServer final : private DeviceInterfaceListener {
 public:
  explicit ControlDeviceServer(ControlDeviceLimits limits = {});
  ~ControlDeviceServer();
  ControlDeviceServer(const ControlDeviceServer&) = delete;
  ControlDeviceServer& operator=(const ControlDeviceServer&) = delete;

  NTSTATUS start();
  void stop();
  bool running() const { return thread_.joinable(); }
  const ControlDeviceLimits& limits() const { return limits_; }
  // Requests the connections have in the driver now, and their system buffers' bytes.
  size_t requestsInDriver() const { return budget_->requests(); }
  size_t bytesInDriver() const { return budget_->bytes(); }

 private:
  struct Listener {
    DeviceInterface deviceInterface;
    std::filesystem::path path;
    int fd = -1;
    bool removed = false;
  };

  NTSTATUS interfaceAdded(const DeviceInterface& deviceInterface) override;
  void interfaceRemoved(const DeviceInterface& deviceInterface) override;

  void run();
  void wake();
  void accept(const Listener& listener);
  // Server thread (or start() before the thread exists).
  static void closeListener(Listener& listener, bool unlinkPath);
  void closeEverything();

  const ControlDeviceLimits limits_;
  const std::shared_ptr<RequestBudget> budget_;
  RefusalLog refusals_{"control device: a handle was refused, too many are open"};
  std::mutex lock_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopping_{false};  // set under lock_; read anywhere
  int wakeFd_ = -1;
  std::thread thread_;
  std::vector<std::shared_ptr<ControlDeviceConnection>> connections_;  // server thread only
};

}  // namespace kernel::wdf
