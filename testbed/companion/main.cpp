// tethra_companion: asks Hub Desk's companion port as a companion application would and prints the reply.
//
//   tethra_companion HOST PORT TYPE [IP] [FILESIZE]
//     TYPE 1 server list, 2 one server (IP), 3 its devices (IP), 4, 5 picture file of FILESIZE bytes
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/companion/companion_client.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tethra_companion HOST PORT TYPE [IP] [FILESIZE]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const int type = std::atoi(argv[3]);
  const std::string ip = argc > 4 ? argv[4] : "";
  const int fileSize = argc > 5 ? std::atoi(argv[5]) : 0;
  const auto reply = tethra::companion::ask(argv[1], port, type, ip, fileSize, 6000);
  if (reply.empty()) {
    std::printf("no reply\n");
    return 1;
  }
  std::printf("%s", tethra::companion::describeReply(type, reply).c_str());
  return 0;
}
