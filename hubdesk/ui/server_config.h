#pragma once
/*
 * What the server configuration dialogs share: their private messages, the records those carry, the
 * window handles the workers post to, and the rules that turn a server box's blocks into the page's
 * texts and the page's texts back into the blocks written.
 *
 * Blocks travel as heap arrays allocated with new; every receiver frees them, and a post that fails
 * frees its record at once (PostRecord), so none is lost when a window is already gone.
 */
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "hubdesk/core/config_exchange.h"
#include "platform/win32/window.h"

constexpr UINT WM_USER_SERVER_CONFIG_DATA = WM_USER + 25;   // to the main dialog; wParam result
constexpr UINT WM_USER_GENERAL_COLLECT = WM_USER + 26;      // to the page; lParam 0 write, 1 poll
constexpr UINT WM_USER_GENERAL_APPLY = WM_USER + 27;        // to the configuration dialog
constexpr UINT WM_USER_RESTART_FINISH = WM_USER + 28;       // to the restart wait
constexpr UINT WM_USER_RESTART_CLOSED = WM_USER + 29;       // to the configuration dialog
constexpr UINT WM_USER_CLOSE_MESSAGE_BOX = WM_USER + 31;    // to the notice window
constexpr UINT WM_USER_CONFIG_BUTTONS = WM_USER + 34;       // wParam 0 enables Apply and Restore
constexpr UINT WM_USER_GENERAL_CONFIG_DATA = WM_USER + 35;  // to the page; wParam general, lParam TCP/IP
constexpr UINT WM_USER_LANGUAGE_CHANGED = WM_USER + 36;     // to the main dialog
constexpr UINT WM_USER_LOGIN_DONE = WM_USER + 39;           // to the login dialog
constexpr UINT WM_USER_GENERAL_POLL = WM_USER + 41;         // to the configuration dialog

using GeneralConfigBlock = std::array<uint8_t, kGeneralBlockSize>;
using TcpIpConfigBlock = std::array<uint8_t, kTcpIpBlockSize>;

// The page's fields, for a write or for the poll.
struct CGeneralConfigInfo {
  std::string serverName;
  std::string ipAddress;
  std::string subnetMask;
  int dhcp = 0;
};

// A login's outcome for the main dialog: the blocks read (zero after a refused login).
struct CServerConfigData {
  std::string serverIp;
  std::string identify;
  GeneralConfigBlock* general = nullptr;
  TcpIpConfigBlock* tcpip = nullptr;
  ~CServerConfigData() {
    delete general;
    delete tcpip;
  }
};

// Login result codes besides the server's own status words.
constexpr int kLoginReadFailed = 81;
constexpr int kLoginAlreadyLoggedIn = 80;
constexpr int kLoginIncorrect = 1;

extern HWND g_hConfigWnd;
extern HWND g_hGeneralConfigWnd;
extern HWND g_hLoginWnd;
extern HWND g_hRestartWnd;
extern HWND g_hMsgBoxWnd;
// -1 stops the poll thread; 0 until the page's first report; each tick adds 1.
extern std::atomic<int> g_nIpPollCount;

// What the login dialog hands to the worker. The password is wiped by the worker right after the
// check (WipeLoginPassword); nothing logs or stores it.
extern std::string g_strLoginIdentify;
extern std::string g_strLoginServerIp;
extern std::string g_strLoginUser;
extern std::string g_strLoginPassword;
// Overwrites the text's bytes before emptying it, so no copy of a secret stays in the buffer.
void WipeString(std::string& text);

// The server name of a general block: its 16-byte field up to the first zero byte.
std::string ServerNameOf(const GeneralConfigBlock& general);
// "a.b.c.d" of the four bytes at `offset` (network byte order).
std::string DottedAddressOf(const TcpIpConfigBlock& tcpip, size_t offset);
// The four bytes of a dotted address; false for anything but four decimal numbers 0 to 255.
bool ParseDottedAddress(const std::string& text, std::array<uint8_t, 4>& bytes);

// A read block's values the page does not understand, made harmless.
void NormaliseGeneral(GeneralConfigBlock& general);
void NormaliseTcpIp(TcpIpConfigBlock& tcpip);

// The message box text for the first field that cannot be written, or empty when all can.
std::string ValidateGeneralConfig(const CGeneralConfigInfo& info);
// The blocks written: only the name, or only the address, mask and DHCP choice, all else zero. The
// fields must have passed ValidateGeneralConfig.
GeneralConfigBlock BuildGeneralWrite(const std::string& serverName);
TcpIpConfigBlock BuildTcpIpWrite(const std::string& ipAddress, const std::string& subnetMask, int dhcp);

// One configuration read or write addressed to `identify`: true when the exchange worked and the
// reply's status word is 0. A read fills `data` (a refused read leaves the reply's data there).
bool ReadConfigBlock(const std::string& identify, uint32_t command, std::span<uint8_t> data);
bool WriteConfigBlock(const std::string& identify, uint32_t command, std::span<const uint8_t> payload);
