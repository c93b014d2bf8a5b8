#pragma once
/*
 * BMP files: the 14-byte BITMAPFILEHEADER in front of a packed DIB.
 *
 * Promises:
 * - EncodeBmp writes "BM", the file size (14 + the DIB's size), two zero reserved words and the pixel
 *   offset (14 + header + colour table), then the DIB exactly as it lies: the header is the DIB's own,
 *   unchanged. It refuses (nullopt) a DIB that fails CheckDibHeader or whose table or rows are short,
 *   and one whose file would not fit the format's 32-bit size.
 * - DecodeBmp checks the signature, the pixel offset and every size against the bytes it has.
 * - WriteFileAtomically writes to a new file beside the target and renames it over the target only when
 *   every byte was written and the close succeeded; otherwise the target is left as it was, the partial
 *   file is removed and `why` says what failed. So a truncated file never counts as saved.
 * Does not: write top-down files differently (the rows go as stored), or read OS/2 headers.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/imaging/dib.h"

namespace imaging {

constexpr size_t kBitmapFileHeaderBytes = 14;

std::optional<std::vector<uint8_t>> EncodeBmp(const Dib& dib, std::string* why = nullptr);
std::optional<Dib> DecodeBmp(std::span<const uint8_t> file, std::string* why = nullptr);

// The whole file, or nullopt (with `why`) when it cannot be read or is larger than `limit`.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                  std::string* why = nullptr,
                                                  uint64_t limit = uint64_t{1} << 30);
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         std::string* why = nullptr);

// EncodeBmp then WriteFileAtomically: false with nothing written when either fails.
bool SaveBmpFile(const std::filesystem::path& path, const Dib& dib, std::string* why = nullptr);
std::optional<Dib> LoadBmpFile(const std::filesystem::path& path, std::string* why = nullptr);

}  // namespace imaging
