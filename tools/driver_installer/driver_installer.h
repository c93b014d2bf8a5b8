#pragma once
// The driver installer's operations: each prints its own messages on stdout, as the console program
// shows them, and gives the result the program acts on.
#include <cstddef>

namespace tedrvinst {

constexpr size_t kNameSize = 128;  // 127 characters and the terminator
constexpr size_t kMaxBrandKeyLength = 64;

extern char gMasterbusHardwareID[kNameSize];
extern char gMasterbusServiceName[kNameSize];
extern char gTcpbusServiceName[kNameSize];
extern bool gWin10;

// The brand key that loadInfIds searches for; false (and nothing kept) when it is empty or longer than
// kMaxBrandKeyLength.
bool setBrandKey(const char* brandKey);

int loadInfIds(const char* infName);
int cmdRemove(const char* hardwareId);
int cmdDPDelete(const char* infFile, unsigned flags);
int copyDriverSys(const char* serviceName, const char* baseName);
int createDriverService(const char* serviceName);
int cmdInstall(const char* infName, const char* hardwareId);
int cmdUpdate(const char* infName, const char* hardwareId);
int deleteDriverSys(const char* serviceName);
int deleteDriverService(const char* serviceName);
int cmdAbortAll(const char* hardwareId);
void isWin10();

// The whole program: the exit code of TeDrvInst64.
int installerMain(int argc, char** argv);

}  // namespace tedrvinst
