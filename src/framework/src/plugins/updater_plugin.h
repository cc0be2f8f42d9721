#pragma once
// The updater plug-in as the page reaches it:
//   check {} -> null, or {version, currentVersion, body, date} of a newer release
//   download_and_install {onEvent} -> null after the verified installer was handed to the
//     desktop; onEvent receives {event:"Started",data:{contentLength}}, {event:"Progress",
//     data:{chunkLength}} per chunk, and {event:"Finished"} when the download is complete.
// The release installed is the one the last successful check found. Network work runs on
// the runtime's blocking pool; replies may be answered from there.
#include <memory>
#include <mutex>
#include <optional>

#include "core.h"
#include "plugins/updater.h"
#include "velmora/base/channel.h"
#include "velmora/base/reply.h"

namespace velmora::framework::plugins {

class UpdaterPlugin {
public:
    explicit UpdaterPlugin(Core& core);

    void check(Reply reply);
    void download_and_install(ChannelPtr on_event, Reply reply);

private:
    UpdaterSettings settings() const;

    Core& core_;
    struct Shared {
        std::mutex mutex;
        std::optional<Release> found;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora::framework::plugins
