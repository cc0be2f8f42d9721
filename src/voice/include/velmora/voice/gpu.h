#pragma once
// Which graphics device the speech library can compute on.
#include <functional>
#include <optional>
#include <string>

namespace velmora::voice {

struct GpuInfo {
    std::string name;  // the device description, as valid UTF-8
    bool discrete;     // a device with memory of its own (not an integrated one)
};

// The device registry as the probe sees it: the description bytes of the first registered
// device of a ggml device type (1 GPU, 2 integrated GPU), or none.
using DeviceLookup = std::function<std::optional<std::string>(int type)>;

// The first dedicated graphics device, else the first integrated one, else none.
std::optional<GpuInfo> probe_gpu(const DeviceLookup& lookup);
// The same over ggml's own device registry.
std::optional<GpuInfo> probe_gpu();

}  // namespace velmora::voice
