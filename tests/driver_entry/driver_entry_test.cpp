#include "driver/driver_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/controller_seam.h"
#include "platform/kernel/control_device_server.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/tdi_notifications.h"
#include "platform/kernel/wdf_device_interface.h"
#include "platform/kernel/wdf_test_request.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "tests/wdf/socket_client.h"

using namespace tethra::sysroot;

namespace {

constexpr const char* kServices = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr uint32_t kAnyControlCode = 0x222024;  // a code no one handles

std::filesystem::path socketOf(const GUID& guid) {
  return deviceInterfaceSocket(kernel::guidText(guid), 0);
}

// Records the controller calls and what the log held at each.
class RecordingControllerSeam : public ControllerSeam {
 public:
  explicit RecordingControllerSeam(const kernel::DebugPrintCapture& log) : log_(log) {}

  NTSTATUS ucxHostControllerCreate(WDFDEVICE device) override {
    std::lock_guard lock(lock_);
    calls.push_back("create");
    createdOn = device;
    queueReady = controllerDeviceContext(device)->defaultQueue != nullptr;
    return ControllerSeam::ucxHostControllerCreate(device);
  }
  void ucxHostControllerExit() override {
    std::lock_guard lock(lock_);
    calls.push_back("exit");
    masterBusRunningAtExit = !log_.contains("_frameCountingThread exit");
  }

  std::mutex lock_;
  std::vector<std::string> calls;
  WDFDEVICE createdOn = nullptr;
  bool queueReady = false;
  bool masterBusRunningAtExit = false;

 private:
  const kernel::DebugPrintCapture& log_;
};

class DriverEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gBrandProfile = BrandProfile{};
    threadsBefore = kernel::activeSystemThreadCount();
  }
  void TearDown() override {
    kernel::wdf::unloadDriver(&driverObject);
    setControllerSeam(nullptr);
    kernel::poolClearFailures();
    EXPECT_EQ(kernel::activeSystemThreadCount(), threadsBefore);
    EXPECT_EQ(kernel::poolUsage(kernel::poolTag("TRgP")).blocks, 0u);
    EXPECT_EQ(gMasterBusRegistryPath.Buffer, nullptr);
    gBrandProfile = BrandProfile{};
  }

  NTSTATUS load(const std::string& registryPath) {
    OwnedUnicodeString path(registryPath);
    return DriverEntry(&driverObject, path.get());
  }

  ScopedSysroot sysroot;
  kernel::TdiAddressInjection network{{kernel::ipv4(192, 168, 1, 20)}};
  kernel::DebugPrintCapture log;
  DRIVER_OBJECT driverObject;
  size_t threadsBefore = 0;
};

TEST_F(DriverEntryTest, PathWithoutBackslashKeepsTheDefaultProfile) {
  gBrandProfile.Vendor_ID = 16;  // whatever was there before
  EXPECT_EQ(load("TethraUDSMBus"), STATUS_SUCCESS);
  EXPECT_TRUE(log.contains("Tethra DriverEntry TethraUDSMBus"));
  EXPECT_TRUE(log.contains("ERROR! service not found"));
  EXPECT_FALSE(log.contains("masterBusServiceName"));
  EXPECT_EQ(gBrandProfile.Vendor_ID, 0u);
  EXPECT_EQ(gBrandProfile.masterBusGuid, kDefaultMasterBusGuid);
  EXPECT_NE(driverObject.FrameworkDriver, nullptr);
  kernel::wdf::unloadDriver(&driverObject);
  EXPECT_TRUE(log.contains("DriverCleanup"));
}

TEST_F(DriverEntryTest, ServiceNameIsTheLastElementOfThePath) {
  EXPECT_EQ(load(std::string(kServices) + "PellarinMBus"), STATUS_SUCCESS);
  EXPECT_TRUE(log.contains("masterBusServiceName :PellarinMBus."));
  EXPECT_EQ(unicodeStringToUtf8(gMasterBusServiceName), "PellarinMBus");
  EXPECT_EQ(unicodeStringToUtf8(gMasterBusRegistryPath), std::string(kServices) + "PellarinMBus");
  EXPECT_EQ(gBrandProfile.Vendor_ID, 16u);
}

