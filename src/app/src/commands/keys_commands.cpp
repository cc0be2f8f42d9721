// Remembered secrets, SSH keys, known hosts and host import: thin wiring from the decoded
// arguments to the keys and secrets libraries, whose bodies word their own failures.
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/keys/host_import.h"
#include "velmora/keys/key_files.h"
#include "velmora/keys/known_hosts.h"
#include "velmora/secrets/secrets.h"
#include "velmora/store/store.h"

namespace velmora::app::commands {

namespace {

// The program's own known-hosts file in the data folder.
std::filesystem::path known_hosts_file(Call& call) { return call.state().data_dir / "known_hosts"; }

// A fixed-shape record as the reply's JSON value. File names need not be valid UTF-8;
// such bytes are replaced rather than failing the command.
nlohmann::json plain(const nlohmann::ordered_json& ordered) {
    return nlohmann::json::parse(ordered.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

void secret_saved(Call& call) {
    VELMORA_DECODE(host, call.host("host"));
    call.resolve(secrets::secret_saved(*call.state().secrets, host));
}

void secret_forget(Call& call) {
    VELMORA_DECODE(host, call.host("host"));
    VELMORA_DECODE(keep, call.hosts("keep"));
    secrets::secret_forget(*call.state().secrets, host, keep);
    call.resolve(nullptr);
}

void known_hosts_list(Call& call) {
    auto entries = keys::known_hosts_list(known_hosts_file(call));
    if (!entries) return call.reject(entries.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *entries) out.push_back(plain(keys::to_json(e)));
    call.resolve(std::move(out));
}

void known_host_remove(Call& call) {
    VELMORA_DECODE(address, call.text("address"));
    VELMORA_DECODE(port, call.u16("port"));
    auto removed = keys::known_host_remove(known_hosts_file(call), address, port);
    if (!removed) return call.reject(removed.error());
    call.resolve(nullptr);
}

void keys_list(Call& call) {
    VELMORA_DECODE(hosts, call.hosts("hosts"));
    auto list = keys::keys_list(hosts);
    if (!list) return call.reject(list.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& k : *list) out.push_back(plain(keys::to_json(k)));
    call.resolve(std::move(out));
}

void key_public(Call& call) {
    VELMORA_DECODE(path, call.path("path"));
    auto line = keys::key_public(path);
    if (!line) return call.reject(line.error());
    call.resolve(*line);
}

void key_generate(Call& call) {
    VELMORA_DECODE(name, call.text("name"));
    VELMORA_DECODE(passphrase, call.opt_text("passphrase"));
    auto path = keys::key_generate(name, passphrase);
    if (!path) return call.reject(path.error());
    call.resolve(*path);
}

void key_delete(Call& call) {
    VELMORA_DECODE(path, call.path("path"));
    auto deleted = keys::key_delete(path);
    if (!deleted) return call.reject(deleted.error());
    call.resolve(nullptr);
}

void hosts_import(Call& call) {
    VELMORA_DECODE(existing, call.texts("existing"));
    auto result = keys::import_ssh_config(existing);
    if (!result) return call.reject(result.error());
    nlohmann::json hosts = nlohmann::json::array();
    for (const auto& h : result->hosts) hosts.push_back(plain(store::host_to_json(h)));
    call.resolve({{"hosts", std::move(hosts)}, {"skipped", result->skipped}});
}

}  // namespace velmora::app::commands
