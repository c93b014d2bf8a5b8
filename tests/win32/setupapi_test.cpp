#include "platform/win32/setupapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/device_io.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"
#include "tests/win32/fake_control_device.h"

namespace {

constexpr char kGuidText[] = "{6A1F0E2C-3B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr char kOtherGuidText[] = "{11111111-2222-3333-4444-555555555555}";

GUID guid(const char* text) {
  return *win32::guidFromString(text);
}

// Every device path of the class, read the way the management program does: index by index, each
// detail with the two-call size protocol.
std::vector<std::u16string> devicePaths(const GUID& interfaceClass) {
  std::vector<std::u16string> paths;
  HDEVINFO set =
      SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    EXPECT_EQ(data.InterfaceClassGuid, interfaceClass);
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    paths.emplace_back(detail->DevicePath);
    EXPECT_EQ(required, 4 + (paths.back().size() + 1) * sizeof(WCHAR));
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

std::u16string wide(const std::filesystem::path& path) {
  return tethra::sysroot::utf8ToUtf16(path.string());
}

// A listening socket at `path`, for entries that look like interfaces but are not.
int boundSocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

class SetupApiTest : public testing::Test {
 protected:
  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(SetupApiTest, EnumeratesNoneOneAndTwoInterfacesInInstanceOrder) {
  EXPECT_TRUE(devicePaths(guid(kGuidText)).empty());

  FakeControlDevice second(kGuidText, 1);
  EXPECT_EQ(devicePaths(guid(kGuidText)), std::vector<std::u16string>{wide(second.path())});

  FakeControlDevice first(kGuidText, 0);
  FakeControlDevice otherClass(kOtherGuidText, 0);
  // Entries of the folder that are not interfaces: not a socket, or not named by an instance number.
  const std::filesystem::path folder = first.path().parent_path();
  std::ofstream(folder / "2") << "not a socket";
  std::filesystem::create_directory(folder / "3");
  const int stray = boundSocket(folder / "04");
  EXPECT_EQ(devicePaths(guid(kGuidText)),
            (std::vector<std::u16string>{wide(first.path()), wide(second.path())}));
  ::close(stray);
}

TEST_F(SetupApiTest, ASetIsASnapshotOfItsClass) {
  const GUID interfaceClass = guid(kGuidText);
  auto first = std::make_unique<FakeControlDevice>(kGuidText, 0);
  HDEVINFO set =
      SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  first.reset();
  FakeControlDevice second(kGuidText, 1);
  FakeControlDevice third(kGuidText, 2);

  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data));
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Another class is not in this set at all.
  const GUID other = guid(kOtherGuidText);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &other, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

  EXPECT_EQ(devicePaths(interfaceClass).size(), 2u);
}

TEST_F(SetupApiTest, DetailBufferRules) {
  FakeControlDevice device(kGuidText, 0);
  const GUID interfaceClass = guid(kGuidText);
  HDEVINFO set =
      SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data - 1;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data));

  const std::u16string path = wide(device.path());
  const DWORD needed = static_cast<DWORD>(4 + (path.size() + 1) * sizeof(WCHAR));
  std::vector<uint8_t> buffer(needed + 8, 0xEE);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  DWORD required = 0;

  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed - 2, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, needed);
  EXPECT_EQ(buffer[4], 0xEE);  // nothing written into a buffer that is too small

  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, needed, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 5, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = static_cast<DWORD>(needed);  // the allocation size instead of the structure size
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, &required, nullptr));
  EXPECT_EQ(std::u16string(detail->DevicePath), path);
  EXPECT_EQ(buffer[needed], 0xEE);

  // Interface data that no enumeration of this set filled.
  SP_DEVICE_INTERFACE_DATA forged = data;
  forged.Reserved = 7;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &forged, detail, needed, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, SetsAreReleasedByTheirOwnCallOnly) {
  const GUID interfaceClass = guid(kGuidText);
  HDEVINFO set =
      SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CloseHandle(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_EQ(SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SetupApiTest, TheDevicePathOpensTheInterface) {
  FakeControlDevice device(kGuidText, 0);
  device.setResponder([](const FakeControlDevice::Request&) {
    return FakeControlDevice::Reply{0, {7, 0, 0, 0}};
  });
  const std::vector<std::u16string> paths = devicePaths(guid(kGuidText));
  ASSERT_EQ(paths.size(), 1u);
  HANDLE handle =
      CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  uint8_t buffer[64] = {};
  DWORD bytes = 0;
  EXPECT_TRUE(
      DeviceIoControl(handle, 0x222020, buffer, sizeof buffer, buffer, sizeof buffer, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
