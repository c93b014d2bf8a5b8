// tethra_regctl: the registry of the current sysroot ($TETHRA_SYSROOT), shared by every process of it.
//
//   tethra_regctl load FILE    writes the keys and values of a registry fixture (the text format of
//                              platform/sysroot/registry_fixture.h); "-" reads it from standard input
// Exit status: 0 success, 1 the fixture was refused or could not be written (the reason is printed),
// 2 usage.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "load") {
    std::fprintf(stderr, "usage: tethra_regctl load FILE|-\n");
    return 2;
  }
  auto store = tethra::sysroot::registry();
  if (store == nullptr) {
    std::fprintf(stderr, "tethra_regctl: the registry cannot be opened\n");
    return 1;
  }
  std::string error;
  const std::string file = argv[2];
  tethra::sysroot::RegistryResult result;
  if (file == "-") {
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    result = tethra::sysroot::loadRegistryFixture(*store, text, &error);
  } else {
    result = tethra::sysroot::loadRegistryFixtureFile(*store, file, &error);
  }
  if (result != tethra::sysroot::RegistryResult::Ok) {
    std::fprintf(stderr, "tethra_regctl: %s\n", error.empty() ? "the fixture was not written" : error.c_str());
    return 1;
  }
  return 0;
}
