// The channel socket's client-frame reader over an arbitrary byte stream: frames are taken
// from the front of the buffer until it needs more bytes or fails the connection. Every frame
// taken consumes bytes, stays within the size limit and follows the sequence rules (control
// frames whole and short, continuations only inside a fragmented message); a failure names a
// close status the server may send and is final.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::framework::loopback;
    std::string buffer(reinterpret_cast<const char*>(data), size);
    ClientFrameReader reader;
    bool in_message = false;
    for (;;) {
        const std::size_t before = buffer.size();
        Frame frame;
        auto result = reader.take(buffer, frame);
        if (result != ParseResult::frame) {
            if (buffer.size() != before) std::abort();  // only a whole frame is consumed
            if (result == ParseResult::error) {
                const auto code = reader.close_code();
                if (code != kCloseProtocolError && code != kCloseTooBig) std::abort();
                if (reader.take(buffer, frame) != ParseResult::error) std::abort();  // failure is final
            } else if (reader.close_code() != 0) {
                std::abort();
            }
            break;
        }
        if (buffer.size() >= before || frame.payload.size() > kMaxClientFrame) std::abort();
        const auto op = static_cast<std::uint8_t>(frame.opcode);
        const bool control = op >= 8;
        if (op > 10 || (op > 2 && op < 8)) std::abort();  // unknown opcodes never pass
        if (control && (!frame.fin || frame.payload.size() > kMaxControlPayload)) std::abort();
        if (frame.opcode == Opcode::continuation && !in_message) std::abort();
        if (!control && frame.opcode != Opcode::continuation && in_message) std::abort();
        if (frame.opcode == Opcode::close && frame.payload.size() == 1) std::abort();
        if (!control) in_message = !frame.fin;
        if (in_message != reader.in_message()) std::abort();
        (void)encode_frame(frame.opcode, frame.payload);
    }
    return 0;
}
