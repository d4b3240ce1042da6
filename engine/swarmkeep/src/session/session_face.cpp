// The public session: every call goes to the engine's own session object, with
// torrent handles turned into the engine's torrents and back.
#include "swarmkeep/session/session.hpp"

#include <algorithm>

#include "managed_torrent.hpp"
#include "session/incoming_check.hpp"
#include "session/readd.hpp"
#include "session/session_impl.hpp"
#include "session_persistence/session_persistence.hpp"
#include "swarmkeep/dht/dht.hpp"
#include "swarmkeep/tracker/records.hpp"
#include "torrent_state/live/live_state.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;

namespace {

// Shared by the re-add and put-back calls. Errors pass through untouched, so the caller can still
// tell one ReaddError from another; on success the handle takes over the shared pointer.
std::expected<TorrentHandle, ReaddError> wrap(std::expected<std::shared_ptr<ManagedTorrent>, ReaddError> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return TorrentHandle(std::move(*result));
}

}  // namespace

// The wrapper is made after the engine session has fully started, restore included, so a caller
// never holds a Session that is still starting. A start-up error is returned unchanged.
asio::awaitable<base::Result<std::shared_ptr<Session>>> Session::create(runtime::Runtime& rt,
                                                                        std::filesystem::path output_folder,
                                                                        SessionOptions options) {
    auto impl = co_await SessionImpl::create(rt, std::move(output_folder), std::move(options));
    if (!impl) {
        co_return std::unexpected(std::move(impl.error()));
    }
    co_return std::make_shared<Session>(std::move(*impl));
}

Session::Session(std::shared_ptr<SessionImpl> impl) noexcept : m_impl(std::move(impl)) {}

Session::~Session() = default;

asio::awaitable<base::Result<AddOutcome>> Session::add_torrent(AddSource source, std::optional<AddParams> params) {
    // The coroutine keeps its own share of the engine session, so destroying the Session while the
    // add is suspended does not free what it works on. An asio awaitable starts suspended, so this
    // copy is made when it is awaited, and the Session must live until then. The other coroutines
    // that copy m_impl follow the same rule, and their by-value parameters live in the frame for
    // the same reason.
    auto impl = m_impl;
    co_return co_await impl->add_torrent(std::move(source), std::move(params));
}

asio::awaitable<base::Status> Session::pause(TorrentHandle torrent) {
    auto impl = m_impl;
    co_return co_await impl->pause(torrent.managed());
}

asio::awaitable<base::Status> Session::unpause(TorrentHandle torrent) {
    auto impl = m_impl;
    co_return co_await impl->unpause(torrent.managed());
}

namespace {

// Keeps order, length and duplicates: handles {A, B, A} give three pointers in that order. Nothing
// is filtered here, so position i passed on is position i of the caller's list.
std::vector<std::shared_ptr<ManagedTorrent>> managed_of(const std::vector<TorrentHandle>& torrents) {
    std::vector<std::shared_ptr<ManagedTorrent>> out;
    out.reserve(torrents.size());
    for (const auto& torrent : torrents) {
        out.push_back(torrent.managed());
    }
    return out;
}

}  // namespace

asio::awaitable<std::vector<base::Status>> Session::pause_each(std::vector<TorrentHandle> torrents) {
    auto impl = m_impl;
    // The handles are converted once, before the engine call begins, so the whole batch works on
    // the torrents chosen at that moment.
    co_return co_await impl->pause_each(managed_of(torrents));
}

asio::awaitable<std::vector<base::Status>> Session::unpause_each(std::vector<TorrentHandle> torrents) {
    auto impl = m_impl;
    co_return co_await impl->unpause_each(managed_of(torrents));
}

asio::awaitable<base::Status> Session::update_only_files(TorrentHandle torrent, std::set<std::size_t> only_files) {
    auto impl = m_impl;
    co_return co_await impl->update_only_files(torrent.managed(), std::move(only_files));
}

asio::awaitable<base::Status> Session::delete_torrent(TorrentIdOrHash torrent, bool delete_files) {
    auto impl = m_impl;
    co_return co_await impl->delete_torrent(std::move(torrent), delete_files);
}

asio::awaitable<void> Session::stop() {
    auto impl = m_impl;
    co_await impl->stop();
}

asio::awaitable<std::expected<TorrentHandle, ReaddError>> Session::readd_torrent(TorrentHandle torrent,
                                                                                 ReaddRequest request) {
    auto impl = m_impl;
    // The session:: qualifier is needed: inside this class the plain name would find the member
    // function and not the free function. The same holds for take_out and put_back below.
    co_return wrap(co_await session::readd_torrent(*impl, torrent.managed(), std::move(request)));
}

asio::awaitable<std::expected<TakenOut, ReaddError>> Session::take_out(TorrentHandle torrent, ReaddRequest planned) {
    auto impl = m_impl;
    // The plan is passed without a move; it stays in this coroutine's frame until the awaited call
    // has finished. The result holds no engine torrent pointer to convert, so wrap is not used.
    co_return co_await session::take_out(*impl, torrent.managed(), planned);
}

asio::awaitable<std::expected<TorrentHandle, ReaddError>> Session::put_back(TakenOut taken, ReaddRequest request) {
    auto impl = m_impl;
    co_return wrap(co_await session::put_back(*impl, std::move(taken), std::move(request)));
}

asio::awaitable<std::expected<TorrentHandle, ReaddError>> Session::put_back(TakenOut taken, AddSource source,
                                                                            AddParams params) {
    auto impl = m_impl;
    // This overload puts the torrent back from a new source with full add parameters, where the
    // one above works from a ReaddRequest. Both consume the taken-out torrent, so it can't be used
    // for a second attempt after the move.
    co_return wrap(co_await session::put_back(*impl, std::move(taken), std::move(source), std::move(params)));
}

