#include "tests/wdf/test_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace wdf_test {
namespace {

struct DriverContext {
  TestDriver* owner;
};
struct QueueContext {
  QueueBehaviour* behaviour;
  TestDriver* owner;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DriverContext, driverContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QueueContext, queueContext)

QueueBehaviour& behaviourOf(WDFQUEUE queue) {
  return *queueContext(queue)->behaviour;
}

void onDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                     ULONG code) {
  behaviourOf(queue).deviceControl(queue, request, outputLength, inputLength, code);
}
void onInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                             ULONG code) {
  behaviourOf(queue).internalDeviceControl(queue, request, outputLength, inputLength, code);
}
void onRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  behaviourOf(queue).read(queue, request, length);
}
void onDefault(WDFQUEUE queue, WDFREQUEST request) {
  behaviourOf(queue).defaultIo(queue, request);
}
void onStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
  behaviourOf(queue).stop(queue, request, actionFlags);
}
void onCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request) {
  behaviourOf(queue).canceledOnQueue(queue, request);
}

void queueCleanup(WDFOBJECT queue) {
  QueueContext* context = queueContext(queue);
  context->owner->record("queue");
}
void deviceCleanup(WDFOBJECT device) {
  WDFDRIVER driver = WdfDeviceGetDriver(static_cast<WDFDEVICE>(device));
  driverContext(driver)->owner->record("device");
}
void driverUnload(WDFDRIVER driver) {
  driverContext(driver)->owner->record("unload");
}
void driverCleanup(WDFOBJECT driver) {
  driverContext(driver)->owner->record("driver");
}

}  // namespace

TestDriver::TestDriver(Options options) : options_(std::move(options)) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DriverContext);
  attributes.EvtCleanupCallback = driverCleanup;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
  config.EvtDriverUnload = driverUnload;
  EXPECT_EQ(WdfDriverCreate(&driverObject_, nullptr, &attributes, &config, &driver_), STATUS_SUCCESS);
  driverContext(driver_)->owner = this;
  addStatus_ = kernel::wdf::addDevice(&driverObject_);
}

TestDriver::~TestDriver() {
  unload();
}

void TestDriver::unload() {
  kernel::wdf::unloadDriver(&driverObject_);
}

NTSTATUS TestDriver::deviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
  TestDriver* self = driverContext(driver)->owner;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
  attributes.EvtCleanupCallback = deviceCleanup;
  NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &self->device_);
  if (!NT_SUCCESS(status)) return status;
  self->queue_ = self->createQueue(self->options_.dispatchType, true, self->options_.behaviour);
  if (self->queue_ == nullptr) return STATUS_UNSUCCESSFUL;
  for (const GUID& guid : self->options_.interfaces) {
    status = WdfDeviceCreateDeviceInterface(self->device_, &guid, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

WDFQUEUE TestDriver::addQueue(WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, QueueBehaviour behaviour) {
  return createQueue(dispatchType, false, std::move(behaviour));
}

WDFQUEUE TestDriver::createQueue(WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, bool isDefault,
                                 QueueBehaviour behaviour) {
  behaviours_.push_back(std::make_unique<QueueBehaviour>(std::move(behaviour)));
  QueueBehaviour& b = *behaviours_.back();
  WDF_IO_QUEUE_CONFIG config;
  if (isDefault) {
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, dispatchType);
  } else {
    WDF_IO_QUEUE_CONFIG_INIT(&config, dispatchType);
  }
  if (b.deviceControl) config.EvtIoDeviceControl = onDeviceControl;
  if (b.internalDeviceControl) config.EvtIoInternalDeviceControl = onInternalDeviceControl;
  if (b.read) config.EvtIoRead = onRead;
  if (b.defaultIo) config.EvtIoDefault = onDefault;
  if (b.stop) config.EvtIoStop = onStop;
  if (b.canceledOnQueue) config.EvtIoCanceledOnQueue = onCanceledOnQueue;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QueueContext);
  attributes.EvtCleanupCallback = queueCleanup;
  WDFQUEUE queue = nullptr;
  if (!NT_SUCCESS(WdfIoQueueCreate(device_, &config, &attributes, &queue))) return nullptr;
  queueContext(queue)->behaviour = &b;
  queueContext(queue)->owner = this;
  return queue;
}

std::vector<std::string> TestDriver::lifecycle() const {
  std::lock_guard lock(lock_);
  return lifecycle_;
}

void TestDriver::record(std::string what) {
  std::lock_guard lock(lock_);
  lifecycle_.push_back(std::move(what));
}

void completeWith(WDFREQUEST request, NTSTATUS status, const std::vector<uint8_t>& output) {
  if (!output.empty()) {
    PVOID buffer = nullptr;
    size_t length = 0;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request, output.size(), &buffer, &length), STATUS_SUCCESS);
    std::memcpy(buffer, output.data(), output.size());
  }
  WdfRequestCompleteWithInformation(request, status, output.size());
}

}  // namespace wdf_test
