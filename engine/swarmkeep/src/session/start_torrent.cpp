#include "session/start_torrent.hpp"

#include <atomic>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/lsd/lsd.hpp"
#include "swarmkeep/upnp/port_forwarder.hpp"
#include "torrent_state/live/live_state.hpp"
#include "torrent_state/torrent_state.hpp"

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
        // A hybrid torrent is also found by its other hash (the v1 one, or the first
        // 20 bytes of the v2 one, whichever it is not known by).
        const auto meta = m_torrent->metadata();
        if (!meta) {
            return std::nullopt;
        }
        const auto other = meta->other_info_hash(m_torrent->info_hash());
        if (!other) {
            return std::nullopt;
        }
        return to_hash20(*other);
    }
    boost::asio::awaitable<base::Status> wait_until_initialized() override {
        // A seed waiting for its first peer has found it.
        if (auto woken = m_torrent->wake(); !woken) {
            co_return woken;
        }
        co_return co_await m_torrent->wait_until_initialized();
    }
    [[nodiscard]] std::shared_ptr<torrent_state::live::LiveState> live() override { return m_torrent->live(); }

private:
    TorrentId m_id;
    std::shared_ptr<ManagedTorrent> m_torrent;
};

}  // namespace

namespace {

torrent_state::live::PeerSource source_of(PeerOrigin origin) {
    using torrent_state::live::PeerSource;
    switch (origin) {
    case PeerOrigin::Dht:
        return PeerSource::Dht;
    case PeerOrigin::Tracker:
        return PeerSource::Tracker;
    case PeerOrigin::Lsd:
        return PeerSource::Lsd;
    case PeerOrigin::Pex:
        return PeerSource::Pex;
    case PeerOrigin::Initial:
        return PeerSource::Initial;
    case PeerOrigin::Incoming:
        return PeerSource::Incoming;
    case PeerOrigin::Manual:
        return PeerSource::Manual;
    }
    return PeerSource::Manual;
}

boost::asio::awaitable<void> feed_peers(std::weak_ptr<torrent_state::live::LiveState> weak, PeerRx rx) {
    while (auto record = co_await rx.next()) {
        const auto live = weak.lock();
        if (!live) {
            co_return;
        }
        const auto added = live->add_peer_if_not_seen(record->addr, source_of(record->origin));
        if (!added) {
            co_return;  // the torrent is no longer live
        }
    }
}

// How the end of a seed's wait for its first peer reaches the adder waiting on
// the seed's peer stream: the signal bound to the adder's cancellation slot, fired
// on the adder's strand only while it waits there. A race of the stream against the
// wait's token cost every waiting seed two more coroutines, a parallel group and a
// timer.
struct AdderLink {
    boost::asio::cancellation_signal signal;
    // On the adder's strand: it waits on the stream; the wait was ended.
    bool waiting = false;
    bool fired = false;
};

void spawn_adder(const boost::asio::any_io_executor& executor, std::weak_ptr<ManagedTorrent> torrent, PeerRx rx,
                 bool item_ready);

// A seed waiting for its first peer, parked: its peer stream runs its sources (its
// trackers wait in the session's announce queue) with no task waiting on it and no
// strand of its own. The first item the stream gets, or the end of the wait (wake,
// pause, removal), spawns the adder again on a new strand. Held by what the
// torrent calls when its wait ends, which it calls at the latest when it goes.
struct ParkedAdder {
    std::optional<PeerRx> rx;
    // Its executor comes through the torrent's session link: an executor kept here
    // would be three times the size.
    std::weak_ptr<ManagedTorrent> torrent;
    // The first of the two wake-ups (on any thread of the executor) takes the stream.
    std::atomic<bool> taken{false};
};

// The session link of the parked adder's torrent, or none once either is gone.
std::shared_ptr<const SessionLink> link_of(const ParkedAdder& parked) {
    const auto torrent = parked.torrent.lock();
    return torrent ? torrent->shared().session.lock() : nullptr;
}

void resume(const std::shared_ptr<ParkedAdder>& parked, bool item_ready) {
    const auto link = link_of(*parked);
    if (!link || parked->taken.exchange(true)) {
        return;  // with the torrent or the session gone, the stream goes with the parked adder
    }
    PeerRx rx = std::move(*parked->rx);
    parked->rx.reset();
    spawn_adder(link->executor, parked->torrent, std::move(rx), item_ready);
}

void post_resume(const std::shared_ptr<ParkedAdder>& parked) {
    if (const auto link = link_of(*parked)) {
        boost::asio::post(link->executor, [parked] { resume(parked, false); });
    }
}

void park(ManagedTorrent& torrent, const std::weak_ptr<ManagedTorrent>& weak, PeerRx rx,
          const boost::asio::any_io_executor& executor) {
    auto parked = std::make_shared<ParkedAdder>();
    parked->rx.emplace(std::move(rx));
    parked->torrent = weak;
    parked->rx->prime(executor, [weak_parked = std::weak_ptr<ParkedAdder>(parked)] {
        if (const auto p = weak_parked.lock()) {
            resume(p, true);
        }
    });
    const bool waits = torrent.when_woken([parked] { post_resume(parked); });
    if (!waits) {
        // Woken meanwhile: the next round tells what it is now.
        resume(parked, false);
    }
}

// The executor under the adder's strand.
boost::asio::any_io_executor inner_of(const boost::asio::any_io_executor& strand) {
    if (const auto* s = strand.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
        return s->get_inner_executor();
    }
    return strand;
}

// Feeds the torrent's peer stream into its live state once the start has made
// one; the feeding ends with the live state (a pause ends it, a resume makes a
// new stream). A seed that waits for its first peer keeps announcing through the
// stream meanwhile, parked (see ParkedAdder) until the stream has an item
// (item_ready) or the wait ends, and the first peer found wakes it.
boost::asio::awaitable<void> external_peer_adder(std::weak_ptr<ManagedTorrent> weak, PeerRx rx,
                                                 std::shared_ptr<AdderLink> link, bool item_ready) {
    using boost::asio::experimental::awaitable_operators::operator||;
    std::shared_ptr<torrent_state::live::LiveState> live;
    std::optional<PeerRecord> first;
    for (;;) {
        {
            const auto torrent = weak.lock();
            if (!torrent) {
                co_return;
            }
            auto initialized = co_await torrent->wait_until_initialized();
            if (!initialized) {
                co_return;
            }
            if (!torrent->dormant()) {
                live = torrent->live();
                break;
            }
            if (!first) {
                const auto strand = co_await boost::asio::this_coro::executor;
                if (!item_ready) {
                    park(*torrent, weak, std::move(rx), inner_of(strand));
                    co_return;
                }
                // Only a weak hold while waiting: a removal ends the wait through what
                // the torrent calls then.
                link->waiting = true;
                const bool waits = torrent->when_woken([weak_link = std::weak_ptr<AdderLink>(link), strand] {
                    boost::asio::post(strand, [weak_link] {
                        if (auto l = weak_link.lock(); l && l->waiting) {
                            l->waiting = false;
                            l->fired = true;
                            l->signal.emit(boost::asio::cancellation_type::terminal);
                        }
                    });
                });
                if (!waits) {
                    link->waiting = false;
                    continue;  // woken meanwhile
                }
            }
        }
        if (!first) {
            first = co_await rx.next();
            link->waiting = false;
            if (std::exchange(link->fired, false)) {
                // Woken, paused or removed: the next round tells which. An address
                // handed over as the wait ended is kept for the live torrent; one
                // still on its way stays in the stream for the next call.
                co_await boost::asio::this_coro::reset_cancellation_state();
                continue;
            }
            if (!first) {
                co_return;
            }
        }
        const auto torrent = weak.lock();
        if (!torrent) {
            co_return;
        }
        if (auto woken = torrent->wake(); !woken) {
            log::warn(k_target, "error starting torrent for its first peer: {}", woken.error().chain());
            co_return;
        }
    }
    if (!live) {
        co_return;
    }
    if (first) {
        (void)live->add_peer_if_not_seen(first->addr, source_of(first->origin));
    }
    const auto token = live->cancellation_token();
    const std::weak_ptr<torrent_state::live::LiveState> weak_live = live;
    live.reset();
    auto feed = feed_peers(weak_live, std::move(rx));
    auto stop = token.cancelled();
    (void)co_await (std::move(feed) || std::move(stop));
}

void spawn_adder(const boost::asio::any_io_executor& executor, std::weak_ptr<ManagedTorrent> torrent, PeerRx rx,
                 bool item_ready) {
    const boost::asio::any_io_executor strand = boost::asio::make_strand(executor);
    // A link of its own each time: a signal's slot serves one spawn.
    auto adder = std::make_shared<AdderLink>();
    auto slot = adder->signal.slot();
    boost::asio::co_spawn(strand, external_peer_adder(std::move(torrent), std::move(rx), adder, item_ready),
                          boost::asio::bind_cancellation_slot(
                              slot, boost::asio::bind_executor(strand, [adder, strand](std::exception_ptr) {
                                  // The signal outlives the spawn's own frame.
                                  boost::asio::post(strand, [adder] {});
                              })));
}

}  // namespace

