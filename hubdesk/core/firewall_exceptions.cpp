/*
 * Registers the running program and one UDP port with the Windows Firewall through its COM
 * objects, either on the caller's thread or on a background one. The thread's entry point owns its
 * parameters, adds the program first and the port second, and drops both results. One process-wide
 * event links start, stop and the pauses: while it is signalled, a pause returns at once. Each
 * operation enters an apartment before it touches an interface, and looks for an enabled entry
 * before it adds one.
 */
#include "hubdesk/core/firewall_exceptions.h"

#include <memory>

#include "hubdesk/core/debug_log.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/com.h"
#include "platform/win32/event.h"
#include "platform/win32/firewall.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/system_info.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"

namespace {

using tethra::sysroot::utf8ToUtf16;

constexpr unsigned kProfileAttempts = 20;
constexpr unsigned kPellarinProfileAttempts = 2;
constexpr DWORD kProfileRetryMs = 1000;
constexpr DWORD kPauseBetweenMs = 10;

// Releases the interface it holds when it goes.
template <class Interface>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // For a holder that is still empty: writing through this address releases nothing that was held
  // before.
  Interface** out() { return &pointer_; }
  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

// The calling thread's COM apartment for one operation: a thread that already is in another model is
// used as it is, and left as it was.
class Apartment {
 public:
  Apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~Apartment() {
    // S_FALSE (COM already initialised in the same model) is a success too and needs its own
    // CoUninitialize. RPC_E_CHANGED_MODE added no count, so nothing is undone for it.
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  const HRESULT result_;
};

// Walks from a new manager to the local policy to its current profile, so a retry starts from the
// beginning. Manager and policy are released on return; the profile lives on by its own reference.
HRESULT currentProfile(Held<INetFwProfile>& profile) {
  Held<INetFwMgr> manager;
  HRESULT result = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, manager.out());
  if (FAILED(result)) return result;
  Held<INetFwPolicy> policy;
  result = manager->get_LocalPolicy(policy.out());
  if (FAILED(result)) return result;
  return policy->get_CurrentProfile(profile.out());
}

// The constant false lets a caller log and give up in one return, also to the right of ||, where
// this runs only after a failure.
bool failed(const char* operation, const char* step, HRESULT result) {
  DebugLog("[Firewall] %s : %s failed : %08X\n", operation, step, static_cast<unsigned>(result));
  return false;
}

// Set at the shut-down: the thread's pauses end and no further profile request is made. One per
// process (manual reset), as there is one firewall thread; made before that thread starts.
HANDLE stopEvent() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// A pause that a stop ends; false when stopped.
bool pause(DWORD milliseconds) {
  // Only a full timeout counts as a completed pause; a failed wait is treated like a stop.
  return WaitForSingleObject(stopEvent(), milliseconds) == WAIT_TIMEOUT;
}

struct Exceptions {
  std::string brand;
  uint16_t port;
};

DWORD addExceptions(void* parameter) {
  // Takes over the block that StartFirewallExceptions released, so either return frees it.
  const std::unique_ptr<Exceptions> exceptions(static_cast<Exceptions*>(parameter));
  AddFirewallApplication(exceptions->brand + " Hub Desk");
  // A stop during this pause leaves the port out altogether.
  if (!pause(kPauseBetweenMs)) return 0;
  FirewallAddPort(exceptions->brand + " Hub Desk" + " UDP Port", exceptions->port);
  return 0;
}

}  // namespace

bool AddFirewallApplication(const std::string& ruleName) {
  const char* const self = "AddFirewallApplication";
  // Declared before the interface holders: locals are destroyed in reverse order, so the
  // interfaces are released before CoUninitialize runs.
  const Apartment apartment;
  if (!apartment.usable()) return failed(self, "CoInitializeEx", apartment.result());
  Held<INetFwProfile> profile;
  if (const HRESULT result = currentProfile(profile); FAILED(result))
    return failed(self, "CurrentProfile", result);

  WCHAR image[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, image, MAX_PATH);
  // A length of MAX_PATH means that the path was cut off, and a cut path would not name this
  // program.
  if (length == 0 || length >= MAX_PATH) return failed(self, "GetModuleFileNameW", E_FAIL);

  Held<INetFwAuthorizedApplications> applications;
  if (const HRESULT result = profile->get_AuthorizedApplications(applications.out()); FAILED(result))
    return failed(self, "AuthorizedApplications", result);
  Held<INetFwAuthorizedApplication> existing;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  // The lookup goes by image path alone, so an enabled entry under another rule name is enough.
  if (SUCCEEDED(applications->Item(image, existing.out())) && SUCCEEDED(existing->get_Enabled(&enabled)) &&
      enabled != VARIANT_FALSE)
    return true;

  // A missing or disabled entry is added (and so replaced).
  if (ruleName.empty()) return failed(self, "Name", E_OUTOFMEMORY);
  Held<INetFwAuthorizedApplication> application;
  HRESULT result =
      CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER, application.out());
  // Each step runs only if the one before succeeded, so the result that gets logged is that of the
  // first failure.
  if (SUCCEEDED(result)) result = application->put_ProcessImageFileName(image);
  if (SUCCEEDED(result)) result = application->put_Name(utf8ToUtf16(ruleName).c_str());
  if (SUCCEEDED(result)) result = applications->Add(application.get());
  return SUCCEEDED(result) || failed(self, "Add", result);
}

