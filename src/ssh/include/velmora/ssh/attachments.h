#pragma once
// What the libraries above ssh keep on a connection (its SFTP sessions, its tunnels),
// without ssh knowing what that is: at most one object of each type, made on first use and
// held by the connection, so that it goes when the connection goes. The connection's
// orderly end (close_connection) stops every object before it sends the SSH disconnect.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace velmora::ssh {

class Attachment {
public:
    virtual ~Attachment() = default;
    // Ends what the object runs on the connection; `done` runs once that has ended. Must not
    // block: it may be called on the session's owner thread.
    virtual void stop(std::function<void()> done) { done(); }
    // True while the user works with it (an open file manager): a connection whose shell
    // the user has ended stays for it.
    virtual bool in_use() const { return false; }
};

class Attachments {
public:
    // The connection's object of type T, made (default-constructed) on first use.
    template <typename T>
    std::shared_ptr<T> get() {
        static_assert(std::is_base_of_v<Attachment, T>);
        std::lock_guard lock(mutex_);
        auto& slot = map_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return std::static_pointer_cast<T>(slot);
    }

    // Every object made so far.
    std::vector<std::shared_ptr<Attachment>> all() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Attachment>> out;
        for (const auto& [type, object] : map_) out.push_back(object);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<Attachment>> map_;
};

}  // namespace velmora::ssh
