#pragma once
// Address handlers that record what they are given, for the tests of the address notifications.
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/tdi_notifications.h"

// One handler call as the handler saw it.
struct Seen {
  bool arrival;
  USHORT type;
  std::vector<UCHAR> address;
  std::thread::id thread;

  ULONG ip() const {
    ULONG value = 0;
    if (address.size() >= kTdiAddressIpAddressOffset + sizeof(value)) {
      std::memcpy(&value, address.data() + kTdiAddressIpAddressOffset, sizeof(value));
    }
    return value;
  }
};

class Recorder {
 public:
  void record(bool arrival, const TA_ADDRESS* record) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(record) + offsetof(TA_ADDRESS, Address);
    std::lock_guard lock(lock_);
    seen_.push_back({arrival, record->AddressType, std::vector<UCHAR>(bytes, bytes + record->AddressLength),
                     std::this_thread::get_id()});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(lock_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(lock_);
    seen_.clear();
  }
  // Real-time bound; for the host's network, where nothing tells when the kernel has sent a change.
  bool waitForCount(size_t n) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen().size() < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
};

inline std::array<Recorder, 2> recorders;

template <int N>
void onArrival(PTA_ADDRESS address) {
  recorders[N].record(true, address);
}
template <int N>
void onRemoval(PTA_ADDRESS address) {
  recorders[N].record(false, address);
}

inline UNICODE_STRING clientName() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"MasterBus");
  return name;
}

template <int N>
TDI_CLIENT_INTERFACE_INFO clientInfo(UNICODE_STRING* name) {
  TDI_CLIENT_INTERFACE_INFO info{};
  info.MajorTdiVersion = TDI_CURRENT_MAJOR_VERSION;
  info.MinorTdiVersion = TDI_CURRENT_MINOR_VERSION;
  info.ClientName = name;
  info.AddAddressHandlerV2 = onArrival<N>;
  info.DelAddressHandlerV2 = onRemoval<N>;
  return info;
}

// The handle of a registration whose handlers record into recorders[N]; null when it failed.
template <int N = 0>
HANDLE registerRecorder() {
  UNICODE_STRING name = clientName();
  TDI_CLIENT_INTERFACE_INFO info = clientInfo<N>(&name);
  HANDLE handle = nullptr;
  return NT_SUCCESS(TdiRegisterPnPHandlers(&info, sizeof(info), &handle)) ? handle : nullptr;
}

inline std::vector<std::pair<bool, ULONG>> changesOf(const std::vector<Seen>& seen) {
  std::vector<std::pair<bool, ULONG>> changes;
  for (const Seen& s : seen) changes.emplace_back(s.arrival, s.ip());
  return changes;
}
