#include "tests/kext/fake_helper.h"

#include <cstring>

#include "kext/byte_order.h"

FakeHelper::FakeHelper(Answer answer, int readers) : answer_(std::move(answer)) {
  openResult_ = IOServiceOpen("ov_uds_tethra_controller", 1, &connect_);
  if (openResult_ != kIOReturnSuccess) return;
  for (int i = 0; i < readers; ++i) readers_.emplace_back([this] { read(); });
}

FakeHelper::~FakeHelper() {
  close();
}

void FakeHelper::close() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    paused_ = false;
  }
  changed_.notify_all();
  if (connect_ == nullptr) return;
  iokit::disconnect(connect_);  // the helper dies: the readers' calls fail
  for (auto& reader : readers_) reader.join();
  IOServiceClose(connect_);
  connect_ = nullptr;
}

void FakeHelper::read() {
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    size_t size = buffer.size();
    const IOReturn result = IOConnectCallStructMethod(connect_, 21, nullptr, 0, buffer.data(), &size);
    if (result != kIOReturnSuccess) return;
    {
      // Paused: hold the event just read until resumed.
      std::unique_lock guard(lock_);
      ++holding_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !paused_ || closed_; });
      --holding_;
      if (closed_) return;
    }
    SocketEvent event;
    event.op = getLE32(buffer.data());
    if (event.op == 24) {
      event.fields.push_back(getLE32(buffer.data() + 4));
      event.data.assign(buffer.begin() + 8, buffer.begin() + static_cast<std::ptrdiff_t>(size));
    } else {
      for (size_t at = 4; at + 4 <= size; at += 4) event.fields.push_back(getLE32(buffer.data() + at));
    }
    {
      std::lock_guard guard(lock_);
      events_.push_back(event);
    }
    changed_.notify_all();
    if (answer_) answer_(*this, event);
  }
}

bool FakeHelper::waitHolding(size_t readers) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return holding_ >= readers; });
}

IOReturn FakeHelper::answerCreate(int32_t descriptor) {
  const uint64_t scalar = static_cast<uint64_t>(static_cast<int64_t>(descriptor));
  return IOConnectCallScalarMethod(connect_, 17, &scalar, 1, nullptr, nullptr);
}

IOReturn FakeHelper::answerStatus(int32_t descriptor, int32_t status) {
  const uint64_t scalars[2] = {static_cast<uint64_t>(descriptor),
                               static_cast<uint64_t>(static_cast<uint32_t>(status))};
  return IOConnectCallScalarMethod(connect_, 18, scalars, 2, nullptr, nullptr);
}

IOReturn FakeHelper::answerAccept(int32_t descriptor, int32_t status, int32_t accepted, int32_t value) {
  const uint64_t scalars[4] = {static_cast<uint64_t>(descriptor), static_cast<uint64_t>(status),
                               static_cast<uint64_t>(accepted),
                               static_cast<uint64_t>(static_cast<uint32_t>(value))};
  return IOConnectCallScalarMethod(connect_, 19, scalars, 4, nullptr, nullptr);
}

IOReturn FakeHelper::push(int32_t descriptor, int32_t status, const std::vector<uint8_t>& data, uint32_t kind,
                          const uint8_t* source) {
  std::vector<uint8_t> record(32 + data.size());
  putLE32(&record[0], static_cast<uint32_t>(descriptor));
  putLE32(&record[4], static_cast<uint32_t>(status));
  putLE32(&record[8], static_cast<uint32_t>(data.size()));
  putLE32(&record[12], kind);
  if (source != nullptr) std::memcpy(&record[16], source, 16);
  if (!data.empty()) std::memcpy(&record[32], data.data(), data.size());
  return IOConnectCallStructMethod(connect_, 20, record.data(), record.size(), nullptr, nullptr);
}

bool FakeHelper::waitFor(const std::function<bool(const std::vector<SocketEvent>&)>& predicate,
                         std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return predicate(events_); });
}

std::vector<SocketEvent> FakeHelper::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

void FakeHelper::pause(bool paused) {
  {
    std::lock_guard guard(lock_);
    paused_ = paused;
  }
  changed_.notify_all();
}

std::vector<uint8_t> sentData(const std::vector<SocketEvent>& events, uint32_t descriptor) {
  std::vector<uint8_t> data;
  for (const SocketEvent& event : events) {
    if (event.op == 24 && event.fields[0] == descriptor)
      data.insert(data.end(), event.data.begin(), event.data.end());
  }
  return data;
}
