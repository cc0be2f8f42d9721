#pragma once
// The shell commands of a live connection and its teardown. Completion callbacks run on
// the connection's owner thread (or at once on the calling thread when the connection is
// unknown); they must hand their result on without blocking.
#include <cstdint>
#include <functional>
#include <string>

#include <velmora/base/error.h>
#include <velmora/ssh/connection_table.h>

namespace velmora::ssh {

using DoneVoid = std::function<void(ErrorOr<void>)>;

// `ssh_write`: queues the UTF-8 bytes of `data` behind every earlier write of the
// connection; answers once the last byte was handed to the session. Empty data sends
// nothing.
void ssh_write(const ConnectionTable& table, std::uint32_t id, std::string data, DoneVoid done);

// `ssh_resize`: a window change of cols x rows characters (pixel sizes 0).
void ssh_resize(const ConnectionTable& table, std::uint32_t id, std::uint32_t cols, std::uint32_t rows, DoneVoid done);

// `ssh_ping`: round-trip time in whole milliseconds of one request the server must answer,
// or "keine Antwort" after 5 s or when the session has ended.
void ssh_ping(const ConnectionTable& table, std::uint32_t id, std::function<void(ErrorOr<std::uint32_t>)> done);

// `ssh_ack` (synchronous): the page has processed `bytes` more output bytes. Unknown ids
// are ignored.
void ssh_ack(const ConnectionTable& table, std::uint32_t id, std::uint64_t bytes);

// `ssh_disconnect`: removes the connection and runs its teardown; `done` runs when it is
// finished (at once for an unknown id). Never fails.
void ssh_disconnect(ConnectionTable& table, std::uint32_t id, std::function<void()> done);

// The teardown of a connection already taken out of the table: stops what the libraries
// above attached to it (its tunnels) one after the other, then sends an SSH disconnect
// (reason 11, a one-space description: libssh sends no empty one). `done` runs once, when
// everything has ended. Never blocks; callable from any thread.
void close_connection(ConnectionPtr connection, std::function<void()> done);

}  // namespace velmora::ssh
