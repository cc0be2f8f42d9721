#pragma once
// The byte stream an SFTP client talks over: in the program one end of a socket pair
// whose other end a session job relays to an SSH channel; in tests a pipe pair to a
// local sftp-server or a socket pair to a scripted peer. Calls come from one strand.
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>

namespace velmora::sftp {

class ByteStream {
public:
    using Handler = std::function<void(std::error_code, std::size_t)>;
    virtual ~ByteStream() = default;
    // Reads some bytes (at least one, or an error; end of stream is asio::error::eof).
    virtual void async_read_some(asio::mutable_buffer buffer, Handler done) = 0;
    // Writes all of `buffers`, in order, or fails (a gathering write: several packets in
    // one system call).
    virtual void async_write(std::vector<asio::const_buffer> buffers, Handler done) = 0;
    // Closes both directions; pending operations complete with an error.
    virtual void close() = 0;
};

// A stream over two descriptors (the same one twice for a socket, which is then written
// without SIGPIPE; pipes are for tests, whose writes to a dead child would raise it);
// takes both over.
std::unique_ptr<ByteStream> make_fd_stream(const asio::any_io_executor& executor, int read_fd, int write_fd);

}  // namespace velmora::sftp
