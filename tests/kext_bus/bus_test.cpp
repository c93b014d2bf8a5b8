// The extension's server connection against the simulated box, through the real socket helper: the
// handshake's forms, every command with its answer and its failure answer, the claim and release
// timing on the manual clock, answers that never mix, and a connection that ends under a waiting
// caller.
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include "kext/byte_order.h"
#include "kext/event_lists.h"
#include "kext/kext_globals.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_connect.h"
#include "platform/iokit/io_power.h"
#include "tests/kext_bus/bus_fixture.h"

// The case table names only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using tethra::serverbox::ConnectionFacts;
using tethra::serverbox::HostileScript;

constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kDisk = 2;
constexpr uint32_t kPrinter = 3;

// Messages of that op the box received on its last connection.
size_t countOps(tethra::serverbox::ServerBox& box, uint8_t op) {
  const auto connections = box.record().connections();
  size_t n = 0;
  if (connections.empty()) return 0;
  for (const auto& m : connections.back().messages) n += m.op == op ? 1 : 0;
  return n;
}

// --- Handshake ---

struct HandshakeCase {
  const char* name;
  uint32_t vendor = 21;
  bool aesOff = false;
  bool boxChallenge = true;
  const char* script = "";
  const char* hostname = nullptr;  // set through selector 9 first
  int result = 0;
  std::vector<int> versions;  // the hellos the box saw, in order
  std::string localID = std::string("testpc\0", 7);
  std::optional<uint32_t> offered;  // the last connection's option word
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.name;
}

class Handshake : public BusFixture, public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  void TearDown() override {
    gVendor_ID = 21;
    gDisable_aes_verify = 0;
    BusFixture::TearDown();
  }
};

