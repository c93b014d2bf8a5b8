#pragma once
/*
 * The server connection: one TcpBus per server box (on gBusList under gBusListLock), one USBDevice per
 * device the box lists, in 64 slots. A bus is made unconnected (an announcement, a wide-area server the
 * user adds) and connected on a user request: the handshake, then a dispatch thread that reads the
 * box's messages and a keep-alive thread. The user client's commands (claim, release, lock, unlock, set
 * device master, requests to use) go out through the bus, and so do the transfer processors' requests
 * (transfer_processing.h); the box's completions go to the schedule walker under gAsyncListLock.
 *
 * Unlike the original design, a build's handshake has a time-out and can be ended from outside (an abort,
 * a client's death, a deletion), so a box that goes quiet cannot hold the one build at a time for ever;
 * a command that needs the box's answer registers a waiter for its own
 * (command, devNO) before it sends, and only that answer completes it: concurrent commands on one bus
 * never take each other's answers. A waiter also ends on a time-out of the kernel clock, on the bus's
 * deletion and on the connection's end. Device numbers of 64 or more are refused with their payload
 * read, ops the extension does not handle end the connection, and an unconnected bus costs no thread
 * (one monitor thread looks after every bus outside this host's subnets).
 *
 * Locks: gBusListLock guards the list; a bus's devLock_ its slots, its clientLock_ its connection, its
 * waitLock_ its waiters. A lookup never holds two of them at once.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/iokit/clock.h"
#include "platform/iokit/io_lock.h"
#include "platform/iokit/kernel_thread.h"
#include "platform/iokit/mach_semaphore.h"

class tcpClient;
namespace wire {
struct CompletionHeader;
}

constexpr uint32_t kBusDeviceSlots = 64;
constexpr uint8_t kTransferTypeBulk = 2;
constexpr uint8_t kTransferTypeInterrupt = 3;
constexpr uint16_t kServerPort = 20005;
constexpr size_t kBusNameSize = 64;
constexpr size_t kBusIdSize = 6;
constexpr size_t kBusModelSize = 20;
constexpr size_t kBusVersionSize = 8;
constexpr size_t kDeviceTextSize = 64;  // owner, strings, masterID: at most 63 bytes and a zero

constexpr uint32_t kLocationSameSubnet = 1;
constexpr uint32_t kLocationOtherSubnet = 2;
constexpr uint32_t kLocationWideArea = 3;

// The capability mask the extension offers (device master, receive time-out, bit 7).
constexpr uint32_t kKextCommandOption = 0xC4;
// Buses made by announcements and not yet connected: a spoofed flood of announcements stops here.
constexpr uint32_t kMaxUnconnectedBuses = 64;
// How long a command waits for the box's answer (seconds of the kernel clock).
constexpr uint32_t kAnswerTimeoutSeconds = 30;
// How long a build's handshake may wait for the box, both attempts together (seconds of the kernel
// clock): a box that goes quiet ends the build with kBuildNoChallengeAnswer.
constexpr uint32_t kHandshakeTimeoutSeconds = 20;
// Bytes of the bus and device lists after their count (selectors 1 and 3).
constexpr uint32_t kUserClientBusListBudget = 2044;

// Results of the commands beyond the box's own result bytes.
constexpr int kBusFailed = -1;          // unknown device, send failed, connection ended, bus deleted
constexpr int kBusDeviceBusy = -2;      // a terminating device (lock, unlock)
constexpr int kBusNotSupported = -3;    // the box did not agree on the device-master option
constexpr int kBusWaiterBusy = -4;      // the same command for the same device is already waiting
constexpr int kBusAnswerTimedOut = -5;  // no answer within kAnswerTimeoutSeconds

// buildConnection's results.
constexpr int kBuildOk = 0;
constexpr int kBuildFailed = -1;
constexpr int kBuildNoChallengeAnswer = -2;
constexpr int kBuildOtherSubnet = -3;

// The virtual hub the shown devices go on (virtual_hub_jobs.h by default; tests may count instead).
struct VirtualHubCalls {
  int (*reportOneDeviceOnVirtualHub)(int speed);
  void (*disconnectDeviceOnVirtualHub)(int hubPort);
};
extern VirtualHubCalls gVirtualHubCalls;

// One isochronous OUT batch per endpoint: the 14-byte message header, then up to 16448 body bytes.
constexpr uint32_t kIsocBatchHeaderSize = 14;
constexpr uint32_t kIsocBatchBodySize = 16448;
constexpr uint32_t kIsocBatchSize = kIsocBatchHeaderSize + kIsocBatchBodySize;

struct UsbText {
  uint32_t length = 0;  // counts the terminating zero; 0 when none
  char bytes[kDeviceTextSize] = {};
};

class USBDevice {
 public:
  static USBDevice* newUsbDevice();
  void incRef();
  void decRef(const char* function, int line);
  // Terminating, off the hub, the slot's reference dropped.
  static void deleteUsbDevice(USBDevice* device);
  // Off the virtual hub: detach time stamped, the hub told, hubPort -1.
  void deRegOsUsbDevice();

  uint8_t devNO = 0;
  uint8_t devDesc[18] = {};
  uint8_t* config = nullptr;  // the first configuration, filtered
  uint32_t configLength = 0;
  uint32_t receivedConfigLength = 0;
  std::atomic<uint32_t> terminating{0};
  std::atomic<uint32_t> claimed{0};
  UsbText owner;  // the fields below: under the bus's device lock
  uint32_t deviceLockType = 0;
  uint32_t deviceLockCounter = 0;
  UsbText masterID;
  UsbText manufacturer;
  UsbText product;
  UsbText serial;
  UsbText deviceType;
  std::atomic<int32_t> usbAddress{-1};
  std::atomic<int32_t> hubPort{-1};
  uint8_t transferType[2][16] = {};   // [OUT=0, IN=1][endpoint number]
  std::atomic<bool> halted[2][16]{};  // a stall was reported (dispatch thread sets, job thread clears)
  // Endpoint-0 answers still due from the box: counted up as requests go, down as completions come.
  std::atomic<int32_t> pendingEp0{0};
  // Per endpoint other than 0 ([OUT=0, IN=1][number]): answers still owed to transfers the walker
  // cancelled. The box answers every request once, in order per endpoint, with its data or as cancelled,
  // so the next answers on that endpoint belong to them. Under gAsyncListLock.
  uint32_t cancelledAnswersOwed[2][16] = {};
  // Isochronous OUT batches by endpoint number (kIsocBatchSize bytes each, made on first use); under
  // gAsyncListLock.
  uint8_t* isocOut[16] = {};
  uint32_t portnum = 0;
  AbsoluteTime claimTime = 0;
  AbsoluteTime detachTime = 0;
  bool detached = false;    // detachTime holds a time
  bool claimTimed = false;  // claimTime holds a time

  uint16_t idVendor() const { return static_cast<uint16_t>(devDesc[8] | devDesc[9] << 8); }
  uint16_t idProduct() const { return static_cast<uint16_t>(devDesc[10] | devDesc[11] << 8); }
  uint16_t bcdUSB() const { return static_cast<uint16_t>(devDesc[2] | devDesc[3] << 8); }

 private:
  ~USBDevice();
  std::atomic<int32_t> references_{1};
};

class TcpBus {
 public:
  // Kinds of answer a caller waits for.
  enum AnswerKind : uint8_t {
    kClaimAnswer,
    kReleaseAnswer,
    kLockAnswer,
    kUnlockAnswer,
    kMasterAnswer,
    kAnswerKinds
  };

  // A new bus with its list reference (address and port in network order), linked at the head of
  // gBusList; null when memory ran out or an announcement made too many unconnected buses.
  static TcpBus* newBus(uint32_t address, uint16_t port, const char* name, const uint8_t id[kBusIdSize],
                        uint32_t value1, uint32_t value2, bool fromAnnouncement = false,
                        const char* model = "", const char* version = "");
  static bool isBusExist(uint32_t address);
  static TcpBus* getAndIncRefBusByIP(uint32_t address, const char* who, int line);
  static TcpBus* getAndIncRefBusByAddress(int32_t usbAddress, const char* who, int line);
  // The live bus of that address with a reference (the user client's lookup).
  static TcpBus* findBus(uint32_t address) { return getAndIncRefBusByIP(address, "findBus", __LINE__); }
  static void terminateAllBus();
  static void updateBusLocation();
  // Bus-list entries (110 bytes each, 114 in vendor-3 builds) written into `out` while one more fits in
  // `space`; under gBusListLock (the caller holds it). The number of entries.
  static uint32_t fillBusList(uint8_t* out, uint32_t space, uint32_t* used);
  // Ends every bus and joins every bus thread (the extension is going); no bus is made afterwards.
  static void shutdown();
  // Walks the device's configuration: every endpoint's transfer type, and the audio streaming formats
  // and isochronous OUT endpoints logged.
  static void parsingConfigDesc(USBDevice* device);
  static void allowNewBuses();
  static uint32_t busCount();

  void incRef(const char* who, int line);
  void decRef(const char* who, int line);
  static void deleteBus(TcpBus* bus);
  void setLocation(uint32_t location);

  // Connects the bus. One build at a time per bus (a second one while it runs fails); its handshake ends
  // after kHandshakeTimeoutSeconds, or at once when disconnectClient() cancels it.
  int buildConnection();
  bool connected();
  bool building();
  // Disconnects the client, if any (the dispatch thread then deletes the bus), and cancels a build that
  // runs. False when there was neither.
  bool disconnectClient();

  USBDevice* getAndIncRefUsbDeviceByNo(uint32_t devNO);
  USBDevice* getAndIncRefUsbDeviceByAddress(int32_t usbAddress, uint32_t* devNO);

  // The commands. Those with an answer return it: 0 granted, else the box's result byte or a kBus* code.
  int claimDevice(uint32_t devNO);
  int releaseDevice(uint32_t devNO);
  int lockDevice(uint32_t devNO, uint32_t time, uint32_t type);
  int unlockDevice(uint32_t devNO, uint32_t time, uint32_t type);
  int setDeviceMaster(uint32_t devNO, uint32_t time);
  int sendRequestToUse(uint32_t devNO, uint32_t cmd, uint32_t remoteIp);
  int sendRequestToUseMutipleDevice(uint32_t devNO, uint32_t cmd, uint32_t remoteIp, const uint8_t block[64]);
  int sendPipeReset(uint32_t devNO, uint8_t endpointAddress);

  // Transfer requests (endpoint ids carry bit 7 for IN): control, set configuration and interface, bulk
  // and cancel go through the client's low-priority queue, interrupt and isochronous OUT through its
  // high-priority one. 0, or kBusFailed when the message cannot be built or queued.
  int sendControlRequest(uint32_t devNO, const uint8_t setup[8], const uint8_t* data, uint32_t length);
  int sendSetConfig(uint32_t devNO, uint8_t configuration);
  int sendSetInterface(uint32_t devNO, uint8_t interfaceNumber, uint8_t alternateSetting);
  int sendBulkIn(uint32_t devNO, uint8_t endpointId, uint32_t length);
  int sendBulkOut(uint32_t devNO, uint8_t endpointId, const uint8_t* data, uint32_t length);
  int sendInterruptIn(uint32_t devNO, uint8_t endpointId, uint32_t length);
  int sendInterruptOut(uint32_t devNO, uint8_t endpointId, const uint8_t* data, uint32_t length);
  // A whole USB_OUT_ISOC_WRITE_FUNC message (header and body).
  int sendIsocOut(const uint8_t* message, uint32_t size);
  int sendCancelUrb(uint32_t devNO, uint8_t endpointId);

  // Where transfer requests go: straight to the socket, or into one of the client's queues. Tests and
  // the fuzzers record them instead (null: the client).
  enum SendQueue : uint8_t { kSendDirect, kSendHigh, kSendLow };
  using WriteMessage = int (*)(void* context, SendQueue queue, const uint8_t* bytes, size_t n);
  void setWriter(WriteMessage write, void* context) {
    write_ = write;
    writeContext_ = context;
  }

  // Job 2 of the virtual hub: the first live device on a live bus shown on that hub port waits for its
  // address at 0 again. Takes gBusListLock.
  static void resetAddressOfHubPort(int32_t hubPort);

  // Bus-list entry and device-list entries for the user client.
  void writeBusEntry(uint8_t* out) const;
  uint32_t fillDeviceList(uint8_t* out, uint32_t space, uint32_t* used);
  bool deviceOwnedByThisHost(uint32_t devNO);
  // The device's holder and lock state, copied under the device lock; false without such a device.
  struct DeviceState {
    UsbText owner;
    UsbText masterID;
    uint32_t lockType = 0;
    uint32_t lockCounter = 0;
  };
  bool deviceState(uint32_t devNO, DeviceState* out);
  bool hasDevice(uint32_t devNO);

  // One server message, its op already read (the dispatch loop's body; fuzzed on its own). False when
  // the connection has to end.
  bool handleServerOp(uint8_t op);

  // The monitor's count.
  void announced() { missedPeriods_ = 0; }

  const uint32_t serverIp;
  const uint16_t port;
  std::atomic<uint32_t> terminating{0};
  std::atomic<uint32_t> location{kLocationOtherSubnet};
  std::atomic<uint32_t> missedPeriods_{0};
  std::atomic<bool> portnumPresent{false};
  std::atomic<bool> deviceMaster{false};
  // The stream the dispatch loop reads; tests and the fuzzer give their own.
  using ReadExact = bool (*)(void* context, uint8_t* to, size_t n);
  void setReader(ReadExact read, void* context) {
    read_ = read;
    readContext_ = context;
  }

 private:
  friend struct BusTestAccess;
  TcpBus(uint32_t address, uint16_t port);
  ~TcpBus();

  struct Waiter {
    semaphore_t semaphore = nullptr;
    bool active = false;
    bool done = false;
    int result = 0;
  };

  struct AttemptOutcome {
    bool retry = false;     // a version-5 attempt failed reading or writing: try version 3
    bool noAnswer = false;  // the box did not answer the challenge
    bool timedOut = false;  // the handshake's deadline passed
  };
  int attempt(uint8_t version, AbsoluteTime deadline, AttemptOutcome* outcome);
  bool buildCancelled();
  bool cancelBuild();
  tcpClient* takeClient();  // with a reference; null when unconnected
  int writeDirect(const void* bytes, size_t n);
  int commandWithAnswer(AnswerKind kind, uint32_t devNO, const uint8_t* message, size_t n);
  bool registerWaiter(AnswerKind kind, uint32_t devNO);
  int awaitAnswer(AnswerKind kind, uint32_t devNO);
  void answer(AnswerKind kind, uint32_t devNO, int result);
  void failAllWaiters();
  bool read(uint8_t* to, size_t n);
  bool skip(size_t n);
  bool getOneDevice();
  // False when another device still waits for its address (the device is not shown).
  bool showDevice(USBDevice* device, bool waitForAddressZero, bool stampClaim);
  void putDevice(uint32_t devNO, USBDevice* device);
  void removeDevice(uint32_t devNO);
  bool completion(uint8_t first);
  void deliverCompletion(USBDevice* device, const wire::CompletionHeader& header, int16_t status,
                         const uint8_t* data, uint32_t length);
  int queueMessage(SendQueue queue, const uint8_t* bytes, size_t n);
  void uiDeviceListChanged();

  static void dispatchThread(void* bus, int);
  static void keepAliveThread(void* bus, int);

  IOLock* devLock_ = nullptr;
  USBDevice* devices_[kBusDeviceSlots] = {};
  IOLock* clientLock_ = nullptr;
  tcpClient* client_ = nullptr;
  // While a build runs (under clientLock_): the handshake's connection, so that a deletion, an abort or
  // a client's death reaches a bus that is still being built, and the cancel its steps look at.
  bool building_ = false;
  bool buildCancelled_ = false;
  tcpClient* handshakeClient_ = nullptr;
  std::atomic<bool> hasClient_{
      false};  // a client was ever set (the flood bound reads it under the list lock)
  IOLock* waitLock_ = nullptr;
  Waiter waiters_[kAnswerKinds][kBusDeviceSlots];
  std::atomic<int32_t> references_{0};
  ReadExact read_ = nullptr;
  void* readContext_ = nullptr;
  WriteMessage write_ = nullptr;
  void* writeContext_ = nullptr;
  // The dispatch thread's: a completion's data (at most one transfer descriptor's worth), and the bulk IN
  // answers that come in parts, by devNO << 4 | endpoint number, until their last part.
  uint8_t* completionData_ = nullptr;
  struct PartialIn {
    uint64_t length = 0;  // as the box reported, every part
    uint32_t kept = 0;
    uint8_t* data = nullptr;
  };
  PartialIn* partialIn_[kBusDeviceSlots * 16] = {};

 public:
  char name[kBusNameSize] = {};
  uint8_t id[kBusIdSize] = {};
  uint32_t announceValue2 = 0;
  uint32_t announceValue = 0;
  char modelName[kBusModelSize] = {};
  char fwVersion[kBusVersionSize] = {};
  TcpBus* next = nullptr;
  bool fromAnnouncement = false;
};

extern TcpBus* gBusList;

// Device-type text as the extension shows it ("Unknown", "MFP", "Mass Storage", "Audio", "HID", "COMM",
// "Printer"), from the device descriptor and its first configuration.
const char* guessDeviceType(const uint8_t devDesc[18], const uint8_t* config, uint32_t length);
// Removes every SuperSpeed endpoint companion descriptor (type 0x30) and rewrites wTotalLength; the new
// length. The configuration must be at least 9 bytes.
uint32_t filterConfigDescriptor(uint8_t* config, uint32_t length);
