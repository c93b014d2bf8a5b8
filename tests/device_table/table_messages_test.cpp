// The server messages that change the table after the list: removal, configurations, claims by this
// or another host, interfaces, lock state, device master; with the lengths and indexes a server may lie
// about.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/device_table.h"
#include "driver/local_id.h"
#include "driver/wire_protocol.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "tests/device_table/device_table_support.h"

namespace device_table_testing {
namespace {

namespace encode = tethra::serverbox::encode;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Lengths on the wire are little-endian: 100 becomes 64 00 00 00.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Builds the claim notice by hand so that the owner goes out exactly as given, with or without a
// terminator. The length covers just those bytes, and two fixed bytes stand between it and the
// text.
Bytes deviceClaimedRaw(uint8_t devNO, const std::string& owner) {
  Bytes out{wire::USB_IN_DEVICE_CLAIMED, devNO};
  const Bytes length = le32(static_cast<uint32_t>(owner.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.push_back(2);
  out.push_back(1);
  out.insert(out.end(), owner.begin(), owner.end());
  return out;
}

using DeviceTableMessages = ScriptedBusTest;

Bytes keyboardAndFlash() {
  return deviceListMessage(
      {catalogueDevice("hid-keyboard-trust", 1), catalogueDevice("msc-flash-kingston-dt20", 2)});
}

// Device 1 is shown first, so its removal must also free the hub port. Numbers 9 and 200 are not
// in the table: each is logged, posts no event and leaves the stream in step.
TEST_F(DeviceTableMessages, RemovalHidesWakesAndPosts) {
  TcpBus* bus = run(concat({keyboardAndFlash(), encode::deviceMasterOwnDevice(1), encode::deviceRemoved(1),
                            encode::deviceRemoved(9), encode::deviceRemoved(200)}));
  EXPECT_TRUE(completed());
  EXPECT_FALSE(device(bus, 1));
  EXPECT_TRUE(device(bus, 2));
  EXPECT_TRUE(hubs.shown().empty());
  EXPECT_EQ(log.count("Request to remove un-existed USBDevice!"), 2u);
  EXPECT_TRUE(log.contains("_handleDeviceRemoved device:"));
  EXPECT_EQ(events.deviceListEvents(), 2);  // the list, the removal
}

// The owner is this host only when its name (after the last '@') is exactly our identifier.
TEST_F(DeviceTableMessages, ClaimNoticeOwnerMatchesExactly) {
  struct Case {
    std::string owner;
    bool ours;
  };
  // Everything up to the last '@' is dropped and a trailing terminator is ignored, so
  // "a@b@DefaultUser" with a NUL is ours. "DefaultUser@box" leaves "box", and a prefix such as
  // "Default" or a longer name such as "DefaultUserX" must not pass. An empty name never matches.
  const Case cases[] = {
      {std::string("DefaultUser") + '\0', true},
      {"DefaultUser", true},
      {"box@DefaultUser", true},
      {std::string("a@b@DefaultUser") + '\0', true},
      {"Default", false},
      {"DefaultUserX", false},
      {"DefaultUser@box", false},
      {"", false},
      {"@", false},
      {std::string(1, '\0'), false},
  };
  UCHAR last = 0;
  for (const Case& c : cases) {
    // The device is shown before the claim notice arrives, so a foreign owner has to take it off
    // its port again, while our own name must leave it there.
    TcpBus* bus =
        run(concat({keyboardAndFlash(), encode::deviceMasterOwnDevice(1), deviceClaimedRaw(1, c.owner)}),
            ipv4(10, 0, 2, ++last));
    const DeviceRef d = device(bus, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->occupied, 1);
    // The owner is stored as received, including any '@' prefix and terminator; the trimming
    // serves the comparison alone.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->owner), d->ownerLength), c.owner);
    EXPECT_EQ(d->hubPort.load() > 0, c.ours) << "owner \"" << c.owner << "\"";
    EXPECT_EQ(d->reportMe.load() != 0, c.ours) << "owner \"" << c.owner << "\"";
  }
}

// Seams that hold the receive loop between its lookup of a device and the show.
class PausingSeams final : public EventSeams {
 public:
  // Runs on the receive loop's thread. It publishes the bus, wakes the test and blocks until
  // resume is called. Both waits test a flag, so it does not matter which thread gets there first.
  // resumed_ stays set, so a later show passes straight through.
  void beforeShow(TcpBus& bus, UCHAR) override {
    std::unique_lock lock(mutex_);
    bus_ = &bus;
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return resumed_; });
  }
  TcpBus* waitForPause() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return paused_; });
    return bus_;
  }
  void resume() {
    const std::lock_guard lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  // Separate from the mutex of the base class, so recording events does not contend with a paused
  // show.
  std::mutex mutex_;
  std::condition_variable changed_;
  TcpBus* bus_ = nullptr;
  bool paused_ = false;
  bool resumed_ = false;
};

