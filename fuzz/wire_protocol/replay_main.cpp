// The shared replay driver, built here because tethra_fuzzer looks for it in the target's own folder.
#include "fuzz/replay_main.cpp"
