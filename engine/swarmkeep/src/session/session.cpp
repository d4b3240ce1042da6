/*
 * Builds a running session from its options, collecting what each step makes in a Parts record
 * that the constructor turns into a SessionImpl. Listeners come first because their address
 * decides where the later sockets bind; the blocking-work runner precedes the store that uses it,
 * and the HTTP client precedes the lists it downloads. A failing step ends start-up with an error,
 * except local discovery, which is merely logged. Once the object exists, the finish callback,
 * listener tasks, interrupted operations, restore and speed estimator follow in that order. The
 * session and its SessionLink share one token, connector, limits object and pair of address lists.
 */
#include "session/session_impl.hpp"

#include <cstdlib>
#include <cstring>
#include <random>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "listen/accept_source.hpp"
#include "managed_torrent.hpp"
#include "session/accept_loop.hpp"
#include "session/delete_files.hpp"
#include "session/resolve_magnet.hpp"
#include "session_persistence/json.hpp"
#include "storage/filesystem/fs.hpp"
#include "stream_connect/socks_proxy_config.hpp"
#include "stream_connect/stream_connector.hpp"
#include "stream_connect/utp_halves.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/dht/dht.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/tracker/udp_client.hpp"
#include "torrent_shared.hpp"
#include "torrent_state/live/live_state.hpp"
#include "torrent_state/streaming.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ds = swarmkeep_dualstack_sockets;

namespace {

constexpr std::string_view k_target = "swarmkeep::session";

// Puts a new outer message over an existing error, so the failed step is named first and the
// original cause stays attached beneath it. Calls can be nested to add several layers.
base::Error context(std::string message, base::Error cause) {
    return base::Error(std::move(message), std::move(cause));
}

// The per-user folder the session keeps its torrents in when none is configured.
base::Result<fs::path> default_session_folder() {
    // A variable counts when its value starts with a slash, so unset, empty and relative values
    // are all passed over. With XDG_DATA_HOME=data and HOME=/home/u the result is
    // /home/u/.local/share/swarmkeep/session.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / "swarmkeep" / "session";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return fs::path(home) / ".local" / "share" / "swarmkeep" / "session";
    }
    return base::fail("no per-user data folder (neither XDG_DATA_HOME nor HOME is set)");
}

// "socks5://" becomes "socks5h://" so that the proxy resolves names.
std::string with_proxy_hostnames(std::string url) {
    constexpr std::string_view plain = "socks5://";
    if (const auto at = url.find(plain); at != std::string::npos) {
        url.replace(at, plain.size(), "socks5h://");
    }
    return url;
}

// Every local address with the session's port: loopback and each interface's.
std::vector<SocketAddr> own_peer_addrs(std::uint16_t port) {
    // Both loopback addresses go in before the system is asked, so they are present even when the
    // interface list can't be read. The loopback interface may then add them a second time;
    // callers must accept duplicates.
    std::vector<SocketAddr> out{SocketAddr(ds::IpAddr::v4({127, 0, 0, 1}), port)};
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    out.emplace_back(ds::IpAddr::v6(loopback6), port);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may list an interface that has no address, with a null ifa_addr, so this test
        // has to come before the family is read.
        if (it->ifa_addr == nullptr) {
            continue;
        }
        if (it->ifa_addr->sa_family == AF_INET) {
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
            out.emplace_back(ds::IpAddr::v4(octets), port);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            std::array<std::uint8_t, 16> octets{};
            // Just the 16 address bytes are kept. The scope id of a link-local address is dropped,
            // so the same address on two interfaces gives two equal entries.
            std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
            out.emplace_back(ds::IpAddr::v6(octets), port);
        }
    }
    // The list belongs to this function once getifaddrs succeeds. The loop above skips entries
    // with continue instead of returning, so control still reaches this release.
    freeifaddrs(list);
    return out;
}

}  // namespace

// The first 8 bytes are the fixed client prefix and the rest are random, so two sessions share the
// prefix but differ after it. The id is made when a session starts without a peer id in its
// options.
PeerId generate_peer_id() {
    PeerId id{};
    const std::string_view prefix = "-sK9100-";
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        id[i] = static_cast<std::byte>(prefix[i]);
    }
    std::random_device device;
    std::mt19937_64 rng(device());
    // The distribution is over int because the standard does not allow it over byte or character
    // types. Both bounds are inclusive, so each value from 0 to 255 can occur.
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = prefix.size(); i < id.size(); ++i) {
        id[i] = static_cast<std::byte>(byte(rng));
    }
    return id;
}