TEST_P(Handshake, RunsAsTheBuildAndTheBoxSay) {
  const HandshakeCase& c = GetParam();
  config_.challenge = c.boxChallenge;
  config_.script = HostileScript::parse(c.script);
  gVendor_ID = c.vendor;
  gDisable_aes_verify = c.aesOff ? 1 : 0;
  startWorld();
  if (c.hostname != nullptr) {
    ManagementClient client;
    ASSERT_EQ(IOConnectCallStructMethod(client.connect, 9, c.hostname, std::strlen(c.hostname) + 1, nullptr,
                                        nullptr),
              kIOReturnSuccess);
  }
  TcpBus* bus = makeBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->buildConnection(), c.result);
  // The box records what it read on its own threads: wait until the last connection is through.
  ASSERT_TRUE(eventually([&] {
    const auto all = box_->record().connections();
    return all.size() >= c.versions.size() && (all.back().ended || all.back().deviceListSent);
  }));
  const auto connections = box_->record().connections();
  ASSERT_EQ(connections.size(), c.versions.size());
  for (size_t i = 0; i < connections.size(); ++i) EXPECT_EQ(connections[i].version, c.versions[i]) << i;
  if (c.result == 0) {
    const ConnectionFacts last = connections.back();
    EXPECT_EQ(last.localID, c.localID);
    EXPECT_EQ(last.offeredMask, c.offered);
    EXPECT_EQ(bus->portnumPresent.load(), c.versions.back() >= 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Handshake,
    ::testing::Values(
        HandshakeCase{.name = "version5WithChallenge", .versions = {5}, .offered = 0xC4},
        HandshakeCase{
            .name = "version2WithoutChallenge", .aesOff = true, .boxChallenge = false, .versions = {2}},
        HandshakeCase{.name = "vendor20Version4", .vendor = 20, .versions = {4}},
        HandshakeCase{.name = "retryAfterHello", .script = "hello close version=5\n", .versions = {5, 3}},
        HandshakeCase{
            .name = "retryAfterChallenge", .script = "challenge close version=5\n", .versions = {5, 3}},
        HandshakeCase{.name = "retryAfterLocalID", .script = "localid close version=5\n", .versions = {5, 3}},
        HandshakeCase{.name = "retryAfterOption", .script = "option close version=5\n", .versions = {5, 3}},
        HandshakeCase{.name = "noChallengeAnswerTwice",
                      .script = "challenge close\n",
                      .result = -2,
                      .versions = {5, 3}},
        HandshakeCase{.name = "wrongCDataIsNotRetried",
                      .script = "challenge send bad-cdata server-random\n",
                      .result = -1,
                      .versions = {5}},
        HandshakeCase{.name = "hostNameCutAtTheDot",
                      .hostname = "studio.example.com",
                      .versions = {5},
                      .localID = std::string("studio\0", 7),
                      .offered = 0xC4},
        HandshakeCase{
            .name = "hostNameCutAt63",
            .hostname = "h123456789012345678901234567890123456789012345678901234567890123456789",
            .versions = {5},
            .localID = std::string("h12345678901234567890123456789012345678901234567890123456789012") +
                       std::string(1, '\0'),
            .offered = 0xC4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusFixture, AnOtherSubnetBoxIsNeverConnected) {
  startWorld();
  reportTable(0x0102A8C0, 0x00FFFFFF);  // 192.168.2.1/24 only
  TcpBus* bus = makeBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->location.load(), kLocationOtherSubnet);
  EXPECT_EQ(bus->buildConnection(), -3);
  EXPECT_TRUE(box_->record().connections().empty());
}

// --- Commands ---

TEST_F(BusFixture, TheDeviceRecordsAreKeptAsTheExtensionShowsThem) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  USBDevice* disk = bus->getAndIncRefUsbDeviceByNo(kDisk);
  ASSERT_NE(disk, nullptr);
  EXPECT_STREQ(disk->deviceType.bytes, "Mass Storage");
  EXPECT_EQ(disk->transferType[1][1] | disk->transferType[0][2], 2);  // bulk endpoints
  EXPECT_EQ(disk->portnum, kDisk);
  disk->decRef("test", __LINE__);
  // The UAS enclosure is a USB 3 device: shown as 2.0, its companion descriptors gone.
  USBDevice* enclosure = bus->getAndIncRefUsbDeviceByNo(5);
  ASSERT_NE(enclosure, nullptr);
  EXPECT_EQ(enclosure->bcdUSB(), 0x0200);
  const uint32_t total = static_cast<uint32_t>(enclosure->config[2] | enclosure->config[3] << 8);
  EXPECT_EQ(total, enclosure->configLength);
  EXPECT_LT(enclosure->configLength, enclosure->receivedConfigLength);
  enclosure->decRef("test", __LINE__);
}

TEST_F(BusFixture, EachCommandGetsItsAnswer) {
  tethra::serverbox::CommandAnswers refusing;
  refusing.claimResult = 2;
  refusing.lockStatus = 3;
  refusing.unlockStatus = 4;
  config_.devices[kPrinter - 1].answers = refusing;
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);

  EXPECT_EQ(bus->claimDevice(kDisk), 0);
  EXPECT_EQ(bus->claimDevice(kPrinter), 2);
  EXPECT_EQ(bus->lockDevice(kDisk, 3600, 2), 0);
  EXPECT_EQ(bus->lockDevice(kPrinter, 3600, 2), 3);
  EXPECT_EQ(bus->unlockDevice(kDisk, 0, 2), 0);
  EXPECT_EQ(bus->unlockDevice(kPrinter, 0, 2), 4);
  EXPECT_EQ(bus->claimDevice(40), -1);  // no such device: nothing sent
  ASSERT_TRUE(eventually([&] {
    TcpBus::DeviceState state;
    return bus->deviceState(kDisk, &state) && state.owner.length == 7 &&
           std::strcmp(state.owner.bytes, "testpc") == 0;
  }));
  EXPECT_TRUE(bus->deviceOwnedByThisHost(kDisk));

  // The box gives the keyboard to its new master with op 22; the printer is another host's (op 21, 2).
  EXPECT_EQ(bus->setDeviceMaster(kKeyboard, 30), 0);
  box_->claimForHost(kPrinter, "OTHERHOST");
  ASSERT_TRUE(eventually([&] { return !bus->deviceOwnedByThisHost(kPrinter); }));
  EXPECT_EQ(bus->setDeviceMaster(kPrinter, 30), 2);

  EXPECT_EQ(bus->sendRequestToUse(kDisk, 1, 0x0A00000A), 0);
  uint8_t block[64] = {1, 2, 3};
  EXPECT_EQ(bus->sendRequestToUseMutipleDevice(kDisk, 11, 0x0A00000A, block), 0);
  ASSERT_TRUE(eventually([&] { return countOps(*box_, 11) == 2; }));
  const auto messages = box_->record().connections().back().messages;
  const auto last =
      std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m.op == 11; });
  EXPECT_EQ(last->cmd, 11);
  EXPECT_EQ(last->dataBytes, 64u);
}