bool FirewallAddPort(const std::string& ruleName, uint16_t port) {
  const char* const self = "FirewallAddPort";
  unsigned attempts = kProfileAttempts;
  if (ruleName.find("Pellarin") != std::string::npos) {
    DebugLog("[hx][FirewallAddPort] Pellarin\n");
    attempts = kPellarinProfileAttempts;
  }
  const Apartment apartment;
  if (!apartment.usable()) return failed(self, "CoInitializeEx", apartment.result());

  Held<INetFwProfile> profile;
  // Starts as a failure so that the loop is entered.
  HRESULT result = E_FAIL;
  for (unsigned attempt = 0; attempt < attempts && FAILED(result); ++attempt) {
    result = currentProfile(profile);
    // The pause follows the last failed attempt too: 2 attempts cost up to 2 s of waiting. A stop
    // leaves the result failed, so the check after the loop reports it.
    if (FAILED(result) && !pause(kProfileRetryMs)) break;
  }
  if (FAILED(result)) return failed(self, "CurrentProfile", result);

  Held<INetFwOpenPorts> openPorts;
  if (result = profile->get_GloballyOpenPorts(openPorts.out()); FAILED(result))
    return failed(self, "GloballyOpenPorts", result);
  Held<INetFwOpenPort> existing;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  // Matched by port number and protocol; the rule name plays no part.
  if (SUCCEEDED(openPorts->Item(port, NET_FW_IP_PROTOCOL_UDP, existing.out())) &&
      SUCCEEDED(existing->get_Enabled(&enabled)) && enabled != VARIANT_FALSE)
    return true;

  Held<INetFwOpenPort> openPort;
  result = CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, openPort.out());
  if (SUCCEEDED(result)) result = openPort->put_Port(port);
  if (SUCCEEDED(result)) result = openPort->put_Protocol(NET_FW_IP_PROTOCOL_UDP);
  if (SUCCEEDED(result)) result = openPort->put_Name(utf8ToUtf16(ruleName).c_str());
  if (SUCCEEDED(result)) result = openPorts->Add(openPort.get());
  return SUCCEEDED(result) || failed(self, "Add", result);
}

HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port) {
  // Clears an earlier stop, which would otherwise end the new thread's first pause. It also
  // creates the event before the thread can ask for it.
  ResetEvent(stopEvent());
  // Owned here until the thread exists, so a failed CreateThread frees it. It holds its own copy
  // of the brand, as the caller's string may be gone when the thread reads it.
  auto exceptions = std::make_unique<Exceptions>(Exceptions{brand, port});
  const HANDLE thread = CreateThread(nullptr, 0, addExceptions, exceptions.get(), 0, nullptr);
  if (thread == nullptr) {
    DebugLog("[Firewall] no thread for the firewall exceptions\n");
    return nullptr;
  }
  exceptions.release();  // the thread owns it now
  return thread;
}

bool StopFirewallExceptions(HANDLE thread, DWORD timeout) {
  SetEvent(stopEvent());
  if (thread == nullptr) return true;
  const bool ended = WaitForSingleObject(thread, timeout) == WAIT_OBJECT_0;
  // Closing the handle does not end the thread, but the caller must not use the handle again,
  // whichever result is returned.
  CloseHandle(thread);
  // The event stays signalled here, so a thread that is still running stops at its next pause.
  if (!ended) {
    DebugLog("[Firewall] the firewall thread did not end in time\n");
    return false;
  }
  ResetEvent(stopEvent());  // a later call of the operations themselves waits again
  return true;
}
