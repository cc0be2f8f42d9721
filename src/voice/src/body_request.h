#pragma once
// The blocking HTTP GET of a model download over libcurl. The request runs on its own plain
// thread, which also reads the body into a ChunkChannel; the caller waits for the answer's
// head and then receives the body from the channel.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chunk_channel.h"

namespace velmora::voice::detail {

struct Head {
    // `refused`: a redirect went to an address outside the endpoint rule (`refused_url`);
    // nothing was sent there.
    enum class Kind { ok, error_status, unreachable, refused, timeout } kind = Kind::unreachable;
    long status = 0;
    std::string refused_url;
};

class BodyRequest {
public:
    // Starts the request thread: GET `url` with `headers` ("Name: value"), redirects followed
    // (at most 10) only to addresses of the endpoint rule (https, or http to loopback),
    // proxies from the environment, `connect` as the only limit of the client.
    // The body goes into `channel` chunk by chunk, an empty chunk at its end, a failure
    // message when reading fails; the thread ends by itself once the receiver is gone.
    static std::shared_ptr<BodyRequest> start(const std::string& url, std::vector<std::string> headers,
                                              std::chrono::milliseconds connect, std::shared_ptr<ChunkChannel> channel);

    // Waits at most `wait` for the answer's head. `timeout` when it has not come yet.
    Head wait_head(std::chrono::milliseconds wait);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::voice::detail
