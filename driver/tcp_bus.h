#pragma once
// TcpBus: the driver's connection to one server box. Created by MasterBus for each server it decides to
// connect to; found by server address with getBusByIp (bus_list.h). A bus owns its TCP session (through
// TCPTunnel), runs six system threads and serialises every message written to the server.
//
// Life of a bus:
//   connecting  TcpBus::create links the bus at the head of gBusList and starts the six threads; the
//               main thread connects and runs the handshake (with fall-back).
//   up          tunnelUp 1, the main thread runs the receive loop (dispatchFunc).
//   ending      the main thread's deleteBus: tunnelUp 0, stop event, session closed, the bus leaves
//               gBusList and the list's reference is dropped. disconnectSession (disconnectAllTcpBus,
//               a server's boot-up) only makes the main thread get there: it never falls back or
//               connects again.
//   destroyed   the last decRef, on whatever thread and at whatever IRQL it happens, hands the bus to
//               the driver-wide bus reaper (bus_reaper.h). The reaper's own thread joins all six bus
//               threads, deletes the server record, deletes the session and frees the bus. So a bus is
//               never destroyed on one of its own threads, and disconnectAllTcpBus returns only after
//               every bus has been destroyed this way.
//
// References: every lookup returns the bus with a reference that its caller drops with decRef, naming
// itself (caller and line) for diagnostics. The list holds one reference from creation to deleteBus.
//
// Threads, in the order they start (each raises itself to priority 31):
//   _tcpBusMainThreadProc            TCPTunnel::start: connect, handshake, receive loop, deleteBus
//   _ThreadIrpSenderProc             queued transfer requests and cancels (the unsent list)
//   _usbSoftwareThreadAckSenderProc  keep-alive: one byte every 3 s while the tunnel is up; also sends
//                                    the releases of claims nobody wants (releaseUnwantedClaim)
//   _ThreadSendIsocWriteDataProc     isochronous OUT data
//   _isocIrpCompleteThreadProc       isochronous OUT completion
//   _specialCommandThreadProc        special commands: completes finished isochronous IN requests
// Isochronous transfers and the special-command list live in isochronous.cpp and special_commands.cpp.
//
// Data path (urb_serialisation.cpp, transfer_completion.cpp): startIO appends a URB's request to its
// endpoint queue (ep_queue.h) and writes it at once (PASSIVE_LEVEL, not the receive thread, the send
// lock free), leaves it to the send lock's holder, which writes it with every other request left to it
// in one gathered send before it lets go, or queues a SendNode for the IRP sender thread. Completions
// run on the receive thread.
//
// Devices: 128 slots indexed by `devNO`, guarded by the device-table spin lock, which also guards the
// device fields that user-mode requests read (device_table.cpp). The show mutex orders every change of
// a device's `reportMe` and `hubPort` between the receive loop and the control requests; it is taken
// before the device-table lock, never inside it. Device commands (device_commands.cpp) wait for the
// server's answer on the device's command event, the bus's stop event, or kCommandAnswerTimeoutMs;
// the device's pending command tells its answer handler whether anybody still waits.
//
// Locks: bus-list lock before a bus's own locks. The unsent-list spin lock may be taken with the send
// mutex held, never the other way round. The send mutex is the only lock held while the socket is
// written; the session mutex (TCPTunnel) only guards the session pointer and is never held across a
// send or receive.
#include <atomic>
#include <vector>

#include "driver/ep_queue.h"
#include "driver/ip_port.h"
#include "driver/tcp_tunnel.h"
#include "driver/usb_device.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/urb.h"

struct SendNode;  // a queued transfer request or cancel
class USBDevice;

class TcpBus final : public TCPTunnel {
 public:
  static constexpr size_t kMacLength = 6;
  static constexpr ULONG kNameCapacity = 64;  // the name keeps at most 63 bytes and a zero
  static constexpr size_t kThreadCount = 6;

