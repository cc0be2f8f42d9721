/*
 * Keeps count of open connections and picks which one gives way when a limit is reached. The table
 * holds weak references, so it does not keep a connection alive, and one mutex guards both the
 * list and the tracking data inside each connection. Victims are chosen and marked under the lock
 * but closed after it is released, so closing cannot run into the mutex this thread still holds.
 */
#include "connection_table.h"

#include <algorithm>

namespace velmora::framework::loopback {

std::shared_ptr<Connection> ConnectionTable::oldest_idle_locked(const Connection* except, const std::string* page) {
    std::shared_ptr<Connection> best;
    for (auto& weak : connections_) {
        auto c = weak.lock();
        if (!c || c.get() == except || !c->tracking.idle) continue;
        if (page && (!c->tracking.has_page || c->tracking.page != *page)) continue;
        // Serials grow with each admission, so the smallest one belongs to the oldest connection.
        if (!best || c->tracking.serial < best->tracking.serial) best = std::move(c);
    }
    return best;
}

bool ConnectionTable::admit(const std::shared_ptr<Connection>& c) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(mutex_);
        // Connections that died without remove() must not use up places.
        std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        if (connections_.size() >= kMaxTotal) {
            victim = oldest_idle_locked(nullptr, nullptr);
            // With 512 entries all busy the newcomer is refused; with one idle, the count drops to
            // 511 and the newcomer makes it 512 again.
            if (!victim) return false;
            // Out of the count at once: its session ends on its own strand later.
            std::erase_if(connections_, [&](const std::weak_ptr<Connection>& w) { return w.lock() == victim; });
            victim->tracking.idle = false;
        }
        c->tracking = Connection::Tracking{};
        c->tracking.serial = next_serial_++;
        connections_.push_back(c);
    }
    if (victim) Connection::close_later(victim);
    return true;
}

void ConnectionTable::remove(const Connection& c) {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [&](const std::weak_ptr<Connection>& w) {
        auto p = w.lock();
        // A connection already being destroyed can no longer be locked, so its entry is matched by
        // the null test instead of the address.
        return !p || p.get() == &c;
    });
    if (connections_.empty()) emptied_.notify_all();
}

void ConnectionTable::set_idle(Connection& c, bool idle) {
    std::lock_guard lock(mutex_);
    c.tracking.idle = idle;
}

bool ConnectionTable::assign_page(Connection& c, const std::string& page) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(mutex_);
        if (c.tracking.has_page && c.tracking.page == page) return true;
        std::size_t count = 0;
        for (auto& weak : connections_) {
            auto other = weak.lock();
            if (other && other.get() != &c && other->tracking.has_page && other->tracking.page == page) ++count;
        }
        // `c` itself is not counted: with 127 others it becomes the 128th, with 128 one idle
        // connection of that page must go. On failure `c` keeps its former page.
        if (count >= kMaxPerPage) {
            victim = oldest_idle_locked(&c, &page);
            if (!victim) return false;
            victim->tracking.idle = false;
            // Frees the page's place at once, though the victim stays in the table's total until
            // it ends.
            victim->tracking.has_page = false;
        }
        c.tracking.has_page = true;
        c.tracking.page = page;
    }
    if (victim) Connection::close_later(victim);
    return true;
}

bool ConnectionTable::close_oldest_idle() {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(mutex_);
        victim = oldest_idle_locked(nullptr, nullptr);
        if (!victim) return false;
        // Keeps a second call from picking the same victim while it is still closing.
        victim->tracking.idle = false;
    }
    Connection::close_later(victim);
    return true;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::all() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& weak : connections_) {
        if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
}

std::size_t ConnectionTable::size() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool ConnectionTable::wait_empty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting and again at the deadline, so an empty table returns
    // true at once, and connections that expired without a notification are still noticed at the
    // end.
    return emptied_.wait_until(lock, deadline, [&] {
        std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        return connections_.empty();
    });
}

}  // namespace velmora::framework::loopback
