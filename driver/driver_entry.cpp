#include "driver/driver_entry.h"

#include <cstring>

#include "driver/brand_profile.h"
#include "driver/client_table.h"
#include "driver/controller_seam.h"
#include "driver/debug_log.h"
#include "driver/io_device_control.h"
#include "driver/master_bus.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/wdf_request.h"

UNICODE_STRING gMasterBusRegistryPath = {};
UNICODE_STRING gMasterBusServiceName = {};

namespace {

constexpr ULONG kRegistryPathTag = kernel::poolTag("TRgP");

void freeSavedStrings() {
  if (gMasterBusRegistryPath.Buffer != nullptr)
    ExFreePoolWithTag(gMasterBusRegistryPath.Buffer, kRegistryPathTag);
  gMasterBusRegistryPath = {};
  gMasterBusServiceName = {};
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  if (registryPath == nullptr || !isValidUnicodeString(registryPath)) return STATUS_INVALID_PARAMETER;
  printd("Tethra DriverEntry %s", unicodeStringToUtf8(*registryPath).c_str());

  const USHORT length = registryPath->Length;
  auto* copy =
      static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), kRegistryPathTag));
  if (copy == nullptr) {
    printd("Failed to allocate memory for registryPath");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (length > 0) std::memcpy(copy, registryPath->Buffer, length);
  copy[length / sizeof(WCHAR)] = u'\0';
  gMasterBusRegistryPath = {length, static_cast<USHORT>(length + sizeof(WCHAR)), copy};

  const std::u16string_view path = unicodeStringView(gMasterBusRegistryPath);
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos || slash + 1 == path.size()) {
    printd("ERROR! service not found");
    gBrandProfile = BrandProfile{};
  } else {
    const auto nameBytes = static_cast<USHORT>((path.size() - slash - 1) * sizeof(WCHAR));
    gMasterBusServiceName = {nameBytes, nameBytes, copy + slash + 1};
    printd("masterBusServiceName :%s.", unicodeStringToUtf8(gMasterBusServiceName).c_str());
    const NTSTATUS status = customize(&gMasterBusServiceName);
    if (!NT_SUCCESS(status)) {
      printd("Masterbus customize failed");
      freeSavedStrings();
      return status;
    }
  }

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = DriverCleanup;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
  const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, nullptr);
  if (!NT_SUCCESS(status)) {
    printd("WdfDriverCreate failed %08X", static_cast<ULONG>(status));
    // No cleanup callback will run for a driver object that was never made.
    freeSavedStrings();
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER /*driver*/, PWDFDEVICE_INIT deviceInit) {
  WDFDEVICE device = nullptr;
  const NTSTATUS status = createControllerDevice(deviceInit, &device);
  if (!NT_SUCCESS(status)) return status;
  controllerSeam().ucxHostControllerCreate(device);
  MasterBus::start();
  return status;
}

NTSTATUS createControllerDevice(PWDFDEVICE_INIT deviceInit, WDFDEVICE* device) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ControllerDeviceContext);
  NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, device);
  if (!NT_SUCCESS(status)) {
    printd("WdfDeviceCreate failed %08X", static_cast<ULONG>(status));
    return status;
  }
  status = WdfDeviceCreateDeviceInterface(*device, &kControllerDeviceInterfaceGuid, nullptr);
  if (!NT_SUCCESS(status)) {
    printd("WdfDeviceCreateDeviceInterface failed %08X", static_cast<ULONG>(status));
    return status;
  }
  return queueInitialize(*device);
}

NTSTATUS queueInitialize(WDFDEVICE device) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.EvtIoDefault = KMDFDriver1EvtIoDefault;
  config.EvtIoRead = handleReadRequest;
  config.EvtIoDeviceControl = IoDeviceControl;
  config.EvtIoStop = EvtIoStop;
  WDFQUEUE queue = nullptr;
  const NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
  if (!NT_SUCCESS(status)) {
    printd("WdfIoQueueCreate failed %08X", static_cast<ULONG>(status));
    return status;
  }
  controllerDeviceContext(device)->defaultQueue = queue;
  return STATUS_SUCCESS;
}

void DriverCleanup(WDFOBJECT /*driver*/) {
  printd("DriverCleanup");
  controllerSeam().ucxHostControllerExit();
  MasterBus::stop();
  freeSavedStrings();
}

void KMDFDriver1EvtIoDefault(WDFQUEUE /*queue*/, WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  printd("KMDFDriver1EvtIoDefault called ?? minor:%08X type:%08X",
         static_cast<ULONG>(parameters.MinorFunction), static_cast<ULONG>(parameters.Type));
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
  printd("EvtIoStop: Queue 0x%p, Request 0x%p ActionFlags %08X", static_cast<void*>(queue),
         static_cast<void*>(request), actionFlags);
}
