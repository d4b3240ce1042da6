// Creating plain and persistent nodes, and the public handle.
#include "swarmkeep/dht/dht.hpp"

#include <fmt/core.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "node.hpp"
#include "search_channel.hpp"
#include "swarmkeep/dht/detail/state_file.hpp"

namespace swarmkeep_dht {

namespace asio = boost::asio;
using swarmkeep::base::Error;
using swarmkeep::base::fail;
using swarmkeep::base::Result;
using swarmkeep::base::Status;

namespace {

Result<std::vector<detail::HostPort>> bootstrap_list(const DhtConfig& config) {
    std::vector<detail::HostPort> out;
    const auto add = [&](std::string_view text) -> Status {
        auto hp = detail::parse_host_port(text);
        if (!hp) {
            return fail(fmt::format("invalid DHT bootstrap address \"{}\": expected host:port", text));
        }
        out.push_back(std::move(*hp));
        return {};
    };
    if (config.bootstrap_addrs) {
        for (const std::string& text : *config.bootstrap_addrs) {
            if (auto ok = add(text); !ok) {
                return fail(ok.error());
            }
        }
    } else {
        for (std::string_view text : default_bootstrap_nodes) {
            if (auto ok = add(text); !ok) {
                return fail(ok.error());
            }
        }
    }
    return out;
}

// The unspecified address of the family the options ask for.
SocketAddr any_address(bool ipv4_only, std::uint16_t port) {
    return SocketAddr(IpAddr::unspecified(ipv4_only ? Family::v4 : Family::v6), port);
}

SocketAddr chosen_address(const DhtConfig& config, const std::optional<SocketAddr>& stored);

SocketAddr bind_address(const DhtConfig& config, const std::optional<SocketAddr>& stored) {
    if (config.listen_addr) {
        return *config.listen_addr;
    }
    const SocketAddr chosen = chosen_address(config, stored);
    if (config.listen_ip) {
        return SocketAddr(*config.listen_ip, chosen.port());
    }
    return chosen;
}

SocketAddr chosen_address(const DhtConfig& config, const std::optional<SocketAddr>& stored) {
    if (config.port) {
        return any_address(config.ipv4_only, *config.port);
    }
    if (stored) {
        // An unspecified stored address (also the "0.0.0.0:0" a caller writes to ask
        // for a fresh port) only carries the port; the family follows ipv4_only.
        if (stored->ip().is_unspecified() || (config.ipv4_only && stored->is_v6())) {
            return any_address(config.ipv4_only, stored->port());
        }
        return *stored;
    }
    return any_address(config.ipv4_only, 0);
}

Result<std::shared_ptr<detail::Node>> make_node(const asio::any_io_executor& executor, DhtConfig& config,
                                                const std::optional<detail::StateFile>& state) {
    auto bootstrap = bootstrap_list(config);
    if (!bootstrap) {
        return fail(bootstrap.error());
    }
    detail::Node::Options options;
    options.listen = bind_address(config, state ? state->addr : std::nullopt);
    options.id = config.node_id ? *config.node_id : (state && state->id ? *state->id : random_node_id());
    options.bootstrap = std::move(*bootstrap);
    options.bind_device = std::move(config.bind_device);
    options.cancellation_token = std::move(config.cancellation_token);
    options.tuning = config.tuning;
    return detail::Node::create(executor, std::move(options));
}

asio::awaitable<void> forward_peers(std::shared_ptr<detail::SearchStream> search,
                                    swarmkeep::runtime::ItemSender<SocketAddr> sender) {
    while (auto peer = co_await search->next()) {
        if (!co_await sender.send(*peer)) {
            break;
        }
    }
}

}  // namespace

Dht::Dht(std::shared_ptr<detail::Node> node) : m_node(std::move(node)) {}

Dht::~Dht() { m_node->stop(); }

Result<std::shared_ptr<Dht>> Dht::create(const asio::any_io_executor& executor, DhtConfig config) {
    auto node = make_node(executor, config, std::nullopt);
    if (!node) {
        return fail(node.error());
    }
    (*node)->start();
    return std::make_shared<Dht>(std::move(*node));
}

asio::awaitable<Result<std::shared_ptr<Dht>>> Dht::create_persistent(asio::any_io_executor executor, DhtConfig config,
                                                                     PersistentDhtConfig persistence) {
    std::filesystem::path path;
    if (persistence.config_filename) {
        path = *persistence.config_filename;
    } else {
        auto fallback = detail::default_state_file();
        if (!fallback) {
            co_return fail(fallback.error());
        }
        path = *fallback;
    }
    // The read is file I/O: it runs on a thread of its own, not on the network threads.
    std::optional<Result<std::optional<detail::StateFile>>> read;
    {
        asio::thread_pool reader(1);
        std::function<Result<std::optional<detail::StateFile>>()> load = [path] {
            return detail::read_state_file(path);
        };
        read = co_await detail::call_blocking(reader, std::move(load));
        reader.join();
    }
    if (!*read) {
        co_return fail(read->error());
    }
    const std::optional<detail::StateFile>& state = **read;
    auto node = make_node(executor, config, state);
    if (!node) {
        co_return fail(node.error());
    }
    if (state) {
        (*node)->add_loaded_nodes(state->nodes);
    }
    (*node)->enable_persistence(path, persistence.dump_interval.value_or(default_dump_interval));
    (*node)->start();
    co_return std::make_shared<Dht>(std::move(*node));
}

PeerStream Dht::get_peers(const NodeId& info_hash, std::optional<std::uint16_t> announce_port) {
    // The search starts now, so that its announces go out even before the first
    // next(); the stream's producer only forwards what it finds.
    auto search = std::make_shared<detail::SearchStream>(m_node->start_search(info_hash, announce_port));
    return PeerStream(peer_stream_capacity, [search](const swarmkeep::runtime::ItemProducers<SocketAddr>& producers) {
        producers.spawn(forward_peers(search, producers.sender()));
    });
}

DhtStats Dht::stats() const { return m_node->stats(); }

const SocketAddr& Dht::listen_addr() const noexcept { return m_node->local_addr(); }

const NodeId& Dht::id() const noexcept { return m_node->id(); }

const std::optional<std::filesystem::path>& Dht::state_file() const noexcept { return m_node->state_path(); }

void Dht::stop() { m_node->stop(); }

asio::awaitable<Status> Dht::shutdown() { co_return co_await m_node->shutdown(); }

asio::awaitable<Status> Dht::save_state() { co_return co_await m_node->save_state(); }

}  // namespace swarmkeep_dht
