#pragma once
// The open connections of the loopback host, with their limits: at most kMaxTotal in all and
// kMaxPerPage per page (a page is known once a request with the token names it). When a limit
// is reached the oldest connection that waits for a request is closed first (the newest, which
// is likely about to send one, last); connections busy with a call or carrying a channel socket
// are never closed for room.
// Callable from any thread.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "session.h"

namespace velmora::framework::loopback {

class ConnectionTable {
public:
    static constexpr std::size_t kMaxTotal = 512;
    static constexpr std::size_t kMaxPerPage = 128;

    // Takes a newly accepted connection in, making room when the table is full; false when
    // every connection is busy (the new one is then not taken in).
    bool admit(const std::shared_ptr<Connection>& c);
    // The connection has ended.
    void remove(const Connection& c);

    // The connection waits for a request head (idle) or works on one.
    void set_idle(Connection& c, bool idle);
    // An authorised request named the connection's page; false when that page already holds
    // kMaxPerPage busy connections.
    bool assign_page(Connection& c, const std::string& page);

    // Closes the oldest idle connection; false when none is idle. Used when accepting fails
    // for lack of descriptors.
    bool close_oldest_idle();

    // Every connection still open.
    std::vector<std::shared_ptr<Connection>> all();
    std::size_t size();
    // Waits until no connection is left, at most until `deadline`; true when none is left.
    bool wait_empty(std::chrono::steady_clock::time_point deadline);

private:
    // With the lock held: the oldest idle connection other than `except`, of `page` when given.
    std::shared_ptr<Connection> oldest_idle_locked(const Connection* except, const std::string* page);

    std::mutex mutex_;
    std::condition_variable emptied_;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::uint64_t next_serial_ = 0;
};

}  // namespace velmora::framework::loopback