// The claim and release rules on the kernel clock: a release waits until more than 3 s have passed
// since the claim was granted, a new claim until 4 s have passed since the device left the hub.
TEST_F(BusFixture, ReleaseAndClaimWaitTheirTimeOnTheKernelClock) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  iokit::ScopedManualClock clock;
  ASSERT_EQ(bus->claimDevice(kDisk), 0);
  ASSERT_TRUE(eventually([&] { return bus->deviceOwnedByThisHost(kDisk); }));
  auto countOf = [&](uint8_t op) { return countOps(*box_, op); };

  // The clock moves in 100 ms steps while anybody waits on it (other threads wait on it too, so the
  // number of waiters says nothing about the command's own wait); nothing goes out before its time.
  const auto driveUntil = [&](std::future<int>& command, AbsoluteTime from, AbsoluteTime notBefore,
                              uint8_t op, size_t countBefore) {
    return eventually([&] {
      if (command.wait_for(0s) == std::future_status::ready) return true;
      if (clock->uptime() - from <= notBefore) {
        EXPECT_EQ(countOf(op), countBefore);
      }
      if (clock->timedWaiters() > 0) clock->advance(100ms);
      return false;
    });
  };
  auto release = std::async(std::launch::async, [&] { return bus->releaseDevice(kDisk); });
  const AbsoluteTime releaseAsked = clock->uptime();
  ASSERT_TRUE(driveUntil(release, releaseAsked, 3ull * kSecondScale, 5, 0u));
  EXPECT_EQ(release.get(), 0);
  EXPECT_GT(clock->uptime() - releaseAsked, 3ull * kSecondScale);  // exactly 3 s is not more than 3 s
  EXPECT_EQ(countOf(5), 1u);
  USBDevice* disk = bus->getAndIncRefUsbDeviceByNo(kDisk);
  EXPECT_EQ(disk->hubPort.load(), -1);
  // The 4 s count from the moment the device left the hub, which the clock may have passed a while
  // before the release's caller returned (the clock kept stepping while the answer was on its way).
  ASSERT_TRUE(disk->detached);
  const AbsoluteTime detached = disk->detachTime;
  disk->decRef("test", __LINE__);
  EXPECT_TRUE(eventually([&] { return box_->holding(kDisk).owner.empty(); }));

  auto claim = std::async(std::launch::async, [&] { return bus->claimDevice(kDisk); });
  ASSERT_TRUE(driveUntil(claim, detached, 4ull * kSecondScale - 1, 6, 1u));  // only the first claim
  EXPECT_EQ(claim.get(), 0);
  EXPECT_GE(clock->uptime() - detached, 4ull * kSecondScale);
  EXPECT_EQ(countOf(6), 2u);
}

