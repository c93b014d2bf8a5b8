#pragma once
// The driver host as a child process of a test: started with its log in a file, ready once it has printed
// its "ready:" line.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Starts `program` (the driver host) with "--log logPath" and `arguments`, and waits up to `limit` for
// its "ready:" line. Its standard output goes to `outputPath` when one is given (what it prints later,
// such as its stack's lines, stays readable there); otherwise it is read up to that line only. Its pid,
// or -1 when it could not be started or did not get ready (it is then stopped and reaped).
pid_t StartDriverHost(const std::string& program, const std::string& logPath,
                      std::chrono::seconds limit = std::chrono::seconds(30),
                      const std::vector<std::string>& arguments = {}, const std::string& outputPath = {});
