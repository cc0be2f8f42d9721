// Stand-in for builds without the window host (compiled only while src/window/ holds no
// sources): it refuses to start, so that only the loopback host can show the page.
#include <cstdio>

#include "core.h"

namespace velmora::framework {

namespace {

class NoWindowHost final : public Host {
public:
    int run() override {
        std::fprintf(stderr, "Fenster konnte nicht starten: this build has no window host; "
                             "set VELMORA_SERVE=127.0.0.1:PORT to serve the page over loopback HTTP\n");
        return 1;
    }
};

}  // namespace

std::unique_ptr<Host> make_window_host(Core&) { return std::make_unique<NoWindowHost>(); }

}  // namespace velmora::framework
