#pragma once
// The pieces shared by the await test and its probe program: a value that records each of
// its lives by address (so a destructor run on an object that is no longer alive is seen
// and counted, not just a total that might balance by chance), a struct without
// constructors that holds one value, the coroutines that take such things, and a driver
// that runs one coroutine on an io_context to its end.
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/awaitable.hpp>

namespace velmora::await_lives {

struct Count {
    int constructed = 0;
    int destroyed = 0;
    int destroyed_dead = 0;  // destructor runs on an object that had already been destroyed
};

inline Count count;
inline std::set<const void*> alive;

inline void reset() {
    count = {};
    alive.clear();
}

class Tracked {
public:
    Tracked() { born(); }
    Tracked(const Tracked&) { born(); }
    Tracked(Tracked&&) noexcept { born(); }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() {
        ++count.destroyed;
        if (alive.erase(this) == 0) ++count.destroyed_dead;
    }

private:
    void born() {
        ++count.constructed;
        alive.insert(this);
    }
};

// A value of each kind: a tracked one, or a string long enough to live on the heap, whose
// second destruction frees its buffer twice.
template <typename V>
V sample();
template <>
inline Tracked sample<Tracked>() {
    return Tracked{};
}
template <>
inline std::string sample<std::string>() {
    return std::string(64, 'x');
}

// An aggregate: no constructor of its own, so `Box<V>{v}` and a default argument `= {}`
// initialise it member by member.
template <typename V>
struct Box {
    V value = sample<V>();
    int tag = 0;
};

template <typename F>
asio::awaitable<int> take_callable(F f) {
    co_return f();
}

// The callable turned into a std::function on the way in, as ssh::Session::call takes its
// work.
inline asio::awaitable<int> take_function(std::function<int()> f) { co_return f(); }

template <typename V>
asio::awaitable<int> take_box(Box<V> box) {
    co_return box.tag;
}

template <typename V>
asio::awaitable<int> take_default_box(int tag, Box<V> box = {}) {
    co_return tag + box.tag;
}

template <typename V>
asio::awaitable<int> take_value(V value) {
    (void)value;
    co_return 1;
}

template <typename V>
Box<V> make_box() {
    return Box<V>{};
}

// Runs `body` (a coroutine) on a fresh io_context until it has ended.
template <typename Body>
void run_to_end(Body body) {
    asio::io_context io;
    asio::co_spawn(io, std::move(body), asio::detached);
    io.run();
}

}  // namespace velmora::await_lives