base::Result<StartOutcome> start(const std::shared_ptr<ManagedTorrent>& torrent, std::optional<PeerRx> peer_rx,
                                 bool paused, bool until_first_peer) {
    auto started = torrent->start(paused, until_first_peer);
    if (!started || *started == StartOutcome::under_way) {
        return started;
    }
    if (peer_rx && !paused) {
        const auto link = torrent->shared().session.lock();
        if (link) {
            link->run_or_hold(
                [executor = link->executor, weak = std::weak_ptr<ManagedTorrent>(torrent),
                 rx = std::move(*peer_rx)]() mutable { spawn_adder(executor, std::move(weak), std::move(rx), false); });
        }
    }
    return started;
}

base::Result<StartOutcome> resume(const std::shared_ptr<ManagedTorrent>& torrent,
                                  const std::function<std::optional<PeerRx>()>& make_peer_rx) {
    auto started = torrent->start(false);
    if (!started || *started == StartOutcome::under_way) {
        return started;
    }
    if (auto peer_rx = make_peer_rx()) {
        if (const auto link = torrent->shared().session.lock()) {
            spawn_adder(link->executor, torrent, std::move(*peer_rx), false);
        }
    }
    return started;
}

void admit_incoming(CheckedIncoming checked) {
    const auto addr = checked.connection.addr.to_string();
    const auto outcome = checked.live->add_incoming_peer(std::move(checked.connection));
    if (outcome != torrent_state::live::AddIncomingOutcome::Admitted) {
        log::debug(k_target, "incoming peer {} not admitted", addr);
    }
}

