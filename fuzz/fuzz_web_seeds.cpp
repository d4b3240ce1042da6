// Web-seed set-up fed arbitrary metainfo: the seed URLs must all be http or https,
// and for a torrent that parses, every piece must be cut into spans that lie
// inside their files and add up to the piece's length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bittorrent/webseed.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace ws = bittorrent::webseed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const swarmkeep_bencode::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
    for (const char* key : {"url-list", "httpseeds"}) {
        for (const std::string& url : ws::seed_urls(bytes, key)) {
            if (!url.starts_with("http://") && !url.starts_with("https://")) {
                std::abort();
            }
        }
    }
    const auto parsed = swarmkeep_bencode::parse_torrent(bytes);
    if (!parsed) {
        return 0;
    }
    boost::asio::io_context io;
    auto client = swarmkeep_http::HttpClient::create(io.get_executor(), {});
    if (!client) {
        return 0;
    }
    const auto plan = ws::plan_web_seeds(bytes, parsed->info, "added", parsed->info_hash, *client);
    if (!plan) {
        return 0;
    }
    const std::uint32_t pieces = std::min<std::uint32_t>(plan->layout.piece_count, 64);
    for (std::uint32_t p = 0; p < pieces; ++p) {
        const auto extent = ws::piece_extent(plan->layout, p);
        if (!extent) {
            continue;
        }
        std::uint64_t total = 0;
        for (const ws::PieceSpan& span : extent->spans) {
            const ws::SeedFile& file = plan->layout.files.at(span.file);
            if (span.length == 0 || span.offset + span.length > file.length) {
                std::abort();
            }
            total += span.length;
            (void)ws::span_url(plan->seeds.front().label, plan->torrent_name, plan->multi_file, file.path);
        }
        if (total != extent->length || extent->length > plan->layout.piece_length) {
            std::abort();
        }
    }
    return 0;
}
