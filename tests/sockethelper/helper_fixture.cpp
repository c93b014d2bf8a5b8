/*
 * Runs a SocketHelper on its own thread against the fake user client and finds its answers among
 * the calls the fake recorded. A test queues an event, then an await method scans the recorded
 * calls until one matches or the wait times out, which fails the test's expectation. taken_ holds
 * the indexes of calls already claimed, so repeated waits move on through the answers in order of
 * arrival. These are positions in the recorded list, so recording has to stay on for the awaits to
 * work.
 */
#include "tests/sockethelper/helper_fixture.h"

#include <cstdlib>

#include "testbed/sockethelper/wire_format.h"

namespace tethra::sockethelper::testing {

RecvRecord decodeRecv(const std::vector<uint8_t>& structure) {
  RecvRecord record;
  // A structure too short for the header gives a record of zeros with no data instead of reading
  // past its end.
  if (structure.size() < kRecvHeaderSize) return record;
  record.descriptor = readLe32(structure, 0);
  record.status = readLe32(structure, 4);
  record.length = readLe32(structure, 8);
  record.kind = readLe32(structure, 12);
  record.source.assign(structure.begin() + 16, structure.begin() + 32);
  record.data.assign(structure.begin() + 32, structure.end());
  return record;
}

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sockethelper-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // With an error_code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

HelperTest::~HelperTest() {
  // The thread must be joined before the members go: it uses helper_ and sets runResult_ and
  // runEnded_, and destroying a joinable thread ends the process.
  stopHelper();
}

void HelperTest::startHelper(HelperOptions options) {
  options.socketPath = fake_->path();
  // A fixed loopback interface, unless the test brings its own, keeps results independent of the
  // machine's network.
  if (!options.interfaces) {
    options.interfaces = [] { return std::vector<Ipv4Interface>{{{127, 0, 0, 1}, {255, 0, 0, 0}}}; };
  }
  options.log = [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    log_.push_back(line);
  };
  helper_ = std::make_unique<SocketHelper>(std::move(options));
  runner_ = std::thread([this] {
    runResult_ = helper_->run();
    // Set after runResult_, so a test that sees runEnded_ true can rely on the result.
    runEnded_ = true;
  });
}

void HelperTest::stopHelper() {
  if (helper_) helper_->stop();
  // Once joined the thread is no longer joinable, so the destructor can call this again after a
  // test has.
  if (runner_.joinable()) runner_.join();
}

void HelperTest::event(uint32_t op, std::initializer_list<uint32_t> fields, std::vector<uint8_t> data) {
  fake_->pushEvent(eventBytes(op, fields, std::move(data)));
}

uint32_t HelperTest::createSocket(uint32_t type, uint32_t protocol) {
  // Counted before the event is queued; counting afterwards could skip an answer that came at
  // once.
  const size_t before = fake_->state().calls.size();
  event(16, {2, type, protocol});
  uint32_t descriptor = 0;
  EXPECT_TRUE(fake_->waitFor([&](const FakeState& s) {
    for (size_t i = before; i < s.calls.size(); ++i) {
      if (s.calls[i].selector == kSelectorSocketCreate && !taken_.contains(i)) {
        descriptor = static_cast<uint32_t>(s.calls[i].scalars.at(0));
        taken_.insert(i);
        return true;
      }
    }
    return false;
  }));
  return descriptor;
}

RecordedCall HelperTest::awaitCall(uint32_t selector, uint32_t descriptor) {
  RecordedCall found;
  const bool seen = fake_->waitFor([&](const FakeState& s) {
    for (size_t i = 0; i < s.calls.size(); ++i) {
      const RecordedCall& call = s.calls[i];
      if (call.selector != selector || taken_.contains(i)) continue;
      // Receive records carry the descriptor inside the structure, other calls in scalar 0. For
      // those at(0) throws if a call has no scalars.
      const uint32_t named = selector == kSelectorSocketRecv ? decodeRecv(call.structure).descriptor
                                                             : static_cast<uint32_t>(call.scalars.at(0));
      if (named != descriptor) continue;
      // Claiming inside the condition is sound because it happens only on the path that returns
      // true and so ends the wait.
      taken_.insert(i);
      found = call;
      return true;
    }
    return false;
  });
  EXPECT_TRUE(seen) << "no selector " << selector << " call for descriptor " << descriptor;
  return found;
}

uint32_t HelperTest::awaitStatus(uint32_t descriptor) {
  const RecordedCall call = awaitCall(kSelectorSocketStatus, descriptor);
  // The status is scalar 1. A call without exactly two scalars, such as the empty one after a
  // timeout, gives 0xFFFFFFFF.
  return call.scalars.size() == 2 ? static_cast<uint32_t>(call.scalars[1]) : 0xFFFFFFFF;
}

RecvRecord HelperTest::awaitRecv(uint32_t descriptor, uint32_t kind) {
  RecvRecord record;
  const bool seen = fake_->waitFor([&](const FakeState& s) {
    for (size_t i = 0; i < s.calls.size(); ++i) {
      if (s.calls[i].selector != kSelectorSocketRecv || taken_.contains(i)) continue;
      RecvRecord candidate = decodeRecv(s.calls[i].structure);
      if (candidate.descriptor != descriptor || candidate.kind != kind) continue;
      taken_.insert(i);
      record = std::move(candidate);
      return true;
    }
    return false;
  });
  EXPECT_TRUE(seen) << "no receive record for descriptor " << descriptor;
  return record;
}

std::vector<RecvRecord> HelperTest::awaitStream(
    uint32_t descriptor, const std::function<bool(const std::vector<RecvRecord>&)>& done) {
  std::vector<RecvRecord> records;
  const bool seen = fake_->waitFor([&](const FakeState& s) {
    // Rebuilt from the first call on each wake-up. Stream records are not marked in taken_, so a
    // later awaitStream sees them again from the start.
    records.clear();
    for (const RecordedCall& call : s.calls) {
      if (call.selector != kSelectorSocketRecv) continue;
      RecvRecord record = decodeRecv(call.structure);
      if (record.descriptor == descriptor && record.kind == kRecvKindStream)
        records.push_back(std::move(record));
    }
    return done(records);
  });
  EXPECT_TRUE(seen) << "stream of descriptor " << descriptor << " incomplete: " << records.size()
                    << " records";
  return records;
}

std::vector<uint8_t> HelperTest::streamBytes(const std::vector<RecvRecord>& records) {
  std::vector<uint8_t> bytes;
  for (const RecvRecord& record : records) bytes.insert(bytes.end(), record.data.begin(), record.data.end());
  return bytes;
}

}  // namespace tethra::sockethelper::testing