// A late claim answer for one device and a lock answer for another: each caller gets its own.
TEST_F(BusFixture, TwoCommandsOutstandingGetTheirOwnAnswers) {
  config_.claimAnswerDelay = 400ms;
  tethra::serverbox::CommandAnswers refusing;
  refusing.lockStatus = 3;
  config_.devices[kKeyboard - 1].answers = refusing;
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  auto claim = std::async(std::launch::async, [&] { return bus->claimDevice(kDisk); });
  ASSERT_TRUE(eventually([&] { return countOps(*box_, 6) == 1; }));
  EXPECT_EQ(bus->lockDevice(kKeyboard, 60, 2), 3);
  EXPECT_EQ(claim.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(claim.get(), 0);
  // A second claim of the same device while one waits is refused, not mixed in.
  config_.claimAnswerDelay = 0ms;
}

TEST_F(BusFixture, ADroppedConnectionEndsAWaitingClaimAtOnce) {
  tethra::serverbox::CommandAnswers silent;
  silent.silent = true;
  config_.devices[kDisk - 1].answers = silent;
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  iokit::ScopedManualClock clock;  // the answer's time-out never passes by itself
  auto claim = std::async(std::launch::async, [&] { return bus->claimDevice(kDisk); });
  ASSERT_TRUE(eventually([&] { return countOps(*box_, 6) == 1; }));
  EXPECT_EQ(claim.wait_for(50ms), std::future_status::timeout);
  box_->stop();
  EXPECT_EQ(claim.get(), -1);
  EXPECT_TRUE(eventually([&] { return bus->terminating != 0; }));
}

TEST_F(BusFixture, AnAnswerThatNeverComesTimesOut) {
  tethra::serverbox::CommandAnswers silent;
  silent.silent = true;
  config_.devices[kDisk - 1].answers = silent;
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  iokit::ScopedManualClock clock;
  auto lock = std::async(std::launch::async, [&] { return bus->lockDevice(kDisk, 60, 2); });
  ASSERT_TRUE(clock->waitForTimedWaiters(2));  // the lock's wait and the keep-alive
  EXPECT_EQ(bus->lockDevice(kDisk, 60, 2), kBusWaiterBusy);
  clock->advance(std::chrono::seconds(kAnswerTimeoutSeconds));
  EXPECT_EQ(lock.get(), kBusAnswerTimedOut);
  EXPECT_TRUE(bus->connected());
}

// --- The server's stream ---

TEST_F(BusFixture, AnOpTheExtensionDoesNotHandleEndsTheConnection) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  box_->sendRaw({1, 0});  // a device list: not this client's
  EXPECT_TRUE(eventually([&] { return !bus->connected() && bus->terminating != 0; }));
}

TEST_F(BusFixture, OutOfRangeDevicesAndLongTextsKeepTheStreamInStep) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  // Op 9 for the keyboard with a 100-byte owner, op 19 for devNO 70, then op 19 for the keyboard.
  std::vector<uint8_t> bytes = {9, kKeyboard, 100, 0, 0, 0, 2, 1};
  bytes.insert(bytes.end(), 100, 'o');
  for (const uint8_t devNO : {uint8_t{70}, uint8_t{kKeyboard}}) bytes.insert(bytes.end(), {19, devNO, 5, 6});
  box_->sendRaw(bytes);
  ASSERT_TRUE(eventually([&] {
    TcpBus::DeviceState state;
    return bus->deviceState(kKeyboard, &state) && state.lockType == 5;
  }));
  TcpBus::DeviceState keyboard;
  ASSERT_TRUE(bus->deviceState(kKeyboard, &keyboard));
  EXPECT_EQ(keyboard.owner.length, 64u);
  EXPECT_EQ(std::string(keyboard.owner.bytes), std::string(63, 'o'));
  EXPECT_EQ(keyboard.lockCounter, 6u);
  EXPECT_TRUE(bus->connected());
}

}  // namespace

namespace {

// --- The management selectors' records ---

class Selectors : public BusFixture {};

IOReturn callWithScalar(io_connect_t connect, uint32_t selector, uint64_t scalar, std::vector<uint8_t>* out) {
  out->assign(2048, 0);
  size_t size = out->size();
  const IOReturn result =
      IOConnectCallMethod(connect, selector, &scalar, 1, nullptr, 0, nullptr, nullptr, out->data(), &size);
  out->resize(size);
  return result;
}

TEST_F(Selectors, TheBusListHas110ByteEntries) {
  startWorld();
  ASSERT_NE(makeBus(), nullptr);
  ManagementClient client;
  std::vector<uint8_t> out(2048);
  size_t size = out.size();
  ASSERT_EQ(IOConnectCallStructMethod(client.connect, 1, nullptr, 0, out.data(), &size), kIOReturnSuccess);
  ASSERT_EQ(size, 4u + 110u);
  EXPECT_EQ(getLE32(&out[0]), 1u);
  EXPECT_EQ(std::memcmp(&out[4], &kBoxAddress, 4), 0);
  EXPECT_EQ(getLE32(&out[8]), kLocationSameSubnet);
  EXPECT_EQ(getLE32(&out[12]), 7u);  // announceValue2
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[16]), "box");
  EXPECT_EQ(out[4 + 96], 0x00);
  EXPECT_EQ(out[4 + 101], 0x55);  // the MAC address's last byte
}

