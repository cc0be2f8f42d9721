#pragma once
// The one cancel flag of the backend, shared between whoever cancels (the page's cancel of
// a transfer number, an edit watcher that is replaced or closed, a model download) and the
// work, which looks at it between its steps and in its waits. Set from any thread; once set
// it stays set.
#include <atomic>
#include <memory>

namespace velmora {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A new flag that is not set.
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Whether `flag` is set; no flag is never set.
inline bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

}  // namespace velmora
