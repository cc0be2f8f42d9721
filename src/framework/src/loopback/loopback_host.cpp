#include <cstdio>

#include "core.h"

namespace velmora::framework {

namespace {
class PendingLoopbackHost final : public Host {
public:
    int run() override { return 1; }
};
}  // namespace

std::unique_ptr<Host> make_loopback_host(Core&, std::uint16_t) { return std::make_unique<PendingLoopbackHost>(); }

}  // namespace velmora::framework
