/*
 * Converts between in-memory bitmaps and BMP files, and reads and writes whole files. SaveBmpFile
 * chains EncodeBmp into WriteFileAtomically, and LoadBmpFile chains ReadWholeFile into DecodeBmp.
 * Both directions take their sizes from CheckDibHeader's layout and compare them with the bytes at
 * hand before copying. Failures come back as an empty optional or false, with the reason in why if
 * the caller passed one.
 */
#include "platform/imaging/bmp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace imaging {
namespace {

void say(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
}

void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
// Writing byte by byte keeps the file little-endian whatever the host's byte order.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t get32(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeBmp(const Dib& dib, std::string* why) {
  auto layout = CheckDibHeader(dib.header, UINT64_MAX, why);
  if (!layout) return std::nullopt;
  if (dib.header.biSize != sizeof(BITMAPINFOHEADER)) {
    say(why, "header size not 40");
    return std::nullopt;
  }
  // The table and rows must be exactly as large as the header implies, or the offsets written
  // below would not match the contents.
  if (dib.colors.size() != layout->tableEntries || dib.bits.size() != layout->pixelBytes) {
    say(why, "colour table or rows do not match the header");
    return std::nullopt;
  }
  // The file header stores the size in 32 bits, so the sum is made in 64 bits and checked before
  // it is narrowed.
  const uint64_t fileBytes = kBitmapFileHeaderBytes + layout->totalBytes();
  if (fileBytes > UINT32_MAX) {
    say(why, "too large for a BMP file");
    return std::nullopt;
  }
  std::vector<uint8_t> out(kBitmapFileHeaderBytes);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, static_cast<uint32_t>(fileBytes));
  put16(out, 6, 0);
  put16(out, 8, 0);
  // Offset of the rows: with a 14-byte file header, a 40-byte header and no table it is 54, and a
  // 1024-byte table makes it 1078.
  put32(out, 10, static_cast<uint32_t>(kBitmapFileHeaderBytes + layout->headerBytes + layout->tableBytes));
  std::vector<uint8_t> packed = PackDib(dib);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

std::optional<Dib> DecodeBmp(std::span<const uint8_t> file, std::string* why) {
  // This minimum size is what allows the fixed-offset read and the header copy below.
  if (file.size() < kBitmapFileHeaderBytes + sizeof(BITMAPINFOHEADER) || file[0] != 'B' || file[1] != 'M') {
    say(why, "not a BMP file");
    return std::nullopt;
  }
  const uint32_t pixelOffset = get32(file, 10);
  auto dibBytes = file.subspan(kBitmapFileHeaderBytes);
  BITMAPINFOHEADER header;
  std::memcpy(&header, dibBytes.data(), sizeof header);
  auto layout = CheckDibHeader(header, UINT64_MAX, why);
  if (!layout) return std::nullopt;
  // The rows start where the file header says, which need not follow the table directly.
  const uint64_t tableEnd = kBitmapFileHeaderBytes + layout->headerBytes + layout->tableBytes;
  // The offset is compared with the file size before the subtraction, which would otherwise wrap
  // around to a huge value.
  if (pixelOffset < tableEnd || pixelOffset > file.size() || file.size() - pixelOffset < layout->pixelBytes) {
    say(why, "pixel rows outside the file");
    return std::nullopt;
  }
  Dib dib;
  dib.header = header;
  // Only the basic header is kept, so biSize is set to match it even if the file's header was
  // longer. EncodeBmp insists on this size.
  dib.header.biSize = sizeof(BITMAPINFOHEADER);
  dib.colors.resize(layout->tableEntries);
  if (layout->tableBytes != 0)
    std::memcpy(dib.colors.data(), file.data() + kBitmapFileHeaderBytes + layout->headerBytes,
                layout->tableBytes);
  dib.bits.assign(file.begin() + pixelOffset, file.begin() + pixelOffset + layout->pixelBytes);
  return dib;
}

// An empty file gives an empty vector, not a failure. A file larger than limit is refused before
// any memory is set aside for it.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path, std::string* why,
                                                  uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    say(why, "cannot open " + path.string());
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > limit) {
    say(why, "cannot size " + path.string());
    return std::nullopt;
  }
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    say(why, "cannot read " + path.string());
    return std::nullopt;
  }
  return bytes;
}

// Writes a temporary file beside the target and renames it over the target, so a reader opening
// path finds either the old contents or the complete new ones. Each failure after creation removes
// the temporary file.
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         std::string* why) {
  std::random_device random;
  std::filesystem::path partial = path;
  // The suffix goes on the full path, so the temporary file shares the target's directory and the
  // rename stays within it.
  partial += ".part" + std::to_string(random());
  // O_EXCL makes the call fail if the name is already taken, so another writer's temporary file is
  // not overwritten.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    say(why, "cannot create " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, and the loop carries on from there. One that takes
    // none is reported as a full disk, since errno is not set then.
    if (wrote <= 0) {
      say(why, "cannot write " + path.string() + ": " + std::strerror(wrote < 0 ? errno : ENOSPC));
      ::close(fd);
      ::unlink(partial.c_str());
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so this is checked before the old file
  // is replaced.
  if (::close(fd) != 0) {
    say(why, "cannot close " + path.string() + ": " + std::strerror(errno));
    ::unlink(partial.c_str());
    return false;
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    say(why, "cannot rename to " + path.string() + ": " + std::strerror(errno));
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

bool SaveBmpFile(const std::filesystem::path& path, const Dib& dib, std::string* why) {
  auto bytes = EncodeBmp(dib, why);
  // If encoding fails, nothing is written and an existing file stays as it was.
  return bytes && WriteFileAtomically(path, *bytes, why);
}

std::optional<Dib> LoadBmpFile(const std::filesystem::path& path, std::string* why) {
  auto bytes = ReadWholeFile(path, why);
  if (!bytes) return std::nullopt;
  return DecodeBmp(*bytes, why);
}

}  // namespace imaging
