// HTTP tracker replies: the failure reason and the announce reply are read without
// crashing, every address of an accepted reply can be read, and a reply's interval
// is never shorter than the floor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "swarmkeep/tracker/http_announce.hpp"

using namespace swarmkeep_tracker_comms;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView body(reinterpret_cast<const std::byte*>(data), size);
    if (auto reason = parse_tracker_error(body)) {
        (void)display_bytes(*reason);
    }
    auto reply = parse_tracker_response(body);
    if (!reply) {
        (void)reply.error().chain();
        return 0;
    }
    for (std::size_t i = 0; i < reply->peers.size(); ++i) {
        (void)reply->peers.at(i).to_string();
    }
    for (std::size_t i = 0; i < reply->peers6.size(); ++i) {
        (void)reply->peers6.at(i).to_string();
    }
    if (choose_interval(*reply) < min_http_announce_interval) {
        std::abort();
    }
    return 0;
}
