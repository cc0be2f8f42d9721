#include <optional>

#include <sys/socket.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/write.hpp>

#include <velmora/base/fd.h>

#include "velmora/sftp/byte_stream.h"

namespace velmora::sftp {

namespace {

class FdStream final : public ByteStream {
public:
    FdStream(const asio::any_io_executor& ex, int read_fd, int write_fd) : read_(ex, read_fd) {
        if (write_fd != read_fd) write_.emplace(ex, write_fd);
    }
    ~FdStream() override { close(); }

    void async_read_some(asio::mutable_buffer buffer, Handler done) override {
        read_.async_read_some(buffer, std::move(done));
    }
    void async_write(std::vector<asio::const_buffer> buffers, Handler done) override {
        asio::async_write(write_ ? *write_ : read_, std::move(buffers), std::move(done));
    }
    void close() override {
        std::error_code ignored;
        read_.close(ignored);
        if (write_) write_->close(ignored);
    }

private:
    asio::posix::stream_descriptor read_;
    std::optional<asio::posix::stream_descriptor> write_;
};

// A connected socket (the program's socket pair): written with send(MSG_NOSIGNAL), so a
// peer that has gone fails the write instead of raising SIGPIPE.
class SocketStream final : public ByteStream {
public:
    SocketStream(const asio::any_io_executor& ex, int fd) : socket_(ex) {
        Fd owner(fd);  // closed here unless the socket takes it over
        std::error_code ec;
        socket_.assign(asio::local::stream_protocol(), owner.get(), ec);
        if (!ec) owner.release();
    }
    ~SocketStream() override { close(); }

    void async_read_some(asio::mutable_buffer buffer, Handler done) override {
        socket_.async_read_some(buffer, std::move(done));
    }
    void async_write(std::vector<asio::const_buffer> buffers, Handler done) override {
        asio::async_write(socket_, std::move(buffers), std::move(done));
    }
    void close() override {
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::local::stream_protocol::socket socket_;
};

bool is_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace

std::unique_ptr<ByteStream> make_fd_stream(const asio::any_io_executor& executor, int read_fd, int write_fd) {
    if (read_fd == write_fd && is_socket(read_fd)) return std::make_unique<SocketStream>(executor, read_fd);
    return std::make_unique<FdStream>(executor, read_fd, write_fd);
}

}  // namespace velmora::sftp
