/*
 * Wraps std::thread in a reference-counted handle whose one starting reference belongs to the
 * caller, so an owner that wants to wait must call threadJoin before it drops that reference with
 * thread_deallocate.
 */
#include "platform/iokit/kernel_thread.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/iokit/io_memory.h"

struct kernel_thread {
  std::thread thread;
  std::atomic<int> references{1};
  std::atomic<bool> joined{false};
};

namespace {
std::atomic<kern_return_t> policyResult{KERN_SUCCESS};
}

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* newThread) {
  if (newThread == nullptr || continuation == nullptr) return KERN_INVALID_ARGUMENT;
  if (iokit::detail::allocationShouldFail()) return KERN_RESOURCE_SHORTAGE;
  auto* created = new kernel_thread;
  try {
    // The continuation may already be running before *newThread is set, so it must not count on
    // the caller's handle.
    created->thread = std::thread([continuation, parameter] { continuation(parameter, 0); });
  } catch (const std::system_error&) {
    delete created;
    return KERN_RESOURCE_SHORTAGE;
  }
  *newThread = created;
  return KERN_SUCCESS;
}

void thread_deallocate(thread_t thread) {
  if (thread == nullptr) return;
  if (--thread->references == 0) {
    // Destroying a std::thread that is still joinable ends the process, so an unjoined one is
    // detached first.
    if (thread->thread.joinable()) thread->thread.detach();
    delete thread;
  }
}

kern_return_t thread_policy_set(thread_t thread, thread_policy_flavor_t, thread_policy_t, mach_msg_type_number_t) {
  if (thread == nullptr) return KERN_INVALID_ARGUMENT;
  return policyResult.load();
}

namespace iokit {

void threadJoin(thread_t thread) {
  if (thread != nullptr && thread->thread.joinable()) thread->thread.join();
}

void setThreadPolicyResult(kern_return_t result) { policyResult = result; }

}  // namespace iokit
