#pragma once
// What a server connection (TcpBus) needs from the parts of the driver that are built on it: the TCP
// session factory, the driver events, the server records and the handlers of the server's messages.
//
// One driver-wide object with built-in defaults. The parts that come later replace a default by their
// real routine here; tests and fuzzers install an object of their own with setBusSeams, before any bus
// exists and only while none does. Every routine but onBuildMessage (wherever a message is built) is
// called at PASSIVE_LEVEL: on a bus's threads, on the
// bus reaper's thread (deleteServerRecord), or on the thread creating a bus (createSession, and
// deleteServerRecord when the new bus cannot even start).
#include "driver/ip_port.h"
#include "platform/kernel/nt_types.h"

class TcpBus;
class TdiTCPSession;
namespace wire {
struct CompletionHeader;
}

class BusSeams {
 public:
  virtual ~BusSeams() = default;

  // A new, unconnected session, or null when none can be had. Default: from non-paged pool.
  virtual TdiTCPSession* createSession();

  // Tells the user-mode clients that the buses or server records changed (`OP_MBUS_UPDATE_BUS_LIST`).
  // Default: nothing (no client reads events yet).
  virtual void postBusListChanged();

  // Finds the server record of `key` and deletes it; false when there is none. Called once as a bus is
  // destroyed, so that the next announcement of that server starts afresh. Default: no records, false.
  virtual bool deleteServerRecord(const IpPort& key);

  // A server message whose op byte (1 to 10, 12, 15 to 23 or 25) the receive loop has read: reads the
  // rest of it through bus.fillBuf. False when it cannot be read whole; the connection then ends.
  // Default: the bus's device table and device commands (TcpBus::handleDeviceMessage).
  virtual bool handleServerMessage(TcpBus& bus, UCHAR op);

  // Tells the user-mode clients that the device list of the server at serverIp changed
  // (`OP_UBUS_UPDATE_DEVICE_LIST`). Default: postDeviceListChanged (driver_events.h).
  virtual void postDeviceListChanged(ULONG serverIp);

  // Another host asks for device devNO of the server at serverIp (`OP_UBUS_REQUEST_TO_USE_DEVICE`);
  // devices is the 64-byte block of `cmd` 11, else null. Default: postRequestToUseDevice
  // (driver_events.h).
  virtual void postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp,
                                      const UCHAR* name, ULONG nameLength, const UCHAR* devices);

  // The receive loop is about to show device devNO of bus (an answer made it ours). Default: nothing;
  // tests pause here to let a removal overtake the show.
  virtual void beforeShow(TcpBus& bus, UCHAR devNO);

  // The message of a request of device devNO is being built. Default: nothing; tests look here at what
  // the building thread holds.
  virtual void onBuildMessage(TcpBus& bus, UCHAR devNO, UCHAR endpointAddress);

  // The sender thread has taken a request of device devNO and built its message, and holds the send
  // lock to write it. Default: nothing; tests withdraw the device here.
  virtual void beforeWrite(TcpBus& bus, UCHAR devNO, UCHAR endpointAddress);

  // A transfer completion whose header (op, `funcEP`, with streams `streamID` and the reserved bytes)
  // has been read: reads its body. False on a receive failure or a completion that cannot be read;
  // the connection then ends. Default: the bus's transfer completion (TcpBus::processTransferCompletion).
  virtual bool handleTransferCompletion(TcpBus& bus, const wire::CompletionHeader& header);
};

// The installed seams (the defaults unless a test installed its own).
BusSeams& busSeams();
// Installs seams; null puts the defaults back. The object must outlive every bus that uses it.
void setBusSeams(BusSeams* seams);