std::shared_ptr<IncomingTorrent> incoming_view(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) {
    return std::make_shared<IncomingTorrentView>(id, std::move(torrent));
}

swarmkeep_tracker_comms::AnnounceStats announce_stats(const ManagedTorrent& torrent) {
    // What the torrent holds and sent, so that a tracker hears the bytes it still
    // needs (none for a seed) rather than the whole torrent every time.
    const TorrentStats current = torrent.stats();
    swarmkeep_tracker_comms::AnnounceStats stats;
    stats.uploaded = current.uploaded_bytes;
    stats.downloaded = current.progress_bytes;
    stats.total = current.total_bytes;
    if (stats.total == 0) {
        if (const auto meta = torrent.metadata()) {
            stats.total = meta->lengths().total_length();
        }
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

void fill_torrent_options(ManagedTorrentShared& shared, const AddParams& params, const SessionImpl& session) {
    TorrentOptions o;
    if (params.peer_limit) {
        o.peer_limit = static_cast<std::uint32_t>(std::min<std::size_t>(*params.peer_limit, UINT32_MAX));
    } else if (session.default_peer_limit()) {
        o.peer_limit = static_cast<std::uint32_t>(std::min<std::size_t>(*session.default_peer_limit(), UINT32_MAX));
    }
    const auto& peer = session.peer_options();
    o.connect_timeout = params.peer_opts && params.peer_opts->connect_timeout ? params.peer_opts->connect_timeout
                                                                              : peer.connect_timeout;
    o.read_write_timeout = params.peer_opts && params.peer_opts->read_write_timeout
                               ? params.peer_opts->read_write_timeout
                               : peer.read_write_timeout;
    o.disable_pex = session.disable_pex();
    o.hide_client_version = session.anonymous_mode();
    o.download_bps = params.ratelimit_download_bps;
    o.upload_bps = params.ratelimit_upload_bps;
    shared.options = std::move(o);
}

namespace {

// The session's local service discovery as the peer sources take it.
class LsdSource final : public LocalDiscovery {
public:
    explicit LsdSource(std::shared_ptr<lsd::LocalServiceDiscovery> lsd) : m_lsd(std::move(lsd)) {}
    [[nodiscard]] AddrStream announce(const Id20& info_hash, std::optional<std::uint16_t> port) override {
        lsd::InfoHash20 hash{};
        std::memcpy(hash.data(), info_hash.bytes().data(), hash.size());
        return m_lsd->stream(hash, port);
    }

private:
    std::shared_ptr<lsd::LocalServiceDiscovery> m_lsd;
};

boost::asio::awaitable<void> forward_port(std::shared_ptr<const upnp::PortForwarder> forwarder,
                                          runtime::CancellationToken token) {
    // Detached: an abort of its blocking search when the runtime stops must end
    // the task, not escape into the runtime's thread and end the process.
    try {
        co_await forwarder->run_forever(token);
    } catch (const std::exception& e) {
        log::debug(k_target, "port forwarding ended: {}", e.what());
    }
}

}  // namespace

base::Result<std::shared_ptr<LocalDiscovery>> start_local_discovery(
    const boost::asio::any_io_executor& executor, const runtime::CancellationToken& token,
    const swarmkeep_dualstack_sockets::BindDevice* device,
    const std::optional<swarmkeep_dualstack_sockets::IpAddr>& local_ip) {
    lsd::LsdOptions options;
    options.cancel = token;
    options.bind_device = device;
    options.local_addr = local_ip;
    auto lsd = lsd::LocalServiceDiscovery::create(executor, std::move(options));
    if (!lsd) {
        return std::unexpected(std::move(lsd.error()));
    }
    return std::shared_ptr<LocalDiscovery>(std::make_shared<LsdSource>(std::move(*lsd)));
}

void start_port_forwarder(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& blocking,
                          std::uint16_t port, const swarmkeep_dualstack_sockets::BindDevice* device,
                          const runtime::CancellationToken& token) {
    upnp::PortForwarderOptions options;
    options.ports = {port};
    if (device != nullptr) {
        options.interface_name = device->name();
    }
    auto forwarder = std::make_shared<const upnp::PortForwarder>(std::move(options), blocking);
    boost::asio::co_spawn(boost::asio::make_strand(executor), forward_port(std::move(forwarder), token),
                          boost::asio::detached);
}

}  // namespace swarmkeep::session::start_glue