// What start-up builds before the record exists.
struct SessionImpl::Parts {
    runtime::Runtime* rt = nullptr;
    PeerId peer_id{};
    runtime::CancellationToken token;
    std::optional<ds::BindDevice> bind_device;
    // Taken out again before the record reaches the constructor, because the listener tasks need
    // the finished session and are started from create().
    std::optional<listen::ListenResult> listeners;
    std::optional<SocketAddr> listen_addr;
    std::optional<std::uint16_t> announce_port;
    std::shared_ptr<swarmkeep_dht::Dht> dht;
    peer_connection::PeerConnectionOptions peer_opts;
    // A placeholder that lets the record be default-constructed; create() replaces it with one
    // bound to the runtime before the persistence store, its first user, is opened.
    spawn_utils::BlockingRunner spawner{8, nullptr};
    std::shared_ptr<session_persistence::SessionPersistenceStore> persistence;
    // Either the persistence store itself, when fast resume is on, or an in-memory factory. It is
    // set before the constructor runs, which hands it to the link.
    std::shared_ptr<bitv::BitfieldFactory> bitv_factory;
    std::string user_agent;
    std::optional<swarmkeep_http::HttpClient> http_client;
    std::shared_ptr<const stream_connect::StreamConnector> connector;
    ip_ranges::IpRanges blocklist;
    // Optional, unlike the blocklist, because having no allowlist differs from having an empty
    // one. The constructor turns the absent case into a null pointer, while an empty blocklist is
    // still an object.
    std::optional<ip_ranges::IpRanges> allowlist;
    std::shared_ptr<swarmkeep_tracker_comms::tracker_comms_udp::UdpTrackerClient> udp_tracker_client;
    std::shared_ptr<LocalDiscovery> lsd;
    fs::path output_folder;
    SessionOptions options;
};

// Takes the record by value and moves the heavier pieces out of it. The body below still reads the
// runtime, the bitfield factory and some options from the record, so those must not be moved away
// in the initializer list.
SessionImpl::SessionImpl(Parts parts)
    : m_rt(parts.rt),
      m_peer_id(parts.peer_id),
      m_peer_opts(parts.peer_opts),
      m_default_peer_limit(parts.options.default_peer_limit),
      m_output_folder(std::move(parts.output_folder)),
      m_blocklist(std::make_shared<const ip_ranges::IpRanges>(std::move(parts.blocklist))),
      m_allowlist(parts.allowlist ? std::make_shared<const ip_ranges::IpRanges>(std::move(*parts.allowlist)) : nullptr),
      m_user_agent(std::move(parts.user_agent)),
      m_listen_addr(parts.listen_addr),
      m_bind_device(parts.bind_device),
      m_spawner(parts.spawner),
      m_connector(std::move(parts.connector)),
      m_http_client(std::move(parts.http_client)),
      m_udp_tracker_client(std::move(parts.udp_tracker_client)),
      m_token(parts.token),
      m_trackers(parts.options.trackers.begin(), parts.options.trackers.end()),
      m_init_semaphore(std::make_shared<spawn_utils::AsyncSemaphore>(parts.options.concurrent_init_limit.value_or(3))),
      m_stats(session_stats::SessionStats::create()),
      m_dht(std::move(parts.dht)),
      m_incoming_transform(parts.options.incoming_stream_transform),
      m_restore_hook(parts.options.restore_hook),
      m_persistence(std::move(parts.persistence)),
      m_lsd(std::move(parts.lsd)),
      m_ratelimits(std::make_shared<limits::Limits>(parts.options.ratelimits)),
      m_registries(std::make_shared<TrackerRegistries>()),
      m_announce_port(parts.announce_port),
      m_disable_trackers(parts.options.disable_trackers),
      m_ipv4_only(parts.options.ipv4_only),
      m_disable_pex(parts.options.disable_pex),
      m_anonymous_mode(parts.options.anonymous_mode),
      m_link(std::make_shared<SessionLink>()),

      m_cancellation_guard(parts.token) {
    // From here on the link receives what torrents need from the session. Shared pointers are
    // copied, not the objects behind them, so the session and the link see the same stats, limits
    // and address lists.
    m_link->bitfield_factory = parts.bitv_factory;
    m_link->executor = parts.rt->executor();
    m_announce_queue = swarmkeep_tracker_comms::AnnounceQueue::start(parts.rt->executor(), nullptr, m_token);
    m_announce_events = swarmkeep_tracker_comms::AnnounceEvents::create(parts.rt->executor());
    m_link->cancellation_token = m_token;
    m_link->peer_id = m_peer_id;
    m_link->connector = m_connector;
    m_link->stats = m_stats;
    m_link->limits = m_ratelimits;
    m_link->block_list = m_blocklist;
    m_link->allow_list = m_allowlist;
    if (m_listen_addr) {
        // The announced port wins over the bound one, since it is the port under which others
        // learn of this session. Listening on 4240 while announcing 6000 records the local
        // addresses with port 6000. Without a listener the list stays as it was.
        m_link->own_addrs = own_peer_addrs(m_announce_port.value_or(m_listen_addr->port()));
    }
    m_link->ipv4_only = m_ipv4_only;
    m_link->on_torrent_finished = parts.options.on_torrent_finished;
    if (m_persistence) {
        // The callback holds the store weakly, so it does not by itself keep the store open. Each
        // call locks it for the length of the read, and a call after the store is gone returns an
        // error instead of touching freed memory.
        m_link->read_stored_torrent =
            [store = std::weak_ptr<const session_persistence::SessionPersistenceStore>(m_persistence)](
                const swarmkeep_bencode::Id20& info_hash) -> base::Result<swarmkeep_bencode::ByteBuffer> {
            const auto held = store.lock();
            if (!held) {
                return base::fail("the session store is closed");
            }
            return held->read_torrent_file(info_hash);
        };
    }
    // Uses the same option and the same fallback of 8 as the blocking-work runner in create(), so
    // the two limits agree. Change both defaults together.
    m_link->stream_permits = std::make_shared<const torrent_state::streaming::StreamPermits>(
        m_spawner, parts.options.blocking_task_limit.value_or(8));
}

