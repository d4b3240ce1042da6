#include "bittorrent/v2_engine.hpp"

#include "bittorrent/v2_hashes.hpp"
#include "bittorrent/v2_magnet.hpp"
#include "swarmkeep/base/log.hpp"

namespace bittorrent::v2 {

namespace {
constexpr std::string_view log_target = "ferrowisp_gui::bittorrent::v2";
}  // namespace

Result<swarmkeep::session::AddSource> prepare_torrent_add(ByteBuffer bytes, swarmkeep::session::AddParams& params) {
    auto parsed = parse_torrent_v2(bytes);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (parsed->has_value()) {
        const V2Meta& meta = **parsed;
        auto hashes = std::make_shared<V2Hashes>(V2Hashes::from_meta(meta));
        if (!hashes->files.empty()) {
            params.v2_hashes = std::move(hashes);
        }
        if (!meta.info.has_v1) {
            auto view = BencodeValue(BencodeValue::Dict{{"info", v1_info(meta)}}).encode();
            if (!view) {
                return std::unexpected(std::move(view.error()));
            }
            bytes = std::move(*view);
            params.piece_hash_provider =
                std::make_shared<VerifierHashProvider>(std::make_shared<V2Layout>(meta.layout));
        }
    }
    return swarmkeep::session::AddTorrentFileBytes{std::make_shared<const ByteBuffer>(std::move(bytes))};
}

void restore_torrent_hooks(const ByteBuffer& torrent_bytes, swarmkeep::session::AddParams& params) {
    // A v2-only torrent is stored as its v1 view, which names no v2 file: only a
    // hybrid one still carries what its answers are made from.
    auto parsed = parse_torrent_v2(torrent_bytes);
    if (!parsed || !parsed->has_value() || !(**parsed).info.has_v1) {
        return;
    }
    auto hashes = std::make_shared<V2Hashes>(V2Hashes::from_meta(**parsed));
    if (!hashes->files.empty()) {
        params.v2_hashes = std::move(hashes);
    }
}

swarmkeep::session::AddSource prepare_magnet_add(std::string_view link, swarmkeep::session::AddParams& params) {
    const auto hashes = magnet_info_hashes(link);
    if (hashes.v2 && !hashes.v1) {
        swarmkeep::log::info(log_target, "resolving a v2-only magnet");
        auto magnet = std::make_shared<V2Magnet>();
        params.v2_magnet_hook = magnet;
        params.piece_hash_provider = std::make_shared<VerifierHashProvider>(magnet);
    }
    return swarmkeep::session::AddUrl{v1_compatible_magnet(link)};
}

}  // namespace bittorrent::v2
