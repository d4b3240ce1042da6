#include "session/start_torrent.hpp"

#include <cstring>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/managed_torrent.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_state/live/live_state.hpp"
#include "swarmkeep/torrent_state/torrent_state.hpp"

namespace swarmkeep::session::start_glue {

namespace {

constexpr std::string_view k_target = "swarmkeep::session";

InfoHash20 to_hash20(const swarmkeep_bencode::Id20& id) {
    InfoHash20 out{};
    std::memcpy(out.data(), id.bytes().data(), out.size());
    return out;
}

class IncomingTorrentView final : public IncomingTorrent {
public:
    IncomingTorrentView(TorrentId id, std::shared_ptr<ManagedTorrent> torrent)
        : m_id(id), m_torrent(std::move(torrent)) {}
    [[nodiscard]] std::size_t id() const override { return static_cast<std::size_t>(m_id); }
    [[nodiscard]] InfoHash20 info_hash() const override { return to_hash20(m_torrent->info_hash()); }
    [[nodiscard]] std::optional<InfoHash20> second_info_hash() const override {
        // A hybrid torrent is also found by the first 20 bytes of its v2 hash.
        const auto meta = m_torrent->metadata();
        if (!meta || !meta->info().meta_version) {
            return std::nullopt;
        }
        const auto hashes = swarmkeep_bencode::info_hashes(meta->info_bytes());
        if (!hashes.v2 || !hashes.v1) {
            return std::nullopt;
        }
        InfoHash20 out{};
        std::memcpy(out.data(), hashes.v2->bytes().data(), out.size());
        return out;
    }
    boost::asio::awaitable<base::Status> wait_until_initialized() override {
        co_return co_await m_torrent->wait_until_initialized();
    }
    [[nodiscard]] std::shared_ptr<torrent_state::live::LiveState> live() override { return m_torrent->live(); }

private:
    TorrentId m_id;
    std::shared_ptr<ManagedTorrent> m_torrent;
};

}  // namespace

base::Status start(const std::shared_ptr<ManagedTorrent>& torrent, std::optional<PeerRx> peer_rx, bool paused) {
    (void)torrent;
    (void)peer_rx;
    (void)paused;
    return base::fail("torrents cannot be started yet");
}

void admit_incoming(CheckedIncoming checked) {
    log::debug(k_target, "dropping incoming peer {}: torrents take no incoming peers yet",
               checked.connection.addr.to_string());
}

std::shared_ptr<IncomingTorrent> incoming_view(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) {
    return std::make_shared<IncomingTorrentView>(id, std::move(torrent));
}

swarmkeep_tracker_comms::AnnounceStats announce_stats(const ManagedTorrent& torrent) {
    swarmkeep_tracker_comms::AnnounceStats stats;
    if (const auto meta = torrent.metadata()) {
        stats.total = meta->lengths().total_length();
    }
    return stats;
}

std::unique_ptr<storage::TorrentStorage> take_storage(ManagedTorrent& torrent, TorrentId id) {
    auto taken = torrent.modify_state([](torrent_state::TorrentState& state, bool&) {
        return std::exchange(state, torrent_state::TorrentState(torrent_state::NoneState{}));
    });
    if (auto* paused = std::get_if<torrent_state::PausedState>(&taken)) {
        return std::move(paused->storage);
    }
    if (auto* live = std::get_if<std::shared_ptr<torrent_state::live::LiveState>>(&taken)) {
        auto paused = (*live)->pause();
        if (!paused) {
            log::warn(k_target, "error pausing torrent: {} id={}", paused.error().chain(), id);
            return nullptr;
        }
        return std::move(paused->storage);
    }
    // An initializing torrent's files are opened again by a fresh storage.
    return nullptr;
}

void fill_torrent_options(ManagedTorrentShared& shared, const AddParams& params, const Session& session) {
    (void)shared;
    (void)params;
    (void)session;
}

base::Result<std::shared_ptr<LocalDiscovery>> start_local_discovery(const boost::asio::any_io_executor& executor,
                                                                    const runtime::CancellationToken& token,
                                                                    const swarmkeep_dualstack_sockets::BindDevice* device) {
    (void)executor;
    (void)token;
    (void)device;
    return std::shared_ptr<LocalDiscovery>();
}

void start_port_forwarder(const boost::asio::any_io_executor& executor, std::uint16_t port,
                          const runtime::CancellationToken& token) {
    (void)executor;
    (void)port;
    (void)token;
}

}  // namespace swarmkeep::session::start_glue
