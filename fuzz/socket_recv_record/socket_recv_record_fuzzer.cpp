// Hands arbitrary bytes to the user client's selector 20 as the socket helper would, with the extension
// loaded and the client registered as the helper. A record the parser takes must fit its size exactly;
// with no socket open, a taken record ends at the relay's look-up of its descriptor.
#include <cstddef>
#include <cstdint>

#include "kext/controller.h"
#include "kext/socket_relay.h"
#include "kext/user_client.h"
#include "platform/iokit/io_log.h"

namespace {

struct Loaded {
  ov_uds_tethra_controller* controller = new ov_uds_tethra_controller;
  ov_uds_tethra_UserClient* helper = new ov_uds_tethra_UserClient;
  Loaded() {
    iokit::setIOLogToStderr(false);
    controller->init();
    helper->type = USER_CLIENT_TYPE_SOCKET_HELPER;
    helper->becomeHelper();
  }
};

Loaded& loaded() {
  static Loaded& instance = *new Loaded;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Loaded& state = loaded();
  SocketRecvRecord record{};
  if (parseSocketRecvRecord(data, size, &record) && size != kSocketRecvHeaderSize + record.length) __builtin_trap();
  IOExternalMethodArguments arguments;
  arguments.structureInput = data;
  arguments.structureInputSize = static_cast<uint32_t>(size);
  state.helper->externalMethod(20, &arguments);
  return 0;
}