  // Creates a bus for the server at server.ip (the port is always 20005), links it into gBusList and
  // starts its threads. The caller keeps no reference: the bus lives until its connection ends.
  // PASSIVE_LEVEL. On failure (memory, session, threads) nothing stays linked or running once the bus
  // has wound down, and the result is the failure status.
  static NTSTATUS create(const IpPort& server, const UCHAR mac[kMacLength], const char* name,
                         ULONG nameLength, ULONG announceValue);

  LONG incRef(const char* caller, int line);
  LONG decRef(const char* caller, int line);

  // Bracket one whole message that a writer puts on the wire (not the keep-alive or the handshake).
  // PASSIVE_LEVEL; never on the receive thread.
  void acquireSendLock();
  void releaseSendLock();

  // ----- Data path

  // Takes over the URB request on endpoint endpointAddress of device devNO (control: 0x80 or 0x00 by
  // the setup packet's direction) and completes it later, or at once when it cannot be sent (no
  // device, bad or unsupported URB, no memory, already cancelled). streamID: the stream number of the
  // queue that delivered it (0 without streams). Any IRQL up to DISPATCH_LEVEL, any thread.
  void startIO(UCHAR devNO, UCHAR endpointAddress, WDFREQUEST request, UCHAR streamID = 0);
  // Receive loop: a transfer completion whose header has been read. False when the connection has to
  // end (a read failed, an undefined function, a length no server sends).
  bool processTransferCompletion(const wire::CompletionHeader& header);
  // Frees every unsent-list node (of one device). The requests stay on their pending lists.
  void _cleanupUnsentIRPList();
  void _cleanupUnsentIRPListOfDevice(UCHAR devNO);
  // Completes every pending request of every device with device gone. PASSIVE_LEVEL, not the receive thread.
  void _cleanupAllDeviceQueues();
  // Endpoint abort: completes every request of the endpoint (both directions of endpoint 0) with device
  // gone. While the bus is up a written transfer keeps its place for the server's late answer, and a
  // written bulk or interrupt transfer (or a running automatic interrupt IN) gets its cancel.
  void abortEndpoint(USBDevice& device, UCHAR endpointAddress);
  // The cancel path for this bus: true when the request was found on one of its pending lists.
  bool cancelRequestOnBus(WDFREQUEST request);
  bool isHidDevOrEndpoint(USBDevice& device, UCHAR endpointAddress);
  // True when bulk OUT requests to this device and endpoint are completed as soon as they are written
  // (the bulk-OUT quirk table); such an endpoint never gets a cancel.
  bool specialProcessForTvAutoBulk_SkipQueueBulkOutTransfer(UCHAR devNO, UCHAR endpointAddress);

  // Ends the connection from another thread: the session is cancelled and closed, the handshake does
  // not fall back, and the main thread then ends the bus. PASSIVE_LEVEL.
  void disconnectSession();

  // The next bus in gBusList; read it only under gBusListLock.
  TcpBus* nextInList() const { return next_; }

  // ----- Device table (device_table.cpp)

  // The device in slot devNO with a reference for the caller; null for an empty slot or devNO >= 128.
  USBDevice* getAndIncRefUsbDeviceByNo(ULONG devNO, const char* caller, int line);
  // Builds the device-list reply (device_list_reply.h) into output; always STATUS_SUCCESS. bytes: the
  // reply's total length when it fits, else 4 (only the total is meaningful).
  NTSTATUS _handleGetDeviceListRequest(void* output, ULONG outputLength, ULONG* bytes);
  // Removes every device: hidden, its waiting command woken, the table's reference dropped.
  void _cleanupDevices();
  // Receive loop: a device-table or command message whose op byte has been read (ops 1 to 10, 12, 15
  // to 23, 25). Reads the rest of it; false when it cannot be read or the connection has to end.
  bool handleDeviceMessage(UCHAR op);

  // ----- Device commands (device_commands.cpp), PASSIVE_LEVEL, on the thread of a control request

