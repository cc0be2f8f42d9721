/*
 * Answers the page's update requests by gathering what a job needs on the calling thread and then
 * running the blocking updater functions on the runtime's blocking pool. A check stores the
 * release it found in a mutex-guarded slot held by shared pointer, and an install takes its
 * release from that slot, so a check must have found one first. The outcome goes back through the
 * reply, while download progress goes through the channel.
 */
#include "plugins/updater_plugin.h"

#include <asio/post.hpp>

namespace velmora::framework::plugins {

UpdaterPlugin::UpdaterPlugin(Core& core) : core_(core) {}

UpdaterSettings UpdaterPlugin::settings() const {
    const auto& ctx = core_.context();
    UpdaterSettings s;
    s.endpoints = ctx.updater.endpoints;
    s.pubkey = ctx.updater.pubkey;
    s.require_signed_version = ctx.updater.require_signed_version;
    s.current_version = ctx.version;
    return s;
}

void UpdaterPlugin::check(Reply reply) {
    // The job holds its own reference to the slot rather than `this`, so it can still store its
    // result if the plug-in is destroyed meanwhile.
    auto shared = shared_;
    asio::post(core_.runtime().blocking(), [settings = settings(), shared, reply = std::move(reply)]() mutable {
        auto found = check_for_update(settings);
        // A failed check returns before the slot is touched, so a release found earlier stays
        // installable.
        if (!found) return reply.reject(found.error().message);
        std::lock_guard lock(shared->mutex);
        if (!found->has_value()) {
            shared->found.reset();
            return reply.resolve(nullptr);
        }
        const Release& r = **found;
        shared->found = r;
        reply.resolve({{"version", r.version},
                       {"currentVersion", r.current_version},
                       {"body", r.notes},
                       {"date", r.date.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.date)}});
    });
}

void UpdaterPlugin::download_and_install(ChannelPtr on_event, Reply reply) {
    std::optional<Release> release;
    {
        std::lock_guard lock(shared_->mutex);
        // Copied under the lock, so a check that finishes during the download cannot change or
        // clear the release being installed.
        release = shared_->found;
    }
    if (!release) return reply.reject("No update has been found to install; check for updates first.");
    asio::post(core_.runtime().blocking(),
               [settings = settings(), release = std::move(*release), identifier = core_.context().identifier,
                on_event = std::move(on_event), reply = std::move(reply)]() mutable {
                   // Each message keeps its keys as written: "event" first, then its "data".
                   auto send = [&](const nlohmann::ordered_json& message) {
                       if (on_event) on_event->send(message);
                   };
                   DownloadHooks hooks{[&](std::optional<std::uint64_t> length) {
                                           send({{"event", "Started"},
                                                 {"data",
                                                  {{"contentLength", length ? nlohmann::ordered_json(*length)
                                                                            : nlohmann::ordered_json(nullptr)}}}});
                                       },
                                       [&](std::uint64_t chunk) {
                                           send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
                                       }};
                   auto parent = installer_parent_folder(identifier);
                   if (!parent) return reply.reject(parent.error().message);
                   auto file = download_and_verify(release, settings, *parent, hooks);
                   if (!file) return reply.reject(file.error().message);
                   // Sent only once the signature check has passed as well, since
                   // download_and_verify does both; a failed download ends in the rejection above
                   // without this event.
                   send({{"event", "Finished"}});
                   if (auto opened = open_installer(*file); !opened) return reply.reject(opened.error().message);
                   reply.resolve(nullptr);
               });
}

}  // namespace velmora::framework::plugins