TEST_F(Selectors, TheBusListStopsWithinItsBudget) {
  startWorld();
  const uint8_t id[kBusIdSize] = {};
  for (uint32_t i = 0; i < 20; ++i) {
    TcpBus* bus = TcpBus::newBus(htonl(0x0A000001 + i), 0x254E, "b", id, 0, 0);
    ASSERT_NE(bus, nullptr);
  }
  ManagementClient client;
  std::vector<uint8_t> out(2048);
  size_t size = out.size();
  ASSERT_EQ(IOConnectCallStructMethod(client.connect, 1, nullptr, 0, out.data(), &size), kIOReturnSuccess);
  EXPECT_EQ(getLE32(&out[0]), 2044u / 110u);
  EXPECT_EQ(size, 4u + 18u * 110u);
}

TEST_F(Selectors, TheDeviceListHas35ByteHeadersAndEndsAtTheFirstEntryThatDoesNotFit) {
  config_.devices = tethra::serverbox::buildDeviceSet(std::vector<std::string>(20, "hid-keyboard-trust"));
  for (auto& device : config_.devices) {
    device.manufacturer = std::string(60, 'm');
    device.product = std::string(60, 'p');
    device.serial = std::string(60, 's');
  }
  startWorld();
  ASSERT_NE(connectedBus(), nullptr);
  ManagementClient client;
  std::vector<uint8_t> out;
  ASSERT_EQ(callWithScalar(client.connect, 3, kBoxAddress, &out), kIOReturnSuccess);
  const uint32_t count = getLE32(&out[0]);
  // Each entry: 35 + "HID" and its zero + three 60-byte texts with their zeros.
  const size_t entry = 35 + 4 + 3 * 61;
  EXPECT_EQ(count, 2044u / entry);
  ASSERT_EQ(out.size(), 4 + count * entry);
  const uint8_t* first = &out[4];
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(getLE32(first + 11), 4u);   // type
  EXPECT_EQ(getLE32(first + 15), 0u);   // owner: none
  EXPECT_EQ(getLE32(first + 19), 61u);  // manufacturer and its zero
  EXPECT_EQ(getLE32(first + 31), 0u);   // masterID
  EXPECT_STREQ(reinterpret_cast<const char*>(first + 35), "HID");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first + 39)), std::string(60, 'm'));
  EXPECT_EQ(out[4 + entry], 2);  // the second entry's devNO
}

TEST_F(Selectors, AClaimOfADeviceThatIsNotShownIsAnErrorAndOneAlreadyOursNeedsNoTraffic) {
  startWorld();
  ASSERT_NE(connectedBus(), nullptr);
  ManagementClient client;
  uint64_t claim[2] = {kBoxAddress, 40};
  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 4, claim, 2, nullptr, nullptr),
            static_cast<IOReturn>(-1));
  claim[1] = kDisk;
  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 4, claim, 2, nullptr, nullptr), kIOReturnSuccess);
  ASSERT_TRUE(eventually([&] { return bus_->deviceOwnedByThisHost(kDisk); }));
  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 4, claim, 2, nullptr, nullptr), kIOReturnSuccess);
  EXPECT_EQ(countOps(*box_, 6), 1u);
  // Lock with the box's refusal: the status comes back.
  tethra::serverbox::CommandAnswers refusing;
  refusing.lockStatus = 3;
  box_->setCommandAnswers(kDisk, refusing);
  uint64_t lock[4] = {kBoxAddress, kDisk, 60, 2};
  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 6, lock, 4, nullptr, nullptr),
            static_cast<IOReturn>(3));
}

}  // namespace

