#pragma once
/*
 * Kernel threads.
 *
 * Promises:
 * - kernel_thread_start runs the continuation with its parameter on a new thread and gives the caller
 *   one reference to it (thread_deallocate drops it). It fails with KERN_RESOURCE_SHORTAGE when
 *   allocations are told to fail or no thread can be made.
 * - thread_policy_set answers what a test set (KERN_SUCCESS unless told otherwise); it changes nothing.
 * - iokit::threadJoin waits for the thread to end. It is not a platform call: on the platform a
 *   kernel extension's threads end on their own; here their owner joins them so the host can exit
 *   cleanly. A thread whose last reference goes without a join runs on, detached.
 * Does not: join a thread from itself (a fault), or preempt.
 */
#include "platform/iokit/iokit_types.h"

struct kernel_thread;
using thread_t = kernel_thread*;
using thread_continue_t = void (*)(void* parameter, int waitResult);
using thread_policy_flavor_t = int;
using thread_policy_t = int*;
using mach_msg_type_number_t = unsigned int;

constexpr thread_policy_flavor_t THREAD_PRECEDENCE_POLICY = 3;
constexpr mach_msg_type_number_t THREAD_PRECEDENCE_POLICY_COUNT = 1;

struct thread_precedence_policy {
  int importance;
};

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* newThread);
void thread_deallocate(thread_t thread);
kern_return_t thread_policy_set(thread_t thread, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count);

namespace iokit {

void threadJoin(thread_t thread);
void setThreadPolicyResult(kern_return_t result);

}  // namespace iokit