TEST_F(DriverEntryTest, NoMemoryForThePathCreatesNothing) {
  kernel::poolFailTag(kernel::poolTag("TRgP"));
  EXPECT_EQ(load(std::string(kServices) + "TethraUDSMBus"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(log.contains("Failed to allocate memory for registryPath"));
  EXPECT_EQ(driverObject.FrameworkDriver, nullptr);
}

TEST_F(DriverEntryTest, FailedDriverCreateKeepsNothing) {
  kernel::poolFailTag(kernel::wdf::kObjectTag);
  EXPECT_EQ(load(std::string(kServices) + "TethraUDSMBus"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(log.contains("WdfDriverCreate failed C000009A"));
  EXPECT_EQ(driverObject.FrameworkDriver, nullptr);
}

TEST_F(DriverEntryTest, DeviceAddServesTheInterfacesAndUnloadStopsEverything) {
  RecordingControllerSeam seam(log);
  setControllerSeam(&seam);
  kernel::wdf::ControlDeviceServer server;
  ASSERT_EQ(server.start(), STATUS_SUCCESS);
  ASSERT_EQ(load(std::string(kServices) + "TethraUDSMBus"), STATUS_SUCCESS);
  ASSERT_EQ(kernel::wdf::addDevice(&driverObject), STATUS_SUCCESS);

  EXPECT_EQ(seam.calls, std::vector<std::string>{"create"});
  EXPECT_TRUE(seam.queueReady);
  EXPECT_TRUE(std::filesystem::is_socket(socketOf(kControllerDeviceInterfaceGuid)));
  EXPECT_TRUE(std::filesystem::is_socket(socketOf(kUsbHostControllerInterfaceGuid)));
  const auto control = socketOf(kDefaultMasterBusGuid);
  EXPECT_TRUE(std::filesystem::is_socket(control));
  EXPECT_EQ(kernel::activeSystemThreadCount(), threadsBefore + 3);

  // The control side answers through the default queue.
  {
    wdf_test::SocketClient client(control);
    ASSERT_TRUE(client.connected());
    client.ioctl(7, kAnyControlCode, {1, 2, 3, 4}, 16);
    const auto reply = client.nextReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 7u);
    EXPECT_EQ(reply->status, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
    EXPECT_TRUE(log.waitFor("IoDeviceControl : Queue"));
  }

  server.stop();
  EXPECT_FALSE(std::filesystem::exists(control));
  kernel::wdf::unloadDriver(&driverObject);
  EXPECT_EQ(seam.calls, (std::vector<std::string>{"create", "exit"}));
  EXPECT_TRUE(seam.masterBusRunningAtExit);
  EXPECT_TRUE(log.contains("DriverCleanup"));
  EXPECT_EQ(log.count("_frameCountingThread exit"), 1u);
}

TEST_F(DriverEntryTest, RequestsWithoutACallbackOfTheirOwnSucceed) {
  RecordingControllerSeam seam(log);
  setControllerSeam(&seam);
  ASSERT_EQ(load(std::string(kServices) + "TethraUDSMBus"), STATUS_SUCCESS);
  ASSERT_EQ(kernel::wdf::addDevice(&driverObject), STATUS_SUCCESS);
  const uint8_t data[] = {1, 2, 3};
  kernel::wdf::RequestSpec write;
  write.type = WdfRequestTypeWrite;
  write.input = data;
  write.minorFunction = 2;
  kernel::wdf::TestRequest request(write);
  request.sendTo(seam.createdOn);
  ASSERT_TRUE(request.waitForCompletion());
  EXPECT_EQ(request.status(), STATUS_SUCCESS);
  EXPECT_TRUE(log.contains("KMDFDriver1EvtIoDefault called ?? minor:00000002 type:00000004"));
  kernel::wdf::unloadDriver(&driverObject);  // while the seam lives
}

TEST_F(DriverEntryTest, UnknownServiceWithoutValuesServesTheEmptyGuid) {
  kernel::wdf::ControlDeviceServer server;
  ASSERT_EQ(server.start(), STATUS_SUCCESS);
  ASSERT_EQ(load(std::string(kServices) + "unknownmbus"), STATUS_SUCCESS);
  ASSERT_EQ(kernel::wdf::addDevice(&driverObject), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_socket(socketOf(GUID{})));
  server.stop();
}

TEST_F(DriverEntryTest, FailedDeviceCreationStartsNeitherControllerNorMasterBus) {
  RecordingControllerSeam seam(log);
  setControllerSeam(&seam);
  ASSERT_EQ(load(std::string(kServices) + "TethraUDSMBus"), STATUS_SUCCESS);
  kernel::poolFailTag(kernel::wdf::kObjectTag);
  EXPECT_EQ(kernel::wdf::addDevice(&driverObject), STATUS_INSUFFICIENT_RESOURCES);
  kernel::poolClearFailures();
  EXPECT_TRUE(seam.calls.empty());
  EXPECT_EQ(kernel::activeSystemThreadCount(), threadsBefore);
  kernel::wdf::unloadDriver(&driverObject);
  EXPECT_EQ(seam.calls, std::vector<std::string>{"exit"});
  EXPECT_FALSE(log.contains("_frameCountingThread exit"));
}

TEST_F(DriverEntryTest, ThreadsThatCannotStartAreLoggedAndLeftOut) {
  ASSERT_EQ(load(std::string(kServices) + "TethraUDSMBus"), STATUS_SUCCESS);
  kernel::poolFailTag(kernel::poolTag("Thre"));
  EXPECT_EQ(kernel::wdf::addDevice(&driverObject), STATUS_SUCCESS);
  kernel::poolClearFailures();
  EXPECT_TRUE(log.contains("Create threadStationStatus failed"));
  EXPECT_TRUE(log.contains("Create _frameCountingThread failed"));
  EXPECT_TRUE(log.contains("create checkCrashedHDthread failed"));
  EXPECT_EQ(kernel::activeSystemThreadCount(), threadsBefore);
}

}  // namespace
