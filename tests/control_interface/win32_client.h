#pragma once
// The user-mode end of the control tests: a program's handle on the control device through the Win32
// stand-in, kept in its own file so the kernel and Win32 declarations never meet in one unit.
#include <cstdint>
#include <string>
#include <vector>

namespace control_test {

struct CallResult {
  bool ok = false;
  uint32_t error = 0;           // GetLastError after the call
  std::vector<uint8_t> output;  // the bytes returned
};

// The device path of the first interface of the class in text form ("{...}"), found with SetupAPI;
// empty when there is none.
std::string findInterfacePath(const std::string& guidText);

class Win32Client {
 public:
  explicit Win32Client(const std::string& path);
  ~Win32Client();
  Win32Client(const Win32Client&) = delete;
  Win32Client& operator=(const Win32Client&) = delete;

  bool opened() const;
  CallResult ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength);
  CallResult read(uint32_t length);

 private:
  void* handle_;
};

// Win32 error values the tests look for.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidUserBuffer = 1784;

}  // namespace control_test
