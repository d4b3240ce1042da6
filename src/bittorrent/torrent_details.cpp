// Files, peers and pieces of a torrent.
#include "bittorrent/torrent_details.hpp"

#include <algorithm>

#include "bittorrent/detail/text.hpp"
#include "bittorrent/engine_lookup.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

std::vector<FileSummary> files(const core::Configuration& config, const swarmkeep::session::Session& engine,
                               std::string_view info_hash) {
    return files(engine, info_hash, core::settings::ui::show_padding_files.get(config));
}

std::vector<FileSummary> files(const swarmkeep::session::Session& engine, std::string_view info_hash,
                               bool show_padding) {
    std::vector<FileSummary> out;
    const auto torrent = find_in_engine(engine, info_hash);
    const auto meta = torrent ? torrent.metadata() : nullptr;
    if (!meta) {
        return out;
    }
    const auto snapshot = torrent.piece_snapshot();
    const auto selection = torrent.only_files();
    const auto& list = meta->files();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& f = list[i];
        if (f.padding() && !show_padding) {
            continue;
        }
        FileSummary s;
        s.index = i;
        s.path = detail::utf8_lossy(std::string_view(f.relative_filename.native()));
        s.length = f.length;
        const std::uint64_t have = snapshot && i < snapshot->file_have_bytes.size() ? snapshot->file_have_bytes[i] : 0;
        s.progress = f.length == 0 ? 1.0f : static_cast<float>(have) / static_cast<float>(f.length);
        s.included = !selection || std::find(selection->begin(), selection->end(), i) != selection->end();
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::filesystem::path> file_path(const swarmkeep::session::Session& engine, std::string_view info_hash,
                                               std::size_t index) {
    const auto torrent = find_in_engine(engine, info_hash);
    const auto meta = torrent ? torrent.metadata() : nullptr;
    if (!meta || index >= meta->files().size()) {
        return std::nullopt;
    }
    return torrent.output_folder() / meta->files()[index].relative_filename;
}

std::vector<PeerSummary> peers(const swarmkeep::session::Session& engine, std::string_view info_hash,
                               const webseed::SeedBoard* seed_board) {
    std::vector<PeerSummary> out;
    const auto torrent = find_in_engine(engine, info_hash);
    if (!torrent) {
        return out;
    }
    const auto counts = torrent.peer_piece_counts();
    for (const auto& peer : torrent.peers()) {
        if (peer.state != "live") {
            continue;
        }
        std::string addr = peer.addr.to_string();
        if (seed_board && seed_board->silent(torrent.info_hash(), addr)) {
            continue;
        }
        const auto count = std::ranges::find(counts, peer.addr, &swarmkeep::PeerPieceCount::addr);
        out.push_back(PeerSummary{std::move(addr), peer.state, peer.fetched_bytes, peer.downloaded_and_checked_pieces,
                                  count == counts.end() ? 0 : count->pieces});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
    return out;
}

PieceMap compress_pieces(const std::vector<bool>& have, const std::set<std::uint32_t>& downloading,
                         std::uint64_t cells) {
    PieceMap out;
    const std::uint64_t n = have.size();
    if (cells == 0 || n == 0) {
        return out;
    }
    const std::uint64_t c = std::min(cells, n);
    out.have.reserve(c);
    out.downloading.reserve(c);
    for (std::uint64_t j = 0; j < c; ++j) {
        const std::uint64_t first = j * n / c;
        const std::uint64_t end = std::max((j + 1) * n / c, first + 1);
        std::uint64_t got = 0;
        std::uint64_t busy = 0;
        for (std::uint64_t p = first; p < end; ++p) {
            got += have[p] ? 1 : 0;
            busy += downloading.contains(static_cast<std::uint32_t>(p)) ? 1 : 0;
        }
        out.have.push_back(static_cast<std::uint8_t>(got * 255 / (end - first)));
        out.downloading.push_back(static_cast<std::uint8_t>(busy * 255 / (end - first)));
    }
    return out;
}

PieceMap piece_map(const swarmkeep::session::Session& engine, std::string_view info_hash, std::uint64_t cells) {
    const auto torrent = cells == 0 ? swarmkeep::TorrentHandle{} : find_in_engine(engine, info_hash);
    if (!torrent) {
        return {};
    }
    std::set<std::uint32_t> downloading;
    const auto pieces = torrent.inflight_pieces();
    downloading.insert(pieces.begin(), pieces.end());
    const auto snapshot = torrent.piece_snapshot();
    if (!snapshot) {
        return {};
    }
    return compress_pieces(snapshot->have, downloading, cells);
}

}  // namespace bittorrent::session
