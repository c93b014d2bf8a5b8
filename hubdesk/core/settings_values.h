#pragma once
// Reading typed values from the text of the settings: numbers, the discovery port, the control
// interface's GUID.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sysroot/guid.h"

class CSettingsFile;

inline constexpr uint16_t kDefaultDiscoveryPort = 7411;

// The number at the start of the text (blanks and one sign allowed before it); 0 when there is none.
// Values beyond the int range stop at its limits.
int SettingNumber(std::string_view text);

// The setting `port` of the program copy; 7411 when absent, 0, or not a port number at all.
uint16_t GetDiscoveryPort(const CSettingsFile& settings);

// The setting `masterBus`: sixteen two-digit hexadecimal numbers separated by commas (one more comma
// and blanks around the numbers allowed), taken as the GUID's bytes in memory order. Nothing for any
// other text.
std::optional<GUID> ParseMasterBusGuid(std::string_view text);