SessionImpl::~SessionImpl() = default;

// Everything is kept in the coroutine frame until the session is constructed, so an early
// co_return simply drops what the earlier steps built. The HTTP client, DHT and UDP tracker client
// use the caller's executor, while the announce queue and events use the runtime's.
asio::awaitable<base::Result<std::shared_ptr<SessionImpl>>> SessionImpl::create(runtime::Runtime& rt,
                                                                                fs::path output_folder,
                                                                                SessionOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    Parts parts;
    parts.rt = &rt;
    parts.output_folder = std::move(output_folder);

    // 1-2. Peer id and the session token.
    parts.peer_id = options.peer_id ? *options.peer_id : generate_peer_id();
    if (options.cancellation_token) {
        parts.token = *options.cancellation_token;
    }

    // 3. Bind device.
    if (options.bind_device_name) {
        auto device = ds::BindDevice::create(*options.bind_device_name);
        if (!device) {
            co_return base::fail(
                context("error creating bind device " + *options.bind_device_name, device.error().to_base()));
        }
        parts.bind_device = std::move(*device);
    }
    // Points into the record in this frame, or is null when no device was named. It must not be
    // used after the record is moved into the constructor; local discovery is its last user.
    const ds::BindDevice* device = parts.bind_device ? &*parts.bind_device : nullptr;

    // 4. Listeners.
    if (options.listen) {
        // The listeners get a child token, as the DHT does below, while the UDP tracker client and
        // local discovery receive the session token itself.
        auto listeners = co_await options.listen->start(parts.token.child(), device);
        if (!listeners) {
            co_return base::fail(context("error starting listeners", std::move(listeners.error())));
        }
        parts.listen_addr = listeners->addr;
        // Kept apart from the listen address because the two ports may differ. The constructor
        // falls back to the bound port when this one is empty.
        parts.announce_port = listeners->announce_port;
        parts.listeners = std::move(*listeners);
    }
    // A session that listens on one address keeps every socket of its own there and
    // leaves from it: trackers record where it listens, peers see it, and no other
    // interface is used.
    std::optional<ds::IpAddr> local_ip;
    if (parts.listen_addr && !parts.listen_addr->ip().is_unspecified()) {
        local_ip = parts.listen_addr->ip();
    }

    // 5. DHT.
    if (options.dht) {
        swarmkeep_dht::DhtConfig config;
        config.bootstrap_addrs = options.dht->bootstrap_addrs;
        config.port = options.dht->port;
        config.ipv4_only = options.ipv4_only;
        config.listen_ip = local_ip;
        config.cancellation_token = parts.token.child();
        config.bind_device = parts.bind_device;
        if (options.dht->persistence) {
            swarmkeep_dht::PersistentDhtConfig persistence;
            persistence.config_filename = options.dht->persistence->config_filename;
            // An unset interval leaves the default of the DHT configuration in place. The cast
            // truncates, so a part of a millisecond is lost: 1500 microseconds would become 1
            // millisecond.
            if (options.dht->persistence->dump_interval) {
                persistence.dump_interval =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*options.dht->persistence->dump_interval);
            }
            auto dht = co_await swarmkeep_dht::Dht::create_persistent(executor, std::move(config), persistence);
            if (!dht) {
                co_return base::fail(context("error initializing persistent DHT", std::move(dht.error())));
            }
            parts.dht = std::move(*dht);
        } else {
            auto dht = swarmkeep_dht::Dht::create(executor, std::move(config));
            if (!dht) {
                co_return base::fail(context("error initializing DHT", std::move(dht.error())));
            }
            parts.dht = std::move(*dht);
        }
    }

    // 6-7. Peer-connection options and the blocking-work spawner.
    if (options.connect && options.connect->peer_opts) {
        parts.peer_opts = *options.connect->peer_opts;
    }
    parts.spawner = spawn_utils::BlockingRunner::for_runtime(rt, options.blocking_task_limit.value_or(8));

    // 8. Session folder.
    if (options.persistence) {
        fs::path folder;
        // A configured folder is used as given; the environment is consulted just when there is
        // none. A session without either fails here instead of running without its store.
        if (options.persistence->folder) {
            folder = *options.persistence->folder;
        } else {
            auto fallback = default_session_folder();
            if (!fallback) {
                co_return base::fail(
                    context("error initializing session persistence store", std::move(fallback.error())));
            }
            folder = std::move(*fallback);
        }
        auto store = co_await session_persistence::JsonSessionPersistenceStore::open(
            folder, parts.spawner, options.persistence->on_unreadable_index);
        if (!store) {
            // Two layers of context are added, so the chain reads from the general step to the
            // store type and then to the store's own error.
            co_return base::fail(
                context("error initializing session persistence store",
                        context("error initializing JsonSessionPersistenceStore", std::move(store.error()))));
        }
        parts.persistence = *store;
        // The store also serves as the bitfield factory under fast resume. With persistence on but
        // fast resume off, torrents are still stored and the fallback below supplies an in-memory
        // factory.
        if (options.fastresume) {
            parts.bitv_factory = *store;
        }
    }
    if (!parts.bitv_factory) {
        parts.bitv_factory = std::make_shared<bitv::InMemoryBitfieldFactory>();
    }

    // 9. SOCKS proxy for peers.
    std::optional<stream_connect::SocksProxyConfig> peer_proxy;
    // One proxy URL serves two independent switches. With proxy_peers off and proxy_trackers on,
    // peers are dialled directly while the HTTP client still goes through the proxy.
    if (options.connect && options.connect->proxy_url && options.proxy_peers) {
        auto parsed = stream_connect::SocksProxyConfig::parse(*options.connect->proxy_url);
        if (!parsed) {
            // The URL may carry a password: name the proxy by its host only.
            co_return base::fail(context("error parsing proxy url", std::move(parsed.error())));
        }
        peer_proxy = std::move(*parsed);
    }

    // 10-11. User agent and the HTTP client.
    parts.user_agent = options.http_user_agent.value_or(std::string(k_engine_user_agent));
    {
        swarmkeep_http::ClientOptions client_options;
        client_options.user_agent = parts.user_agent;
        // Kept in a variable because it decides both whether the proxy is set and which message a
        // failed client creation carries.
        const bool proxied = options.connect && options.connect->proxy_url && options.proxy_trackers;
        if (proxied) {
            client_options.proxy_url = options.proxy_hostnames ? with_proxy_hostnames(*options.connect->proxy_url)
                                                               : *options.connect->proxy_url;
        }
        if (local_ip) {
            client_options.local_address = local_ip->to_string();
        }
        auto client = swarmkeep_http::HttpClient::create(executor, std::move(client_options));
        if (!client) {
            co_return base::fail(
                context(proxied ? "error creating socks5 proxy for HTTP" : "error building HTTP(S) client",
                        std::move(client.error())));
        }
        parts.http_client = std::move(*client);
    }

    // 12. Stream connector.
    {
        stream_connect::StreamConnectorConfig config;
        config.proxy = std::move(peer_proxy);
        config.bind_device = parts.bind_device;
        // Outgoing uTP shares the listener's socket, so it needs a listener that opened one;
        // otherwise the connector gets no uTP dialer. The socket is copied, not moved, because the
        // listener tasks still need it.
        if (parts.listeners && parts.listeners->utp_socket) {
            config.utp_socket = stream_connect::utp_dialer(parts.listeners->utp_socket);
        }
        config.outgoing_transform = options.outgoing_stream_transform;
        // TCP is on when no connect options were given, and otherwise follows their setting.
        config.enable_tcp = !options.connect || options.connect->enable_tcp;
        config.ipv4_only = options.ipv4_only;
        config.local_ip = local_ip;
        auto connector = stream_connect::StreamConnector::create(std::move(config));
        if (!connector) {
            co_return base::fail(context("error creating stream connector", std::move(connector.error())));
        }
        parts.connector = std::move(*connector);
    }

    // 13-14. Block and allow lists.
    if (options.blocklist_url) {
        log::info(k_target, "loading p2p blocklist url={}", *options.blocklist_url);
        // Loaded through the HTTP client built above, so the download obeys its proxy and local
        // address. Start-up waits for it, and a failure gives no session at all, so a session
        // never starts without a list it was told to use.
        auto list = co_await ip_ranges::IpRanges::load_from_url(*options.blocklist_url, *parts.http_client);
        if (!list) {
            co_return base::fail(
                context("error reading blocklist from " + *options.blocklist_url, std::move(list.error())));
        }
        log::info(k_target, "loaded blocklist len={}", list->len());
        parts.blocklist = std::move(*list);
    }
    if (options.allowlist_url) {
        log::info(k_target, "loading p2p allowlist url={}", *options.allowlist_url);
        auto list = co_await ip_ranges::IpRanges::load_from_url(*options.allowlist_url, *parts.http_client);
        if (!list) {
            co_return base::fail(
                context("error reading allowlist from " + *options.allowlist_url, std::move(list.error())));
        }
        log::info(k_target, "loaded allowlist len={}", list->len());
        // Assigning makes the optional engaged even if the list has no ranges, so an empty
        // allowlist reaches the session as a list and not as its absence.
        parts.allowlist = std::move(*list);
    }

    // 15. UDP tracker client.
    {
        auto client = swarmkeep_tracker_comms::tracker_comms_udp::UdpTrackerClient::bind(executor, device, parts.token,
                                                                                         nullptr, local_ip);
        if (!client) {
            co_return base::fail(context("error creating UDP tracker client", std::move(client.error())));
        }
        parts.udp_tracker_client = std::move(*client);
    }

    // 16. Local service discovery.
    if (!options.disable_lsd) {
        auto lsd = start_local_discovery(executor, parts.token, device, local_ip);
        if (!lsd) {
            // The one component whose failure is tolerated: the session goes on with a null
            // discovery pointer, the same state as when discovery is disabled.
            log::warn(k_target, "error starting local service discovery: {}", lsd.error().chain());
        } else {
            parts.lsd = std::move(*lsd);
        }
    }

    // 17-18. The record and its listener tasks.
    std::function<fs::path(const InterruptedReadd&)> parts_finish_readd;
    if (options.persistence) {
        // Copied out before the options are moved into the record, because it is needed after the
        // record is gone. It stays an empty function when persistence is not configured.
        parts_finish_readd = options.persistence->finish_readd;
    }
    parts.options = std::move(options);
    std::optional<listen::ListenResult> listeners = std::move(parts.listeners);
    auto session = std::shared_ptr<SessionImpl>(new SessionImpl(std::move(parts)));
    // Set before any torrent exists: the trackers hear of a finished download first.
    session->m_link->on_torrent_finished = [weak = std::weak_ptr<const SessionImpl>(session),
                                            told = std::move(session->m_link->on_torrent_finished)](TorrentId id) {
        if (const auto held = weak.lock()) {
            held->trackers_finished(id);
        }
        if (told) {
            told(id);
        }
    };
    if (listeners) {
        session->spawn_listener_tasks(std::move(*listeners));
    }

    // 19. Restore.
    if (session->m_persistence) {
        log::info(k_target, "will use {} for session persistence", session->m_persistence->description());
        // What a crash left half done is finished first, so that the restore
        // brings every torrent back as its last operation left it.
        co_await session->finish_interrupted(parts_finish_readd);
        auto restored = co_await session->restore();
        if (!restored) {
            // The restore error is passed on as it stands, without the extra context that the
            // earlier steps add.
            co_return std::unexpected(std::move(restored.error()));
        }
    }

    // 20. Speed estimator.
    {
        // The task gets a weak pointer so that it does not itself keep the session alive, plus the
        // session token that can stop it. It runs on its own strand, so its handlers do not
        // overlap one another.
        const std::weak_ptr<SessionImpl> weak = session;
        runtime::spawn_task(asio::make_strand(executor), session->m_token, k_target, "speed_estimator",
                            speed_estimator(weak, session->m_token));
    }
    co_return session;
}

}  // namespace swarmkeep::session