// Client exit or abort-all removes the devices while the receive loop is about to show one: the show
// is refused, so no hub port stays taken by a device that is gone.
TEST_F(DeviceTableMessages, RemovedDeviceIsNeverShown) {
  // The loop needs its own thread because it blocks inside the show. The bus pointer comes from
  // the pause, as run has not returned yet. While the loop is held with the device already looked
  // up, the devices are removed; after resuming, the show has to notice that.
  PausingSeams pausing;
  setBusSeams(&pausing);
  std::thread loop([&] { run(concat({keyboardAndFlash(), encode::deviceMasterOwnDevice(1)})); });
  TcpBus* bus = pausing.waitForPause();
  bus->_cleanupDevices();
  pausing.resume();
  // Joining before the checks guarantees that the show has been attempted and that run has
  // registered the bus for teardown.
  loop.join();
  EXPECT_TRUE(hubs.shown().empty());
  // Zero reports means the show was refused before any hub was asked, not undone afterwards.
  EXPECT_EQ(hubs.reports(), 0);
  // The local seams die with this test body, so the fixture's own are put back before teardown
  // destroys the bus.
  setBusSeams(&events);
}

// The claim and the lock message fill the holder and the lock fields with nonzero values first, so
// the zeros below are the work of the release. Device 77 is unknown: it is logged, still posts an
// event and does not end the connection.
TEST_F(DeviceTableMessages, ReleaseNoticeClearsHolderAndLockState) {
  TcpBus* bus =
      run(concat({keyboardAndFlash(), encode::deviceClaimed(2, "OTHERHOST", 3, 4),
                  encode::lockStatus(2, 5, 6), encode::deviceReleased(2), encode::deviceReleased(77)}));
  EXPECT_TRUE(completed());
  const DeviceRef d = device(bus, 2);
  EXPECT_EQ(d->occupied, 0);
  EXPECT_EQ(d->ownerLength, 0u);
  EXPECT_EQ(d->deviceLockType, 0);
  EXPECT_EQ(d->deviceLockCounter, 0);
  EXPECT_TRUE(log.contains("_handleGotDeviceReleased: device 77 not exist!"));
  EXPECT_EQ(events.deviceListEvents(), 5);  // the list, every one of them, the unknown device too
}

TEST_F(DeviceTableMessages, InterfaceDataAndIndexesAreChecked) {
  // A claim on interface 0 carrying 100 bytes of data. The driver keeps 64 but has to read all
  // 100, otherwise the messages that follow would be misread.
  Bytes oversized{wire::USB_IN_INTERFACE_CLAIMED, 1, 0};
  const Bytes length = le32(100);
  oversized.insert(oversized.end(), length.begin(), length.end());
  oversized.insert(oversized.end(), 100, 0xAB);
  // Interfaces 7 and 200 do not exist on the keyboard and must be refused without touching the
  // table. The flash device is claimed with two bytes and then released, so both its claimed flag
  // and its data length have to return to 0.
  TcpBus* bus =
      run(concat({keyboardAndFlash(), oversized, encode::interfaceClaimed(1, 7, Bytes(10, 1)),
                  encode::interfaceReleased(1, 200), encode::interfaceClaimed(2, 0, Bytes{'x', 'y'}),
                  encode::interfaceReleased(2, 0), Bytes{wire::USB_IN_KEEP_ALIVE}}));
  EXPECT_TRUE(completed());
  const DeviceRef keyboard = device(bus, 1);
  ASSERT_GE(keyboard->ifCount, 1u);
  EXPECT_EQ(keyboard->ifInfos[0]->claimed, 1);
  EXPECT_EQ(keyboard->ifInfos[0]->dataLength, 64u);
  EXPECT_TRUE(log.contains("_handleGotInterfaceClaimed: interface 7 beyond"));
  EXPECT_TRUE(log.contains("_handleGotInterfaceReleased: interface 200 beyond"));
  const DeviceRef flash = device(bus, 2);
  EXPECT_EQ(flash->ifInfos[0]->claimed, 0);
  EXPECT_EQ(flash->ifInfos[0]->dataLength, 0u);
}

