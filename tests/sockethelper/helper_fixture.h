#pragma once
// Runs a SocketHelper in this process against a FakeUserClient in a temporary folder, with helpers to
// hand it events and find its answers.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "testbed/sockethelper/socket_helper.h"
#include "tests/sockethelper/fake_user_client.h"

namespace tethra::sockethelper::testing {

// A selector 20 record as the helper sent it.
struct RecvRecord {
  uint32_t descriptor = 0;
  uint32_t status = 0;
  uint32_t length = 0;
  uint32_t kind = 0;
  std::vector<uint8_t> source;
  std::vector<uint8_t> data;
};
RecvRecord decodeRecv(const std::vector<uint8_t>& structure);

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class HelperTest : public ::testing::Test {
 protected:
  ~HelperTest() override;

  void startHelper(HelperOptions options = {});
  void stopHelper();

  // Queues an event and returns nothing; the answer is found with the awaits below.
  void event(uint32_t op, std::initializer_list<uint32_t> fields, std::vector<uint8_t> data = {});
  // SOCKET (2, type, protocol) and the descriptor the helper answered.
  uint32_t createSocket(uint32_t type, uint32_t protocol);
  // The next answer not yet taken of a selector for a descriptor (scalar 0, or the record's first field).
  RecordedCall awaitCall(uint32_t selector, uint32_t descriptor);
  uint32_t awaitStatus(uint32_t descriptor);
  RecvRecord awaitRecv(uint32_t descriptor, uint32_t kind);
  // Stream records of a descriptor so far; waits until `done` holds over them.
  std::vector<RecvRecord> awaitStream(uint32_t descriptor,
                                      const std::function<bool(const std::vector<RecvRecord>&)>& done);
  std::vector<uint8_t> streamBytes(const std::vector<RecvRecord>& records);

  TemporaryFolder folder_;
  std::unique_ptr<FakeUserClient> fake_ =
      std::make_unique<FakeUserClient>(folder_.path() / "run" / "iokit" / "ov_uds_tethra_controller");
  std::unique_ptr<SocketHelper> helper_;
  std::thread runner_;
  std::atomic<bool> runResult_{false};
  std::atomic<bool> runEnded_{false};
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::set<size_t> taken_;
};

}  // namespace tethra::sockethelper::testing
