#pragma once
/*
 * Picture files by type: BMP (this library's codec), PNG (libpng) and JPEG (libjpeg-turbo), decoded to
 * and encoded from an Image, and a Windows path ("C:\...") turned into the sysroot's file.
 *
 * Promises: LoadPicture tells the type by the file's first bytes, not by its name, and answers an empty
 * Image (with `why`) for a missing, short, corrupt or unknown file; no decoder reads past the bytes
 * it was given. Saving goes through WriteFileAtomically (bmp.h), so a failed save leaves no file.
 * SaveJpeg with no quality uses the encoder's default quality, 75.
 * Does not: keep metadata, write interlaced PNG or progressive JPEG.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging/image.h"

namespace imaging {

enum class PictureType { Unknown, Bmp, Png, Jpeg };

PictureType SniffPictureType(std::span<const uint8_t> bytes);

Image DecodePicture(std::span<const uint8_t> bytes, std::string* why = nullptr);
Image DecodePng(std::span<const uint8_t> bytes, std::string* why = nullptr);
Image DecodeJpeg(std::span<const uint8_t> bytes, std::string* why = nullptr);
std::optional<std::vector<uint8_t>> EncodePng(const Image& image, std::string* why = nullptr);
constexpr int kDefaultJpegQuality = 75;
std::optional<std::vector<uint8_t>> EncodeJpeg(const Image& image, int quality = kDefaultJpegQuality,
                                               std::string* why = nullptr);

Image LoadPicture(const std::filesystem::path& path, std::string* why = nullptr);
bool SavePng(const std::filesystem::path& path, const Image& image, std::string* why = nullptr);
bool SaveJpeg(const std::filesystem::path& path, const Image& image, int quality = kDefaultJpegQuality,
              std::string* why = nullptr);
// A 24-bit BMP of the picture.
bool SaveBmp(const std::filesystem::path& path, const Image& image, std::string* why = nullptr);

// "C:\..." (UTF-8) as the sysroot's file; any other text is taken as a host path as it stands.
std::optional<std::filesystem::path> PicturePath(std::string_view path);

}  // namespace imaging