namespace {

// --- UI events from the box's messages ---

struct UiEvent {
  uint32_t op = 0;
  std::vector<uint8_t> payload;
};

UiEvent readEvent(io_connect_t connect) {
  std::vector<uint8_t> out(2048);
  size_t size = out.size();
  UiEvent event;
  if (IOConnectCallStructMethod(connect, 10, nullptr, 0, out.data(), &size) != kIOReturnSuccess || size < 4) {
    return event;
  }
  event.op = getLE32(out.data());
  event.payload.assign(out.begin() + 4, out.begin() + static_cast<std::ptrdiff_t>(size));
  return event;
}

// The next event of that op; those before it (the connection's own bus and device-list events) are
// passed over.
UiEvent nextOf(io_connect_t connect, uint32_t op) {
  for (int i = 0; i < 300; ++i) {
    UiEvent event = readEvent(connect);
    if (event.op == op || event.op == 0) return event;
  }
  return {};
}

class UiEvents : public BusFixture {};

TEST_F(UiEvents, TheBoxsNoticesBecomeTheirEvents) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  ManagementClient client;
  box_->setLockStatus(kKeyboard, 1, 2);
  UiEvent event = nextOf(client.connect, OP_UBUS_UPDATE_DEVICE_LIST);
  EXPECT_EQ(event.op, OP_UBUS_UPDATE_DEVICE_LIST);
  ASSERT_EQ(event.payload.size(), 4u);
  EXPECT_EQ(std::memcmp(event.payload.data(), &kBoxAddress, 4), 0);

  tethra::serverbox::ServerBox::RequestToUse request;
  request.cmd = 11;
  request.devNO = kKeyboard;
  request.remoteIp = 0x0A00000A;
  request.name = "OTHERHOST";
  request.devices = std::vector<uint8_t>(64, 0x5A);
  ASSERT_EQ(box_->sendRequestToUse(request, box_->record().connections().back().id), 1u);
  event = nextOf(client.connect, OP_UBUS_REQUEST_TO_USE_DEVICE);
  EXPECT_EQ(event.op, OP_UBUS_REQUEST_TO_USE_DEVICE);
  ASSERT_EQ(event.payload.size(), 180u);
  EXPECT_EQ(getLE32(&event.payload[0]), 11u);
  EXPECT_EQ(getLE32(&event.payload[4]), kKeyboard);
  EXPECT_EQ(std::memcmp(&event.payload[8], &kBoxAddress, 4), 0);
  EXPECT_EQ(getLE32(&event.payload[12]), 0x0A00000Au);
  EXPECT_EQ(getLE32(&event.payload[16]), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&event.payload[20]), 9), "OTHERHOST");
  EXPECT_EQ(event.payload[84], 0);
  EXPECT_EQ(event.payload[116], 0x5A);
  EXPECT_EQ(event.payload[179], 0x5A);

  std::vector<uint8_t> special(80, 0);
  for (size_t i = 0; i < 80; ++i) special[i] = static_cast<uint8_t>(i);
  box_->sendSpecialEvent(special);
  event = nextOf(client.connect, OP_UBUS_SPECIAL_EVENT);
  EXPECT_EQ(event.op, OP_UBUS_SPECIAL_EVENT);
  EXPECT_EQ(event.payload, std::vector<uint8_t>(special.begin(), special.begin() + 16));
}

}  // namespace

namespace {

// A second device's claim is granted while the first still waits for its address (no controller gives
// one here): it is not shown, and its caller hears an error, not success.
TEST_F(BusFixture, AGrantedClaimThatCannotBeShownIsAnError) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  iokit::ScopedManualClock clock;
  ASSERT_EQ(bus->claimDevice(kDisk), 0);
  auto claim = std::async(std::launch::async, [&] { return bus->claimDevice(kPrinter); });
  const AbsoluteTime start = clock->uptime();
  ASSERT_TRUE(eventually([&] {
    if (claim.wait_for(0s) == std::future_status::ready) return true;
    if (clock->timedWaiters() > 0) clock->advance(100ms);
    return false;
  }));
  EXPECT_EQ(claim.get(), -1);
  EXPECT_GE(clock->uptime() - start, 3ull * kSecondScale);  // thirty 100 ms looks first
  USBDevice* printer = bus->getAndIncRefUsbDeviceByNo(kPrinter);
  EXPECT_EQ(printer->hubPort.load(), -1);
  printer->decRef("test", __LINE__);
}

}  // namespace

namespace {

// The system going to sleep drops every connection; every message is acknowledged, a wake changes nothing.
TEST_F(BusFixture, SleepEndsEveryConnection) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemHasPoweredOn));
  EXPECT_TRUE(bus->connected());
  EXPECT_TRUE(iokit::sendSleepWakeMessage(kIOMessageSystemWillSleep));
  EXPECT_TRUE(eventually([&] { return bus->terminating != 0; }));
}

}  // namespace