// A valid replacement comes first, then one with a zero descriptor length, which is stored as
// well. After that come a wrong configuration index, an unknown device and an empty configuration,
// none of which may disturb what is stored.
TEST_F(DeviceTableMessages, ConfigurationDescriptorsReplaceAndChecksIndex) {
  const auto keyboard = catalogueDevice("hid-keyboard-trust", 1);
  Bytes bad = keyboard.configuration;
  bad[9] = 0;  // bLength 0
  TcpBus* bus =
      run(concat({deviceListMessage({keyboard}), encode::configDescriptor(1, 0, keyboard.configuration),
                  encode::configDescriptor(1, 0, bad), encode::configDescriptor(1, 5, keyboard.configuration),
                  encode::configDescriptor(9, 0, keyboard.configuration), encode::configDescriptor(1, 0, {}),
                  Bytes{wire::USB_IN_KEEP_ALIVE}}));
  EXPECT_TRUE(completed());
  const DeviceRef d = device(bus, 1);
  // The length still matches, so neither the message for index 5 nor the empty one replaced the
  // stored configuration.
  EXPECT_EQ(d->configDescs[0].length, bad.size());
  EXPECT_EQ(KeReadStateEvent(&d->configEvent), 1);
  EXPECT_TRUE(log.contains("_handleGotConfigDesc: configuration index 5 beyond 1"));
  EXPECT_TRUE(log.contains("Request to get Config from un-existed USBDevice!"));
  // The replaced buffers were freed: the fixture's pool check at the end finds no leak.
}

// 1 to 8 bytes are no configuration: nothing is stored, and the connection goes on in step.
TEST_F(DeviceTableMessages, ConfigurationShorterThanItsDescriptorIsSkipped) {
  const auto keyboard = catalogueDevice("hid-keyboard-trust", 1);
  RawRecord record;
  record.devNO = 3;
  record.descriptor = Bytes(keyboard.deviceDescriptor.begin(), keyboard.deviceDescriptor.end());
  // The header claims 0x19 = 25 bytes in total, but only these five are sent, fewer than the 9 a
  // configuration header needs.
  record.configuration = {0x09, 0x02, 0x19, 0x00, 0x01};
  Bytes attach{wire::USB_IN_NEW_DEVICE_ATTACHED};
  const Bytes recordBytes = record.encode();
  attach.insert(attach.end(), recordBytes.begin(), recordBytes.end());
  // The short data comes in both ways a configuration can arrive: 8 bytes in a descriptor message
  // and 5 inside a device record. The final removal of device 1 is understood only if exactly
  // those bytes were consumed.
  TcpBus* bus = run(concat({deviceListMessage({keyboard}), encode::configDescriptor(1, 0, Bytes(8, 0x09)),
                            attach, encode::deviceRemoved(1)}));
  EXPECT_TRUE(completed());
  EXPECT_FALSE(device(bus, 1)) << "the removal after them was read in step";
  const DeviceRef added = device(bus, 3);
  ASSERT_TRUE(added);
  // The device is added without a configuration, so code that reads the descriptor must expect a
  // null pointer; the class name then falls back to "Unknown".
  EXPECT_EQ(added->configDescs[0].bytes, nullptr);
  EXPECT_EQ(classOf(bus, 3), "Unknown");
  EXPECT_TRUE(log.contains("_handleGotConfigDesc: 8 bytes are no configuration"));
}

TEST_F(DeviceTableMessages, ConfigurationCutShortEndsTheConnection) {
  // The header announces 0x40 = 64 bytes, but only 10 follow. The receive fails inside the handler
  // rather than at the next op, which is why the run does not count as completed.
  Bytes cut{wire::USB_IN_CONFIG_DESC, 1, 0, 0x40, 0};
  cut.insert(cut.end(), 10, 0x09);
  run(concat({keyboardAndFlash(), cut}));
  EXPECT_FALSE(completed());
  EXPECT_TRUE(log.contains("Failed to get configDescs"));
}

