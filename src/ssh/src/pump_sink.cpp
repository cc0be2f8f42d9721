#include "pump_sink.h"

#include <velmora/ssh/commands.h>
#include "mode_scan.h"
#include <velmora/base/texts.h>

namespace velmora::ssh {

namespace {

class PumpSink final : public ShellSink {
public:
    explicit PumpSink(PumpStart start) : s_(std::move(start)) {}

    void output(std::span<const std::byte> bytes) override {
        auto changes = scanner_.scan(bytes);
        if (!changes.empty() && s_.log)
            log::write_log_line(*s_.log, "term", "server_modes", s_.tab, s_.id,
                                {{"set", changes.set}, {"reset", changes.reset}});
        if (!s_.on_data) return;
        try {
            s_.on_data->send_bytes(bytes);
        } catch (...) {
            // The page is gone; the pump carries on.
        }
    }

    // A shell the user has not used (refused, or ended by the server at once, as on a
    // file-transfer account) leaves the connection to its file manager and tunnels; one
    // the user typed into and ended ends the connection, unless the file manager is open.
    bool shell_ended(bool ran, bool refused) override {
        if (ran && !file_manager_open()) return false;
        const std::string why = refused ? texts::kNoShellAllowed() : texts::kSessionEnded();
        if (s_.log)
            log::write_log_line(*s_.log, "ssh", "shell_ended", s_.tab, s_.id,
                                {{"ran", ran}, {"refused", refused}, {"why", why}});
        if (s_.on_data) {
            try {
                s_.on_data->send(nlohmann::ordered_json{{"shell_ended", true}, {"why", why}});
            } catch (...) {
            }
        }
        return true;
    }

    void finished(bool clean) override {
        auto start = std::move(s_);
        auto report = [start, clean] {
            std::optional<std::string> why;
            if (clean) {
                why = texts::kSessionEnded();
            } else if (start.close_reason) {
                why = start.close_reason->take();
            }
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                            start.started)
                               .count();
            if (start.log)
                log::write_log_line(*start.log, "ssh", "closed", start.tab, start.id,
                                    {{"ended_clean", clean}, {"s", seconds}, {"why", why.value_or("")}});
            if (!start.on_data) return;
            nlohmann::json message = {{"closed", true}, {"why", nullptr}};
            if (why) message["why"] = *why;
            try {
                start.on_data->send(message);
            } catch (...) {
            }
        };
        // Whoever takes the entry out of the table runs the teardown.
        auto connection = start.connections ? start.connections->remove(start.id) : nullptr;
        if (connection) {
            close_connection(std::move(connection), report);
        } else {
            report();
        }
    }

private:
    bool file_manager_open() const {
        auto connection = s_.connections ? s_.connections->find(s_.id) : nullptr;
        if (!connection) return false;
        for (const auto& attached : connection->attached.all())
            if (attached->in_use()) return true;
        return false;
    }

    PumpStart s_;
    ModeScanner scanner_;
};

}  // namespace

std::unique_ptr<ShellSink> make_pump_sink(PumpStart start) { return std::make_unique<PumpSink>(std::move(start)); }

}  // namespace velmora::ssh