std::vector<swarmkeep_bencode::Id20> Session::removed_at_start() const { return m_impl->removed_at_start(); }

std::optional<std::chrono::sys_seconds> Session::stored_since(const swarmkeep_bencode::Id20& info_hash) const {
    const auto& store = m_impl->persistence();
    // An empty result also covers a session without persistence, so it can't be read as proof that
    // the torrent is unknown.
    return store ? store->stored_since(info_hash) : std::nullopt;
}

asio::awaitable<base::Result<IncomingAdmission>> Session::accept_incoming(swarmkeep_dualstack_sockets::SocketAddr addr,
                                                                          vectored_traits::VectoredHalves halves,
                                                                          ConnectionKind kind) {
    // The check picks the live torrent the connection belongs to and returns it together with the
    // connection. Both halves of the stream are handed over here, so after an error the caller has
    // no stream left to reuse.
    auto checked =
        co_await check_incoming_connection(m_impl, addr, std::move(halves.reader), std::move(halves.writer), kind);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    using Outcome = torrent_state::live::AddIncomingOutcome;
    // The two limits give the caller the same answer: AddressLimitReached and LimitReached both
    // break out to the final return. There is no default case, so a new outcome would also end
    // there until it gets its own case.
    switch (checked->live->add_incoming_peer(std::move(checked->connection))) {
    case Outcome::Admitted:
        co_return IncomingAdmission::Admitted;
    case Outcome::AlreadyActive:
        co_return IncomingAdmission::AlreadyActive;
    case Outcome::LimitReached:
    case Outcome::AddressLimitReached:
        break;
    }
    co_return IncomingAdmission::LimitReached;
}

TorrentHandle Session::get(const TorrentIdOrHash& torrent) const { return TorrentHandle(m_impl->get(torrent)); }

std::uint64_t Session::torrents_version() const noexcept {
    // The acquire load lets a caller that sees a new count also see what was published before it
    // with a release store. Compare it with an earlier value to detect a change.
    return m_impl->link()->torrent_changes.load(std::memory_order_acquire);
}

std::uint64_t Session::torrent_errors() const noexcept {
    return m_impl->link()->torrent_errors.load(std::memory_order_acquire);
}

std::uint64_t Session::status_version() const noexcept {
    // Both only grow, so their sum moves whenever either does.
    return torrents_version() + swarmkeep_tracker_comms::TrackerStatusTable::all_counts_version();
}

std::vector<std::pair<TorrentId, TorrentHandle>> Session::torrents() const {
    // A snapshot held by value, which is why its pointers can be moved into the handles. Torrents
    // added or removed later do not alter the returned list.
    auto listed = m_impl->torrents();
    std::vector<std::pair<TorrentId, TorrentHandle>> out;
    out.reserve(listed.size());
    for (auto& [id, torrent] : listed) {
        out.emplace_back(id, TorrentHandle(std::move(torrent)));
    }
    return out;
}

SessionStatsSnapshot Session::stats_snapshot() const { return m_impl->stats_snapshot(); }

void Session::take_moved(std::vector<MovedTorrent>& out) const { m_impl->stats()->moved.take(out); }

TrackerTiers Session::tracker_tiers_of(const swarmkeep_bencode::Id20& info_hash) const {
    const auto& registries = m_impl->tracker_registries();
    // Without registries the answer is an empty value instead of an error; the status and swarm
    // count calls below do the same.
    return registries ? registries->tracker_tiers_of(info_hash) : TrackerTiers{};
}

std::vector<std::pair<std::string, swarmkeep_tracker_comms::TrackerStatus>> Session::tracker_statuses(
    const swarmkeep_bencode::Id20& info_hash) const {
    const auto& registries = m_impl->tracker_registries();
    if (!registries) {
        return {};
    }
    return registries->tracker_status_snapshot(info_hash);
}

swarmkeep_tracker_comms::SwarmCounts Session::tracker_swarm_counts(const swarmkeep_bencode::Id20& info_hash) const {
    const auto& registries = m_impl->tracker_registries();
    return registries ? registries->tracker_swarm_counts(info_hash) : swarmkeep_tracker_comms::SwarmCounts{};
}

std::optional<std::size_t> Session::dht_node_count() const {
    const auto& dht = m_impl->dht();
    if (!dht) {
        // No value means the session runs without a DHT, while 0 means there is one whose routing
        // table is still empty.
        return std::nullopt;
    }
    return dht->stats().routing_table_size;
}

void Session::set_rate_limits(limits::ByteRates rates) {
    // Each direction is set on its own, and both values are applied as given, so a caller who
    // wants to change one must pass the current value of the other, as read from rate_limits().
    m_impl->ratelimits().set_download_bps(rates.download_bps);
    m_impl->ratelimits().set_upload_bps(rates.upload_bps);
}

limits::ByteRates Session::rate_limits() const {
    const auto& limits = m_impl->ratelimits();
    return limits::ByteRates{limits.download.bps(), limits.upload.bps()};
}

// Empty when the session was created without listen options.
std::optional<swarmkeep_dualstack_sockets::SocketAddr> Session::listen_addr() const { return m_impl->listen_addr(); }

std::optional<std::uint16_t> Session::announce_port() const { return m_impl->announce_port(); }

PeerId Session::peer_id() const { return m_impl->peer_id_bytes(); }

std::filesystem::path Session::default_output_folder() const { return m_impl->default_output_folder(); }

}  // namespace swarmkeep::session
