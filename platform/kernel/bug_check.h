#pragma once
/*
 * The stand-in's bug check: a misuse of a kernel service that would stop a Windows machine (waiting at
 * DISPATCH_LEVEL, releasing a mutex that the caller does not own, freeing pool with the wrong tag, ...)
 * stops this process the same way, so that tests fail at the fault and not somewhere later.
 *
 * Promises: prints "*** kernel bug check: <reason>" to stderr and aborts; never returns.
 * Does not: collect dumps or let anything recover.
 */

namespace kernel {

[[noreturn]] void bugCheck(const char* reason);

}  // namespace kernel
