// tethra_scale_claim IP DEVNO [ROUNDS]: the scale runner's claim timing. Opens the client driver's
// control device once (as Hub Desk does) and times, inside this process, ROUNDS (default 5, at most 100)
// rounds of a version request (the control device's own round trip), a claim of device DEVNO of server
// IP and its release, 300 ms apart. Prints one line:
//   version_ms MEDIAN claim_ms MIN MEDIAN MAX release_ms MIN MEDIAN MAX
// Exit status: 0 success, 1 a request failed (the Win32 error is printed), 2 usage.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/utf16.h"
#include "platform/win32/device_io.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/win32_error.h"

namespace {

constexpr char kControlGuid[] = "{C18CFD1D-1B44-4368-87A6-4861363DD98C}";
constexpr DWORD controlCode(DWORD function) {
  return 0x22u << 16 | function << 2;
}
constexpr DWORD kGetVersion = controlCode(0x808);
constexpr DWORD kClaimDevice = controlCode(0x812);
constexpr DWORD kReleaseDevice = controlCode(0x813);
constexpr std::chrono::milliseconds kSettle{300};

int usage() {
  std::fprintf(stderr, "usage: tethra_scale_claim IP DEVNO [ROUNDS]\n");
  return 2;
}

bool parseNumber(const char* text, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

bool parseIp(const char* text, std::vector<uint8_t>* out) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255)
    return false;
  *out = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  return true;
}

std::string controlDevicePath() {
  const auto guid = win32::guidFromString(kControlGuid);
  if (!guid) return {};
  HDEVINFO set = SetupDiGetClassDevsW(&*guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::string path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &*guid, 0, &data)) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
    if (needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      std::vector<unsigned char> block(needed);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
        path = tethra::sysroot::utf16ToUtf8(std::u16string(detail->DevicePath));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

// Milliseconds one request took, or a negative number when it failed (the error is printed).
double timed(HANDLE device, const char* what, DWORD code, std::vector<uint8_t> input, DWORD outLength) {
  std::vector<uint8_t> out(outLength);
  DWORD bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const BOOL ok =
      DeviceIoControl(device, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                      out.empty() ? nullptr : out.data(), outLength, &bytes, nullptr);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!ok) {
    std::printf("%s: failed, error %" PRIu32 "\n", what, GetLastError());
    return -1;
  }
  return took.count();
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> request;
  unsigned long devNO = 0;
  unsigned long rounds = 5;
  if (argc < 3 || argc > 4 || !parseIp(argv[1], &request) || !parseNumber(argv[2], 127, &devNO) ||
      (argc == 4 && (!parseNumber(argv[3], 100, &rounds) || rounds == 0)))
    return usage();
  request.push_back(static_cast<uint8_t>(devNO));

  const std::string path = controlDevicePath();
  if (path.empty()) {
    std::fprintf(stderr, "tethra_scale_claim: no control device (is tethra_client_driver running?)\n");
    return 1;
  }
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(path);
  HANDLE device = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "tethra_scale_claim: cannot open %s: error %" PRIu32 "\n", path.c_str(),
                 GetLastError());
    return 1;
  }

  std::vector<double> versions, claims, releases;
  int status = 0;
  for (unsigned long i = 0; i < rounds && status == 0; ++i) {
    const double version = timed(device, "version", kGetVersion, {}, 7);
    const double claim = version < 0 ? -1 : timed(device, "claim", kClaimDevice, request, 0);
    // The USB stack enumerates a claimed device and removes a released one; each request starts once
    // that has settled, as a person's next click would.
    std::this_thread::sleep_for(kSettle);
    const double release = claim < 0 ? -1 : timed(device, "release", kReleaseDevice, request, 0);
    std::this_thread::sleep_for(kSettle);
    if (release < 0) {
      status = 1;
      break;
    }
    versions.push_back(version);
    claims.push_back(claim);
    releases.push_back(release);
  }
  CloseHandle(device);
  if (status != 0) return status;
  const Spread v = spread(versions), c = spread(claims), r = spread(releases);
  std::printf("version_ms %.2f claim_ms %.1f %.1f %.1f release_ms %.1f %.1f %.1f\n", v.median, c.min,
              c.median, c.max, r.min, r.median, r.max);
  return 0;
}
