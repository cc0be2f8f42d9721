/*
 * Finds the graphics device to report for speech recognition. The overload with a lookup holds the
 * order of preference and can run without the ggml library; the one without arguments supplies a
 * lookup that asks ggml, once the processor check has passed.
 */
#include "velmora/voice/gpu.h"

#include <ggml-backend.h>

#include <array>
#include <utility>

#include "processor.h"
#include "velmora/base/utf8.h"

namespace velmora::voice {

std::optional<GpuInfo> probe_gpu(const DeviceLookup& lookup) {
    static constexpr std::array<std::pair<enum ggml_backend_dev_type, bool>, 2> kOrder{{
        {GGML_BACKEND_DEVICE_TYPE_GPU, true},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, false},
    }};
    // The first hit wins: an integrated device is asked for only when no discrete one answers.
    for (const auto& [type, discrete] : kOrder) {
        if (auto description = lookup(static_cast<int>(type))) {
            return GpuInfo{utf8::lossy(*description), discrete};
        }
    }
    return std::nullopt;
}

std::optional<GpuInfo> probe_gpu() {
    if (!detail::processor_runs_speech()) return std::nullopt;
    return probe_gpu([](int type) -> std::optional<std::string> {
        ggml_backend_dev_t device = ggml_backend_dev_by_type(static_cast<enum ggml_backend_dev_type>(type));
        if (!device) return std::nullopt;
        const char* description = ggml_backend_dev_description(device);
        // A device without a description still counts as found, with an empty name; only nullopt
        // means that there is none.
        return std::string(description ? description : "");
    });
}

}  // namespace velmora::voice
