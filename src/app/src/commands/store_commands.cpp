// The page's store commands: the file is read anew by each; nothing is cached.
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/store/store.h"

namespace velmora::app::commands {

void store_load(Call& call, store_load_args&) {
    auto store = store::store_load(call.state().data_dir);
    if (!store) return call.reject(store.error());
    call.resolve(store::store_to_json(*store));
}

void store_save(Call& call, store_save_args& args) {
    auto& [store] = args;
    auto saved = store::store_save(call.state().data_dir, store);
    if (!saved) return call.reject(saved.error());
    call.resolve(nullptr);
}

void store_reset(Call& call, store_reset_args&) {
    auto reset = store::store_reset(call.state().data_dir);
    if (!reset) return call.reject(reset.error());
    call.resolve(nullptr);
}

}  // namespace velmora::app::commands
