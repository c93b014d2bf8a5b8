#pragma once
// How one device of the box answers: its command answers (claim result, lock and unlock status bytes,
// silence) and which model serves its transfers.
#include <cstdint>
#include <optional>

namespace tethra::serverbox {

struct CommandAnswers {
  // Claim result byte; unset: 1 when the device is free or already held by the asking host, else 2.
  std::optional<uint8_t> claimResult;
  uint8_t lockStatus = 1;    // status byte of op 17
  uint8_t unlockStatus = 1;  // status byte of op 18
  // The box ignores every command and transfer request for this device (they are only recorded).
  bool silent = false;
};

enum class ModelKind {
  Automatic,        // from the descriptors: HID, mass storage (bulk-only), loopback when it has bulk
                    // endpoints, else descriptors only
  DescriptorsOnly,  // standard requests only; OUT data is taken and dropped, IN never completes
  Loopback,         // bulk and interrupt OUT data comes back on IN, per stream
  MassStorage,      // bulk-only transport with a small SCSI command set on an in-memory disk
  Hid,              // reports from a queue on the interrupt IN endpoints
};

struct ModelChoice {
  ModelKind kind = ModelKind::Automatic;
  uint32_t diskBlocks = 2048;  // mass storage: 512-byte blocks of the disk image
};

}  // namespace tethra::serverbox