TEST_F(DeviceTableMessages, DeviceMasterMessages) {
  // The length byte says 200 and is followed by 19 zero bytes before the name. Only 64 characters
  // are kept, but all 200 must be read for the next message to be found.
  Bytes longMaster{wire::USB_IN_CURRENT_DEVICE_MASTER_RESPONSE, 2, 200};
  longMaster.insert(longMaster.end(), 19, 0);
  longMaster.insert(longMaster.end(), 200, 'M');
  // Device 1 is granted twice, yet the hubs see one report. Devices 50 and 60 are unknown: the
  // first is logged as missing, and the answer about the second is still logged with its master's
  // name.
  TcpBus* bus = run(concat({keyboardAndFlash(), encode::deviceMasterOwnDevice(1),
                            encode::deviceMasterOwnDevice(1), encode::deviceMasterOwnDevice(50), longMaster,
                            encode::currentDeviceMaster(60, "who"), Bytes{wire::USB_IN_KEEP_ALIVE}}));
  EXPECT_TRUE(completed());
  const DeviceRef d = device(bus, 1);
  EXPECT_EQ(d->reportMe.load(), 1);
  EXPECT_EQ(hubs.reports(), 1) << "a device already shown is not shown again";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->owner), d->ownerLength),
            std::string("DefaultUser") + '\0');
  EXPECT_TRUE(log.contains("_handleDeviceMasterOwnDeviceResponse: deivce not exist!"));
  const DeviceRef flash = device(bus, 2);
  EXPECT_EQ(flash->masterIDLength, 64u);
  EXPECT_TRUE(log.contains("devNO:2 master:" + std::string(64, 'M')));
  EXPECT_TRUE(log.contains("devNO=60 len=3 master=who"));
}

// Both devices are shown and the flash device is then unlinked by force, which must free its port
// while the keyboard keeps its own. The lookup by hub and port then has to find the keyboard
// alone.
TEST_F(DeviceTableMessages, ForceUnlinkHidesAndPortLookupFindsShownDevicesOnly) {
  TcpBus* bus = run(concat({keyboardAndFlash(), encode::deviceMasterOwnDevice(1),
                            encode::deviceMasterOwnDevice(2), encode::forceUnlinked(2)}));
  EXPECT_TRUE(completed());
  const DeviceRef keyboard = device(bus, 1);
  const LONG port = keyboard->hubPort.load();
  ASSERT_GT(port, 30);
  TcpBus* foundBus = nullptr;
  UCHAR devNO = 0;
  // The 60 ports are split into hubs of 15, both numbered from 1. Port 31 gives (31 - 1) / 15 + 1
  // = 3 and (31 - 1) % 15 + 1 = 1, that is hub 3, port 1.
  const ULONG hub = static_cast<ULONG>((port - 1) / 15 + 1);
  const ULONG hubLocal = static_cast<ULONG>((port - 1) % 15 + 1);
  USBDevice* found = getDeviceByRootHubPortNumberIncRef(hub, hubLocal, &foundBus, &devNO);
  ASSERT_EQ(found, keyboard.get());
  EXPECT_EQ(foundBus, bus);
  EXPECT_EQ(devNO, 1);
  // The lookup returns both the device and its bus with a reference added; each has to be dropped,
  // or the bus could not be torn down cleanly.
  found->decRef("test", __LINE__);
  foundBus->decRef("test", __LINE__);

  const DeviceRef flash = device(bus, 2);
  EXPECT_EQ(flash->hubPort.load(), -1) << "hiding gives the port back";
  EXPECT_EQ(flash->reportMe.load(), 0);
  EXPECT_EQ(hubs.shown().size(), 1u);
  // The neighbouring port belongs to no shown device. The calls after it use numbers outside hubs
  // 1 to 4 and ports 1 to 15; those must give null too, and the output pointers may be null.
  EXPECT_EQ(getDeviceByRootHubPortNumberIncRef(hub, hubLocal + 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(getDeviceByRootHubPortNumberIncRef(0, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(getDeviceByRootHubPortNumberIncRef(5, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(getDeviceByRootHubPortNumberIncRef(1, 16, nullptr, nullptr), nullptr);
}

// With a length of 0 the message is accepted and the keep-alive after it is read. With a length of
// 4 the handler rejects it and the loop stops, although the four bytes are present. The second run
// uses another address because the first bus stays linked until teardown.
TEST_F(DeviceTableMessages, HostCommandDataOtherThanEmptyEndsTheConnection) {
  run(concat({keyboardAndFlash(), Bytes{wire::USB_IN_HOST_CMD_SETUP_REQUEST_IN, 0, 0, 0},
              Bytes{wire::USB_IN_KEEP_ALIVE}}));
  EXPECT_TRUE(completed());
  run(concat({Bytes{wire::USB_IN_HOST_CMD_SETUP_REQUEST_IN, 0, 4, 0, 1, 2, 3, 4},
              Bytes{wire::USB_IN_KEEP_ALIVE}}),
      ipv4(10, 0, 0, 9));
  EXPECT_FALSE(completed());
  EXPECT_TRUE(log.contains("_handleHostCmdSetupRequestIn no buffer or len (0,4)too small error! 04 00"));
}

}  // namespace
}  // namespace device_table_testing
