#pragma once
/*
 * The Windows Firewall's COM surface of the older profile model, as far as programs use it: the
 * manager (INetFwMgr) with its LocalPolicy and CurrentProfile, the profile's AuthorizedApplications and
 * GloballyOpenPorts (Item, Add), and the authorised-application and open-port objects.
 *
 * Promises:
 * - Entries live in the registry, in the layout the platform keeps for the current (standard) profile:
 *   under HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\StandardProfile,
 *   "AuthorizedApplications\List" holds one REG_SZ per program, named by its image path, with the data
 *   "<image>:*:Enabled:<name>" (or Disabled); "GloballyOpenPorts\List" holds one per port and protocol,
 *   named "<port>:UDP" or "<port>:TCP", with the data "<port>:<protocol>:*:Enabled:<name>". Image paths
 *   compare without case. An entry whose data does not follow the layout counts as absent.
 * - Item gives the entry with its enabled state, or HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). Add
 *   writes the object's entry, replacing one for the same image or port; it needs a name and an image,
 *   or a port of 1 to 65535 with TCP or UDP (E_INVALIDARG otherwise). New objects are enabled.
 * - CoCreateInstance makes the manager and the two entry objects, in-process only, on a thread that
 *   initialised COM; the class must fit the interface asked for (E_NOINTERFACE).
 * - Tests can make CurrentProfile fail for the next N requests (as while the firewall service is
 *   stopped) and Add fail with E_ACCESSDENIED (as without administrative rights), and can count the
 *   profile requests and the accepted Adds.
 * Does not: touch the host's packet filter, know the domain profile, scopes, ICMP settings or services,
 * or check who asks.
 */
#include <cstdint>

#include "platform/win32/com.h"
#include "platform/win32/win32_types.h"

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum NET_FW_IP_PROTOCOL : int {
  NET_FW_IP_PROTOCOL_TCP = 6,
  NET_FW_IP_PROTOCOL_UDP = 17,
};

class INetFwAuthorizedApplication : public IUnknown {
 public:
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT put_Name(const WCHAR* name) = 0;
  virtual HRESULT put_ProcessImageFileName(const WCHAR* image) = 0;
};

class INetFwOpenPort : public IUnknown {
 public:
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT put_Name(const WCHAR* name) = 0;
  virtual HRESULT put_Port(LONG port) = 0;
  virtual HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) = 0;
};

class INetFwAuthorizedApplications : public IUnknown {
 public:
  virtual HRESULT Item(const WCHAR* image, INetFwAuthorizedApplication** application) = 0;
  virtual HRESULT Add(INetFwAuthorizedApplication* application) = 0;
};

class INetFwOpenPorts : public IUnknown {
 public:
  virtual HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) = 0;
  virtual HRESULT Add(INetFwOpenPort* openPort) = 0;
};

class INetFwProfile : public IUnknown {
 public:
  virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) = 0;
  virtual HRESULT get_GloballyOpenPorts(INetFwOpenPorts** openPorts) = 0;
};

class INetFwPolicy : public IUnknown {
 public:
  virtual HRESULT get_CurrentProfile(INetFwProfile** profile) = 0;
};

class INetFwMgr : public IUnknown {
 public:
  virtual HRESULT get_LocalPolicy(INetFwPolicy** policy) = 0;
};

// The creatable classes; each fits the interface of its name.
enum class ComClassId { NetFwMgr, NetFwAuthorizedApplication, NetFwOpenPort };
constexpr ComClassId CLSID_NetFwMgr = ComClassId::NetFwMgr;
constexpr ComClassId CLSID_NetFwAuthorizedApplication = ComClassId::NetFwAuthorizedApplication;
constexpr ComClassId CLSID_NetFwOpenPort = ComClassId::NetFwOpenPort;

HRESULT CoCreateInstance(ComClassId type, IUnknown* outer, DWORD context, INetFwMgr** object);
HRESULT CoCreateInstance(ComClassId type, IUnknown* outer, DWORD context,
                         INetFwAuthorizedApplication** object);
HRESULT CoCreateInstance(ComClassId type, IUnknown* outer, DWORD context, INetFwOpenPort** object);

namespace win32 {

// The next `requests` CurrentProfile requests fail as while the firewall service does not answer.
void setFirewallProfileUnavailable(unsigned requests);
// Add fails with E_ACCESSDENIED while set.
void setFirewallAddDenied(bool denied);
// CurrentProfile requests and accepted Adds since the last reset.
unsigned firewallProfileRequests();
unsigned firewallAdds();
void resetFirewall();

}  // namespace win32
