#include "tests/control_interface/win32_client.h"

#include "platform/sysroot/utf16.h"
#include "platform/win32/device_io.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/win32_error.h"

namespace control_test {

std::string findInterfacePath(const std::string& guidText) {
  const auto guid = win32::guidFromString(guidText);
  if (!guid) return {};
  HDEVINFO set = SetupDiGetClassDevsW(&*guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::string path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &*guid, 0, &data)) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<unsigned char> block(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (needed != 0 && SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr)) {
      path = tethra::sysroot::utf16ToUtf8(std::u16string(detail->DevicePath));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

Win32Client::Win32Client(const std::string& path) {
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(path);
  handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
}

Win32Client::~Win32Client() {
  if (opened()) CloseHandle(handle_);
}

bool Win32Client::opened() const {
  return handle_ != INVALID_HANDLE_VALUE;
}

CallResult Win32Client::ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength) {
  CallResult result;
  result.output.resize(outputLength);
  DWORD bytes = 0;
  result.ok = DeviceIoControl(
                  handle_, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                  outputLength == 0 ? nullptr : result.output.data(), outputLength, &bytes, nullptr) != FALSE;
  result.error = GetLastError();
  result.output.resize(bytes);
  return result;
}

CallResult Win32Client::read(uint32_t length) {
  CallResult result;
  result.output.resize(length);
  DWORD bytes = 0;
  result.ok = ReadFile(handle_, result.output.data(), length, &bytes, nullptr) != FALSE;
  result.error = GetLastError();
  result.output.resize(bytes);
  return result;
}

}  // namespace control_test
