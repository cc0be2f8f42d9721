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

}  // namespace

// The two secret commands wait on the Secret Service (a few seconds at most, or a keyring's
// unlock prompt): on the blocking pool, never on the UI thread.
void secret_saved(Call& call, secret_saved_args& args) {
    auto& [host] = args;
    run_blocking(call, [secrets = call.state().secrets, host = std::move(host)](Call& c) {
        c.resolve(secrets::secret_saved(*secrets, host));
    });
}

void secret_forget(Call& call, secret_forget_args& args) {
    auto& [host, keep] = args;
    run_blocking(call, [secrets = call.state().secrets, host = std::move(host), keep = std::move(keep)](Call& c) {
        secrets::secret_forget(*secrets, host, keep);
        c.resolve(nullptr);
    });
}

void known_hosts_list(Call& call, known_hosts_list_args&) {
    auto entries = keys::known_hosts_list(known_hosts_file(call));
    if (!entries) return call.reject(entries.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : *entries) out.push_back(keys::to_json(e));
    call.resolve(std::move(out));
}

void known_host_remove(Call& call, known_host_remove_args& args) {
    auto& [address, port] = args;
    auto removed = keys::known_host_remove(known_hosts_file(call), address, port);
    if (!removed) return call.reject(removed.error());
    call.resolve(nullptr);
}

void keys_list(Call& call, keys_list_args& args) {
    auto& [hosts] = args;
    auto list = keys::keys_list(hosts);
    if (!list) return call.reject(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& k : *list) out.push_back(keys::to_json(k));
    call.resolve(std::move(out));
}

void key_public(Call& call, key_public_args& args) {
    auto& [path] = args;
    auto line = keys::key_public(path);
    if (!line) return call.reject(line.error());
    call.resolve(*line);
}

void key_generate(Call& call, key_generate_args& args) {
    auto& [name, passphrase] = args;
    auto path = keys::key_generate(name, passphrase);
    if (!path) return call.reject(path.error());
    call.resolve(*path);
}

void key_delete(Call& call, key_delete_args& args) {
    auto& [path] = args;
    auto deleted = keys::key_delete(path);
    if (!deleted) return call.reject(deleted.error());
    call.resolve(nullptr);
}

void hosts_import(Call& call, hosts_import_args& args) {
    auto& [existing] = args;
    auto result = keys::import_ssh_config(existing);
    if (!result) return call.reject(result.error());
    nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
    for (const auto& h : result->hosts) hosts.push_back(store::host_to_json(h));
    call.resolve({{"hosts", std::move(hosts)}, {"skipped", result->skipped}});
}

}  // namespace velmora::app::commands