  // The server's result byte when it is not 1; 1 when the device is now held and shown; 0 when there
  // is no such device, the send failed, the device was removed, no answer came in time, the bus ended,
  // or the device could not be shown (no free hub port).
  LONG _claimOccupiedDevice(UCHAR devNO);
  // 1 answered; -1 no such device; -32 neither held nor shown by us (nothing sent); -3 the send failed;
  // -4 the bus ended, the device went away or no answer came in time.
  LONG _releaseDevice(UCHAR devNO);
  // True when the server answered (whatever its status byte).
  bool _lockDevice(UCHAR devNO, ULONG time, UCHAR type);
  bool _unlockDevice(UCHAR devNO, ULONG time, UCHAR type);
  // True when sent; no answer is awaited.
  bool _requestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG remoteIp);
  bool _requestToUseMutipleDevice(UCHAR cmd, UCHAR devNO, ULONG remoteIp,
                                  const UCHAR devices[wire::kDeviceBlockSize]);

  // How long a claim, release, lock or unlock waits for the server's answer (kernel clock).
  static constexpr ULONG kCommandAnswerTimeoutMs = 15000;
  // How long a command or the keep-alive waits for the send mutex before it gives up.
  static constexpr ULONG kSendLockTimeoutMs = 10000;

  const UCHAR* mac() const { return mac_; }
  const char* name() const { return name_; }
  ULONG nameLength() const { return nameLength_; }
  ULONG announceValue() const { return announceValue_; }

 private:
  TcpBus(ULONG serverIp, const UCHAR mac[kMacLength], const char* name, ULONG nameLength,
         ULONG announceValue);
  ~TcpBus() override;

  NTSTATUS startThreads();

  void dispatchFunc() override;
  void deleteBus() override;

  static void _tcpBusMainThreadProc(PVOID context);
  static void _ThreadIrpSenderProc(PVOID context);
  static void _usbSoftwareThreadAckSenderProc(PVOID context);
  static void _ThreadSendIsocWriteDataProc(PVOID context);
  static void _isocIrpCompleteThreadProc(PVOID context);
  static void _specialCommandThreadProc(PVOID context);

  void _sendIrpThreadProc();
  void _sendAckThreadProc();
  void _sendIsocWriteDataThreadProc();
  void _isocIrpCompleteThread();
  void _specialCommandThread();

  // Data path.
  enum class BuildResult { kMessage, kConfigCache, kRefused };
  BuildResult buildUrbMessage(UCHAR devNO, UCHAR endpointAddress, const EpQueue& queue, PendingNode& node,
                              wire::RequestMessage& message);
  // A claimed node after its message was built: set when it left its list to be completed here.
  struct Built {
    BuildResult result = BuildResult::kMessage;
    PendingNode* node = nullptr;
    bool abandoned = false;  // wanted by a cleanup meanwhile: completed with its abandon status, not sent
    PendingNode* sending = nullptr;  // its message carries data from its buffer: finishSending after the send
  };
  void claimForBuildLocked(PendingNode& node);
  Built buildClaimed(UCHAR devNO, UCHAR endpointAddress, EpQueue& queue, PendingNode* node,
                     wire::RequestMessage& message);
  // Writes a built message (header and payload in one send); the send lock is held.
  void sendMessageLocked(const wire::RequestMessage& message);
  void finishBuilt(USBDevice& device, const Built& built);
  // After the send of a node whose data went out from its own buffer: completes it when it was answered
  // or abandoned meanwhile, else gives it back to its list.
  void finishSending(EpQueue& queue, PendingNode* node);
  void finishDetached(USBDevice& device, PendingNode* node, BuildResult result);
  void completeFromConfigCache(USBDevice& device, PendingNode* node);
  bool onReceiveThread() const;
  // The data path's and the commands' wait for the send lock: it goes on while the writer that holds it
  // moves bytes, kSendLockTimeoutMs at a time, and gives up after a whole period without a byte sent or
  // once the bus stops. False when the lock was not had.
  bool acquireSendLockForData();
  bool queueSendNode(UCHAR devNO, UCHAR endpointAddress, UCHAR streamID, bool cancel);
  void failUnsentNode(EpQueue& queue, NTSTATUS status);
  void processSendNode(const SendNode& node);
  // Writes every unwritten request of the endpoint, and whatever else waits (the IRP sender thread).
  void sendURB2Tunnel(USBDevice& device, UCHAR endpointAddress);

  // Combined sends. A writer that finds the send lock taken leaves its request on its list and marks its
  // endpoint; the lock's holder writes every marked endpoint's unwritten requests, in list order, in one
  // gathered send before it lets go (releaseSendLock). The mark is set before the try for the lock and
  // looked at again after each release, so a request is never left with nobody to write it.
  static constexpr size_t kEndpointSlots = wire::kDeviceSlotCount * 32;  // 16 numbers, 2 directions
  static constexpr size_t kMaxGathered = 32;  // messages in one send (two pieces each)
  // Gathered sends one release makes before it hands what still waits to the IRP sender thread, so that
  // a writer is not kept writing for others without end.
  static constexpr int kMaxGatherRounds = 4;
  struct GatherEntry {
    USBDevice* device = nullptr;  // referenced until finished
    EpQueue* queue = nullptr;
    UCHAR endpointAddress = 0;
    Built built;
    PendingNode* atOnce = nullptr;  // a bulk-OUT quirk request, off its list: completed once written
    BuildResult atOnceResult = BuildResult::kMessage;
    wire::RequestMessage message;
  };
  struct Gather {
    GatherEntry entries[kMaxGathered];
    size_t count = 0;
    bool sent = false;
  };
  void markUnwritten(UCHAR devNO, UCHAR endpointAddress);
  bool tryAcquireSendLock();
  // Takes the marked endpoints' unwritten requests (as many as a gather holds; the rest stay marked),
  // builds their messages and writes them in one send. Send lock held.
  void writeUnwrittenLocked(Gather& gather);
  void gatherEndpoint(UCHAR devNO, UCHAR endpointAddress, Gather& gather);
  // Completes what the gather took off its lists and drops its references; send lock not held.
  void finishGather(Gather& gather);
  void releaseSendMutex() override { releaseSendLock(); }
  void sendCancelUrb(UCHAR devNO, UCHAR endpointAddress, UCHAR streamID);
  // The oldest request of the queue with that stream whose message went out and whose URB function
  // `accept` takes: unlinked, or (unlink false) left linked and marked busy. Null when there is none.
  PendingNode* takeOldestWritten(EpQueue& queue, UCHAR streamID, bool (*accept)(USHORT function),
                                 bool unlink);
  // The node a transfer completion with that status answers: the oldest written transfer or placeholder
  // of the stream (the one a transfer in parts is under way for), or for a cancelled status the oldest
  // with a cancel outstanding. Unlinked, or (unlink false) left linked and marked busy.
  PendingNode* takeAnswered(EpQueue& queue, UCHAR streamID, int16_t serverStatus, bool unlink);
  void abortQueue(USBDevice& device, UCHAR endpointAddress);
  // Completes and frees an unlinked node, or leaves it to its writer while its data is still going out.
  void finishNode(EpQueue& queue, PendingNode* node, int16_t serverStatus);
  bool receiveInto(PendingNode* node, ULONG offset, ULONG length, ULONG* placed);
  bool processDataCompletion(USBDevice* device, EpQueue* queue, const wire::CompletionHeader& header,
                             const wire::CompletionBody& body);
  void restartAutoInterrupt(USBDevice& device, EpQueue& queue, UCHAR endpointAddress);

  // Isochronous transfers (isochronous.cpp).
  // startIO's isochronous request: OUT into the ring and the completion list, IN onto the pending list.
  void takeIsochronous(USBDevice& device, UCHAR endpointAddress, WDFREQUEST request, PURB urb);
  void specialProcessForIsocwrite(USBDevice& device, UCHAR endpointAddress, WDFREQUEST request, PURB urb);
  void isocInSubmit(USBDevice& device, UCHAR endpointAddress, WDFREQUEST request, PURB urb);
  // Formats the request's USB_OUT_ISOC_WRITE_FUNC of `size` bytes (measured before) straight into the
  // ring; false when the ring has no room for it. isocLock held.
  bool isocWriteCopyDataToRingbuf(UCHAR devNO, UCHAR endpointAddress, PURB urb, RingBuffer* ring,
                                  size_t size);
  bool isocWriteCopyDataToRingbuf_V1(UCHAR devNO, UCHAR endpointAddress, PURB urb, RingBuffer* ring,
                                     size_t size);
  // The read messages of an isochronous IN request (once, or twice to start the stream).
  bool isocReadData(UCHAR devNO, UCHAR endpointAddress, const PendingNode& node,
                    wire::RequestMessage& message);
  // Receive loop: one USB_IN_ISOC_READ_FUNC whose fixed part has been read. False when the stream
  // cannot be read any more.
  bool processIsocInData(const wire::CompletionHeader& header, const wire::CompletionBody& body);
  bool stageIsocPackets(EpQueue* queue, UCHAR endpointAddress, uint32_t packetCount);
  // Completes the oldest request once its packets are staged; true when staged packets are left over.
  bool finishIsocIn(EpQueue& queue, int16_t status);
  // A set configuration, set interface or pipe reset for the device is being written: the box stops
  // streaming the isochronous IN endpoints it touches, so their stream is started again.
  void isocStreamReset(UCHAR devNO, const UCHAR setup[8]);
  // One millisecond's work of the writer and of the completer thread.
  void drainIsocRings();
  void completeDueIsocRequests(ULONG frame);

  // Special commands (special_commands.cpp): completions handed to the special-command thread.
  bool queueSpecialCompletion(WDFREQUEST request, PURB urb, NTSTATUS status);
  // Completes every queued request; with cancel, as cancelled (the bus ends).
  void runSpecialCommands(bool cancel);

  // Device table (device_table.cpp).
  bool _handleGotDeviceList(wire::ByteSource& source, const wire::DeviceListHeader& header);
  bool handleNewDeviceAttached(wire::DeviceRecord& record);
  bool _getOneDevice(wire::DeviceRecord& record);
  void _handleDeviceRemoved(UCHAR devNO);
  bool _handleGotConfigDesc(const wire::ConfigDescHeader& header);
  void _handleGotDeviceClaimed(const wire::DeviceClaimed& message);
  void _handleGotDeviceReleased(UCHAR devNO);
  void _handleGotDeviceForceUnlinked(UCHAR devNO);
  void _handleGotInterfaceClaimed(const wire::InterfaceClaimed& message);
  void _handleGotInterfaceReleased(const wire::InterfaceReleased& message);
  void _handleGotSbusLockStatus(const wire::LockStatus& message);
  void _handleDeviceMasterOwnDeviceResponse(UCHAR devNO);
  void _handleCurrentDeviceMasterResponse(const wire::CurrentDeviceMaster& message);
  // Empties the slot of device (when it still holds it), wakes its waiting command, hides it and
  // drops the table's reference. The caller keeps its own reference.
  void removeDevice(USBDevice* device);
  // Shows the device when it has no port yet; false when no port was free. Show mutex held.
  bool showDeviceLocked(USBDevice& device);
  // reportMe := 0; takes the device off its port when it has one. Show mutex held.
  void hideDeviceLocked(USBDevice& device);
  void hideDevice(USBDevice& device);
  // Marks the device withdrawn, before its queues are cleaned, under the send lock: a writer holds that
  // lock from taking a request to writing it, so a request taken before the mark is on the wire before
  // the cleanup and one taken after it sees the mark. Waits for at most the write in progress.
  void withdraw(USBDevice& device);

  // Device commands (device_commands.cpp).
  enum class WaitOutcome { kAnswered, kSendFailed, kEnded };
  // sendResult: the session's result of a failed send, or the status of what kept it from the wire.
  WaitOutcome sendAndWait(USBDevice& device, USBDevice::PendingCommand kind,
                          const wire::MessageBuffer& message, const char* what, LONG* sendResult = nullptr);
  // The message whole on the wire: STATUS_SUCCESS, else why not (as sendAndWait's sendResult).
  LONG sendCommand(const wire::MessageBuffer& message);
  // Receive loop: takes the device's pending command when it is of this kind; false (logged) when
  // nobody waits for this answer.
  bool takeAnswer(USBDevice& device, USBDevice::PendingCommand kind, const char* what);
  // The server gave us a device we do not use (a claim answered after its command gave up, or with
  // no free hub port): the keep-alive thread sends its release, off the receive thread.
  void releaseUnwantedClaim(UCHAR devNO);
  void sendUnwantedReleases();
  void _handleGotSbusClaimDeviceResponse(const wire::DeviceResultMessage& message);
  void _handleGotSbusReleaseDeviceResponse(UCHAR devNO);
  void _handleGotSbusLockDeviceResponse(const wire::DeviceResultMessage& message);
  void _handleGotSbusUnlockDeviceResponse(const wire::DeviceResultMessage& message);
  void _handleSetDeviceMasterResponse(const wire::SetDeviceMasterResponse& message);
  void _handleRequestToUseDevice(const wire::RequestToUseDevice& message);
  void _ioctlMbusRequestToUseDevice(const wire::RequestToUseDevice& message);
  bool _handleHostCmdSetupRequestIn(const wire::HostCommandDataHeader& header);
  void _handleStreamOp(const wire::StreamOpResponse& message);

  TcpBus* next_ = nullptr;               // gBusList link, under its lock
  TcpBus* reapNext_ = nullptr;           // bus reaper's queue link, under its lock
  volatile LONG refCount_ = 1;           // the list's reference
  KEVENT stopEvent_;                     // notification; signalled by deleteBus
  PKTHREAD threads_[kThreadCount] = {};  // referenced thread objects, joined by the destructor
  UCHAR mac_[kMacLength] = {};
  KSPIN_LOCK unsentLock_ = 0;
  SendNode* unsentHead_ = nullptr;
  SendNode* unsentTail_ = nullptr;
  // Notification; set after every append, cleared by the sender only under unsentLock_ while it sees
  // the list empty.
  KEVENT workEvent_;
  std::atomic<PKTHREAD> receiveThread_{nullptr};
  // Endpoints with requests left to the send lock's holder: bit devNO * 32 + (number | 16 for IN), and
  // per word of them one bit in the summary.
  std::atomic<uint64_t> unwrittenWords_[kEndpointSlots / 64] = {};
  std::atomic<uint64_t> unwrittenSummary_{0};
  char name_[kNameCapacity] = {};
  ULONG nameLength_ = 0;
  const ULONG announceValue_;
  USBDevice* devices_[wire::kDeviceSlotCount] = {};  // under deviceTableLock_
  KSPIN_LOCK deviceTableLock_ = 0;
  KMUTEX showMutex_;
  KEVENT hostCmdEvent_;  // notification
  // Devices whose claim is to be released (bit devNO), under unwantedLock_; controlWorkEvent_
  // (synchronization) wakes the keep-alive thread to send them.
  KSPIN_LOCK unwantedLock_ = 0;
  uint64_t unwantedClaims_[2] = {};
  KEVENT controlWorkEvent_;
  ULONG hostCmdLength_ = 0;
  // Isochronous OUT rings of this bus's devices; the writer and completer skip their walk while none.
  std::atomic<LONG> isocRings_{0};
  // Notification, set when the first ring is made: the writer and completer tick only from then on.
  KEVENT isocWorkEvent_;
  // Special-command list (special_commands.cpp), under specialLock_; specialEvent_ is a notification
  // event, cleared by the thread before it drains the list.
  struct SpecialNode;
  KSPIN_LOCK specialLock_ = 0;
  SpecialNode* specialHead_ = nullptr;
  SpecialNode* specialTail_ = nullptr;
  KEVENT specialEvent_;

  friend void linkBus(TcpBus* bus);
  friend bool unlinkBus(TcpBus* bus);
  friend class BusReaper;
  friend USBDevice* getDeviceByRootHubPortNumberIncRef(ULONG hub, ULONG port, TcpBus** bus, UCHAR* devNO);
  friend bool isSerialNumberDuplicated(const USBDevice& device, const TcpBus* skipBus);
  friend struct TcpBusTestPeer;  // tests and fuzzers build a bus without threads
};

// The cancel routine of every request startIO takes over: a request not yet written is completed
// cancelled at once; for a written bulk or interrupt request a cancel for its endpoint and stream is
// queued, and the request completes with the server's answer.
void EvtRequestCancel(WDFREQUEST request);
