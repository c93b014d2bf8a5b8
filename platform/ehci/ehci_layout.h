#pragma once
// The EHCI data structures as the host driver lays them out in physical memory: queue heads and
// isochronous transfer descriptors of 96 bytes, queue element and split isochronous transfer descriptors
// of 64 bytes (the 32-bit words a controller reads, then the 64-bit extension words, then padding), all
// on 32-byte boundaries and never across a 4 KiB page. Offsets are byte offsets of 32-bit words.
#include <cstdint>

namespace ehci {

constexpr uint32_t kQueueHeadBytes = 96;
constexpr uint32_t kQtdBytes = 64;
constexpr uint32_t kItdBytes = 96;
constexpr uint32_t kSitdBytes = 64;
constexpr uint32_t kFrameListEntries = 1024;
constexpr uint32_t kPageBytes = 4096;

// Link pointers (horizontal links, frame list entries, qTD next pointers).
constexpr uint32_t kLinkTerminate = 1u << 0;
constexpr uint32_t kLinkTypeItd = 0u << 1;
constexpr uint32_t kLinkTypeQueueHead = 1u << 1;
constexpr uint32_t kLinkTypeSitd = 2u << 1;
constexpr uint32_t kLinkTypeMask = 3u << 1;
constexpr uint32_t kLinkAddressMask = ~0x1Fu;

// Queue element transfer descriptor (qTD).
namespace qtd {
constexpr uint32_t kNext = 0x00;
constexpr uint32_t kAlternateNext = 0x04;
constexpr uint32_t kToken = 0x08;
constexpr uint32_t buffer(uint32_t page) {
  return 0x0C + 4 * page;
}
constexpr uint32_t bufferHigh(uint32_t page) {
  return 0x20 + 4 * page;
}
}  // namespace qtd

// Token bits (a qTD's and a queue head overlay's).
constexpr uint32_t kTokenPing = 1u << 0;
constexpr uint32_t kTokenMissedMicroframe = 1u << 2;
constexpr uint32_t kTokenTransactionError = 1u << 3;
constexpr uint32_t kTokenBabble = 1u << 4;
constexpr uint32_t kTokenBufferError = 1u << 5;
constexpr uint32_t kTokenHalted = 1u << 6;
constexpr uint32_t kTokenActive = 1u << 7;
constexpr uint32_t kTokenPidShift = 8;
constexpr uint32_t kPidOut = 0;
constexpr uint32_t kPidIn = 1;
constexpr uint32_t kPidSetup = 2;
constexpr uint32_t kTokenErrorCounter3 = 3u << 10;
constexpr uint32_t kTokenCurrentPageShift = 12;
constexpr uint32_t kTokenInterruptOnComplete = 1u << 15;
constexpr uint32_t kTokenBytesShift = 16;
constexpr uint32_t kTokenBytesMask = 0x7FFF;
constexpr uint32_t kTokenDataToggle = 1u << 31;
constexpr uint32_t tokenBytes(uint32_t token) {
  return (token >> kTokenBytesShift) & kTokenBytesMask;
}

// Queue head (QH): four words, then the transfer overlay (a qTD's eight words and its extension).
namespace qh {
constexpr uint32_t kLink = 0x00;
constexpr uint32_t kCharacteristics = 0x04;
constexpr uint32_t kCapabilities = 0x08;
constexpr uint32_t kCurrent = 0x0C;
constexpr uint32_t kOverlay = 0x10;
constexpr uint32_t kNext = kOverlay + qtd::kNext;
constexpr uint32_t kAlternateNext = kOverlay + qtd::kAlternateNext;
constexpr uint32_t kToken = kOverlay + qtd::kToken;
constexpr uint32_t buffer(uint32_t page) {
  return kOverlay + qtd::buffer(page);
}
}  // namespace qh

// Queue head endpoint characteristics (word 1).
constexpr uint32_t kQhInactivateOnNextTransaction = 1u << 7;
constexpr uint32_t kQhEndpointShift = 8;
constexpr uint32_t kQhSpeedShift = 12;
constexpr uint32_t kSpeedFull = 0;
constexpr uint32_t kSpeedLow = 1;
constexpr uint32_t kSpeedHigh = 2;
constexpr uint32_t kQhDataToggleControl = 1u << 14;
constexpr uint32_t kQhHeadOfReclamation = 1u << 15;
constexpr uint32_t kQhMaxPacketShift = 16;
constexpr uint32_t kQhControlEndpoint = 1u << 27;
constexpr uint32_t kQhNakReloadShift = 28;
// Queue head endpoint capabilities (word 2).
constexpr uint32_t kQhStartMaskShift = 0;
constexpr uint32_t kQhCompleteMaskShift = 8;
constexpr uint32_t kQhHubAddressShift = 16;
constexpr uint32_t kQhPortShift = 23;
constexpr uint32_t kQhMultShift = 30;

// High-speed isochronous transfer descriptor (iTD): the link, eight transaction words, seven pages.
namespace itd {
constexpr uint32_t kLink = 0x00;
constexpr uint32_t transaction(uint32_t slot) {
  return 0x04 + 4 * slot;
}
constexpr uint32_t buffer(uint32_t page) {
  return 0x24 + 4 * page;
}
constexpr uint32_t bufferHigh(uint32_t page) {
  return 0x40 + 4 * page;
}
}  // namespace itd
constexpr uint32_t kItdActive = 1u << 31;
constexpr uint32_t kItdBufferError = 1u << 30;
constexpr uint32_t kItdBabble = 1u << 29;
constexpr uint32_t kItdTransactionError = 1u << 28;
constexpr uint32_t kItdLengthShift = 16;
constexpr uint32_t kItdLengthMask = 0xFFF;
constexpr uint32_t kItdInterruptOnComplete = 1u << 15;
constexpr uint32_t kItdPageSelectShift = 12;
constexpr uint32_t kItdOffsetMask = 0xFFF;
// Page 0 carries the device address and endpoint, page 1 the direction and maximum packet, page 2 mult.
constexpr uint32_t kItdEndpointShift = 8;
constexpr uint32_t kItdDirectionIn = 1u << 11;

// Split isochronous transfer descriptor (siTD) for a full-speed endpoint behind a high-speed hub.
namespace sitd {
constexpr uint32_t kLink = 0x00;
constexpr uint32_t kEndpoint = 0x04;
constexpr uint32_t kSchedule = 0x08;
constexpr uint32_t kState = 0x0C;
constexpr uint32_t kPage0 = 0x10;
constexpr uint32_t kPage1 = 0x14;
constexpr uint32_t kBackPointer = 0x18;
constexpr uint32_t kPage0High = 0x1C;
constexpr uint32_t kPage1High = 0x20;
}  // namespace sitd
constexpr uint32_t kSitdDirectionIn = 1u << 31;
constexpr uint32_t kSitdPortShift = 24;
constexpr uint32_t kSitdHubAddressShift = 16;
constexpr uint32_t kSitdEndpointShift = 8;
constexpr uint32_t kSitdCompleteMaskShift = 8;
constexpr uint32_t kSitdInterruptOnComplete = 1u << 31;
constexpr uint32_t kSitdPageSelect = 1u << 30;
constexpr uint32_t kSitdBytesShift = 16;
constexpr uint32_t kSitdBytesMask = 0x3FF;
constexpr uint32_t kSitdActive = 1u << 7;
constexpr uint32_t kSitdErrorBits = 0x7Cu;  // ERR, buffer error, babble, transaction error, missed microframe
constexpr uint32_t kSitdPositionAll = 0u << 3;
constexpr uint32_t kSitdPositionBegin = 1u << 3;
// A full-speed frame carries at most 188 bytes of payload per microframe's start split.
constexpr uint32_t kSplitBytesPerMicroframe = 188;

}  // namespace ehci
