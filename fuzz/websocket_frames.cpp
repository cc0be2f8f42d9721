// The channel socket's client-frame reader over an arbitrary byte stream: frames are taken
// from the front of the buffer until it needs more bytes or refuses the stream. Every frame
// taken consumes bytes and stays within the size limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::framework::loopback;
    std::string buffer(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const std::size_t before = buffer.size();
        Frame frame;
        auto result = take_frame(buffer, frame);
        if (result != ParseResult::frame) {
            if (buffer.size() != before) std::abort();  // only a whole frame is consumed
            break;
        }
        if (buffer.size() >= before || frame.payload.size() > kMaxClientFrame) std::abort();
        (void)encode_frame(frame.opcode, frame.payload);
    }
    return 0;
}
