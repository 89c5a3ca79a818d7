// The worker's request reader and the supervisor's response reader on any
// bytes: every frame either parses or gives an error text, never a crash, a
// hang or an allocation the input does not pay for.
#include <cstddef>
#include <cstdint>

#include "engine_supervisor/protocol/frames.h"
#include "tests/fuzz/fuzz_input.h"

namespace proto = vumo::engine_supervisor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    vumo::fuzz::MemoryFile input(data, size);
    ::lseek(input.fd(), 0, SEEK_SET);
    proto::FrameReader reader(input.fd());
    for (int i = 0; i < 64; ++i) {
      std::size_t bytes = 0;
      auto frame = proto::read_request_frame(reader, &bytes);
      if (!frame || !*frame) break;
      // What was read can be written back.
      (void)proto::write_request_frame((*frame)->first, (*frame)->second);
    }
  }
  {
    vumo::fuzz::MemoryFile input(data, size);
    ::lseek(input.fd(), 0, SEEK_SET);
    proto::FrameReader reader(input.fd());
    for (int i = 0; i < 64; ++i) {
      auto response = proto::read_response_frame(reader);
      if (!response || !*response) break;
      (void)proto::encode_response_frame(**response);
    }
  }
  return 0;
}
