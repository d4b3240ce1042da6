// The settings read into the engine session's options.
#include "bittorrent/engine_options.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bittorrent/download_folders.hpp"
#include "bittorrent/http_client.hpp"
#include "bittorrent/move_storage.hpp"
#include "bittorrent/mse.hpp"
#include "bittorrent/own_files.hpp"
#include "bittorrent/v2_engine.hpp"
#include "core/detail/database_text.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "core/version.hpp"
#include "platform/program.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace bittorrent::session {

namespace settings = core::settings;
namespace log = swarmkeep::log;
using swarmkeep::base::Error;
using swarmkeep::base::Result;

namespace {

constexpr std::uint16_t fallback_listen_port = 6881;

// KiB/s to bytes per second; absent, zero or negative is no limit.
std::uint32_t kib_to_bps(std::optional<std::int64_t> kib) {
    if (!kib || *kib <= 0) {
        return 0;
    }
    constexpr std::int64_t top_kib = std::numeric_limits<std::uint32_t>::max() / 1024;
    if (*kib > top_kib) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(*kib * 1024);
}

bool bit_set(std::int64_t mask, unsigned bit) { return ((mask >> bit) & 1) != 0; }

// RFC 8089 path of a "file:" URL: every byte but the unreserved ones and "/"
// escaped.
std::string file_url(const std::filesystem::path& absolute) {
    std::string out = "file://";
    for (const char ch : absolute.generic_string()) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string restriction_names(const NetworkRestrictions& r) {
    std::vector<std::string_view> names;
    if (r.dht)
        names.push_back("DHT");
    if (r.utp)
        names.push_back("uTP");
    if (r.local_peer_discovery)
        names.push_back("local peer discovery");
    if (r.upnp)
        names.push_back("UPnP port forwarding");
    if (r.ipv6)
        names.push_back("IPv6");
    return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::chrono::local_seconds local_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return std::chrono::local_seconds(std::chrono::seconds(t + tm.tm_gmtoff));
}

bool alt_speed_active(const core::Configuration& config, std::chrono::local_seconds now) {
    if (settings::speed::alt_enabled.get(config)) {
        return true;
    }
    if (!settings::speed::schedule_enabled.get(config)) {
        return false;
    }
    const std::int64_t from = settings::speed::schedule_from.get(config);
    const std::int64_t to = settings::speed::schedule_to.get(config);
    const std::int64_t days = settings::speed::schedule_days.get(config);

    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::minutes>(now - day));
    const std::int64_t minute = clock.hours().count() * 60 + clock.minutes().count();
    const unsigned today = std::chrono::weekday(day).iso_encoding() - 1;  // 0 = Monday
    const unsigned yesterday = (today + 6) % 7;

    if (from <= to) {
        return bit_set(days, today) && from <= minute && minute < to;
    }
    return (bit_set(days, today) && minute >= from) || (bit_set(days, yesterday) && minute < to);
}

RateLimits rate_limits(const core::Configuration& config, std::chrono::local_seconds now) {
    if (alt_speed_active(config, now)) {
        return {kib_to_bps(settings::speed::alt_download_rate.get(config)),
                kib_to_bps(settings::speed::alt_upload_rate.get(config))};
    }
    RateLimits limits;
    if (settings::libtorrent::enable_download_rate_limit.get(config)) {
        limits.download_bps = kib_to_bps(settings::libtorrent::download_rate_limit.get(config));
    }
    if (settings::libtorrent::enable_upload_rate_limit.get(config)) {
        limits.upload_bps = kib_to_bps(settings::libtorrent::upload_rate_limit.get(config));
    }
    return limits;
}

std::optional<std::string> bind_interface(const core::Configuration& config) {
    const auto value = settings::network::bind_interface.read(config);
    if (!value) {
        return std::nullopt;
    }
    const std::string_view trimmed = core::detail::trim_whitespace(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<std::string> engine_proxy_url(const core::Configuration& config) {
    auto url = proxy_url(config);
    if (!url) {
        return std::nullopt;
    }
    constexpr std::string_view resolving = "socks5h://";
    if (const auto at = url->find(resolving); at != std::string::npos) {
        url->replace(at, resolving.size(), "socks5://");
    }
    return url;
}

Result<NetworkRestrictions> strict_network_restrictions(const core::Configuration& config,
                                                        const InterfaceLookup& lookup) {
    core::netguard::StrictInputs inputs;
    inputs.interface_name = bind_interface(config);
    inputs.strict = settings::network::strict.get(config);
    inputs.proxy_configured = proxy_url(config).has_value();
    core::netguard::InterfaceFacts facts;
    if (inputs.strict && inputs.interface_name) {
        facts = lookup(*inputs.interface_name);
    }
    auto decision = core::netguard::strict_plan(inputs, facts);
    if (!decision) {
        log::error(log_target, "refusing to start: {}", decision.error());
        return swarmkeep::base::fail(std::move(decision.error()));
    }
    const NetworkRestrictions restrictions = decision->value_or(NetworkRestrictions{});
    if (restrictions != NetworkRestrictions{}) {
        log::info(log_target, "strict mode: not starting {}", restriction_names(restrictions));
    }
    // A listen address that cannot be used is refused as strict mode refuses: a
    // typing error must not open every interface.
    if (auto address = listen_address(config, restrictions.ipv6); !address) {
        log::error(log_target, "refusing to start: {}", address.error().chain());
        return std::unexpected(std::move(address.error()));
    }
    return restrictions;
}

Result<NetworkRestrictions> strict_network_restrictions(const core::Configuration& config) {
    return strict_network_restrictions(config,
                                       [](std::string_view name) { return core::netguard::find_interface(name); });
}

std::uint16_t listen_port(const core::Configuration& config) {
    const auto rows = core::database::list_listen_interfaces(config.database());
    if (!rows || rows->empty()) {
        return fallback_listen_port;
    }
    const std::int32_t port = rows->front().port;
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
        log::warn(log_target, "listen port {} is not a port number, using {}", port, fallback_listen_port);
        return fallback_listen_port;
    }
    return static_cast<std::uint16_t>(port);
}

Result<swarmkeep_dualstack_sockets::IpAddr> listen_address(const core::Configuration& config, bool ipv4_only) {
    namespace sds = swarmkeep_dualstack_sockets;
    const sds::IpAddr any = sds::IpAddr::unspecified(sds::Family::v6);
    const auto rows = core::database::list_listen_interfaces(config.database());
    if (!rows || rows->empty()) {
        return any;
    }
    const std::string& stored = rows->front().address;
    const auto text = core::database::listen_address_text(stored);
    const auto parsed = text ? sds::IpAddr::parse(*text) : std::nullopt;
    if (!parsed) {
        return swarmkeep::base::fail(
            fmt::format("the listen address {} is not an IP address (set one with --set listen-address; 0.0.0.0 "
                        "listens on every interface)",
                        swarmkeep::base::debug_quoted(stored)));
    }
    // The stored default "0.0.0.0" (and "::") mean every interface: both families,
    // as before the address was read.
    if (parsed->is_unspecified()) {
        return any;
    }
    if (ipv4_only && parsed->is_v6()) {
        return swarmkeep::base::fail(fmt::format("the listen address {} is IPv6, which strict network mode keeps off",
                                                 swarmkeep::base::debug_quoted(stored)));
    }
    return *parsed;
}

std::string peer_id_prefix(std::string_view version) {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-";
    std::array<std::uint64_t, 4> numbers{};
    std::size_t filled = 0;
    std::string_view rest = version;
    while (filled < 3 && !rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        numbers[filled++] = ec == std::errc() ? n : (ec == std::errc::result_out_of_range ? 63 : 0);
        (void)end;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    std::string prefix = "-FW";
    for (const std::uint64_t n : numbers) {
        prefix.push_back(alphabet[std::min<std::uint64_t>(n, 63)]);
    }
    prefix.push_back('-');
    return prefix;
}

swarmkeep::session::PeerId make_peer_id(bool anonymous) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    swarmkeep::session::PeerId id{};
    std::size_t start = 0;
    if (!anonymous) {
        const std::string prefix = peer_id_prefix(core::version);
        for (; start < prefix.size(); ++start) {
            id[start] = static_cast<std::byte>(prefix[start]);
        }
    }
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = start; i < id.size(); ++i) {
        id[i] = static_cast<std::byte>(byte(generator));
    }
    return id;
}

std::optional<std::string> ip_filter_url(const core::Configuration& config) {
    if (!settings::ipfilter::enabled.get(config)) {
        return std::nullopt;
    }
    auto text = settings::ipfilter::file_path.read(config);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    if (text->starts_with("http://") || text->starts_with("https://")) {
        return text;
    }
    const std::filesystem::path path(*text);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        log::warn(log_target, "IP filter file does not exist: {}", *text);
        return std::nullopt;
    }
    // A list the engine cannot open would stop it from starting at all; leave
    // it out here so that start-up goes on without it.
    if (std::filesystem::is_directory(status) || !std::ifstream(path, std::ios::binary).is_open()) {
        log::warn(log_target, "IP filter file cannot be read: {}", *text);
        return std::nullopt;
    }
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return file_url(absolute.lexically_normal());
}

void use_stored_tiers(core::database::TrackerTiers tiers, swarmkeep::session::AddParams& params) {
    if (tiers.empty()) {
        return;
    }
    std::vector<std::string> flat;
    for (const auto& tier : tiers) {
        flat.insert(flat.end(), tier.begin(), tier.end());
    }
    params.trackers = std::move(flat);
    params.replace_trackers = true;
    params.tracker_tiers = std::move(tiers);
}

void confine_restored(const core::database::Confinement& confinement, swarmkeep::session::AddParams& params) {
    namespace fs = std::filesystem;
    // A folder the user moved the files to is the user's choice, as it is while
    // the program runs; one not known yet (a run ended before the add's rows
    // named it) is the folder of the add.
    if (confinement.folder && params.output_folder &&
        fs::path(*confinement.folder).lexically_normal() != fs::path(*params.output_folder).lexically_normal()) {
        return;
    }
    auto folders = std::make_shared<const DownloadFolders>(
        std::vector<fs::path>(confinement.folders.begin(), confinement.folders.end()));
    params.create_check = [folders](const fs::path& file) { return folders->check_file(file); };
}

swarmkeep::session::RestoreHook restore_hook(const core::Configuration& config) {
    // Read for all torrents at the first one the restore hands over: a query for
    // each of thousands of torrents held the restore's threads up on the database.
    // Each torrent is restored once: its entry goes as it is used, so the hook that
    // the session keeps holds no copy of them afterwards.
    struct StoredTiers {
        std::once_flag read;
        std::mutex lock;
        std::map<std::string, core::database::TrackerTiers> by_hash;  // under lock once read
        std::map<std::string, core::database::Confinement> confined;  // likewise
    };
    return [config, stored = std::make_shared<StoredTiers>()](const swarmkeep_bencode::Id20& info_hash,
                                                              const swarmkeep_bencode::ByteBuffer& torrent_bytes,
                                                              swarmkeep::session::AddParams& params) {
        v2::restore_torrent_hooks(torrent_bytes, params);
        std::call_once(stored->read, [&] {
            stored->by_hash = core::configuration::all_trackers(config);
            if (auto confined = core::database::all_confinements(config.database())) {
                stored->confined = std::move(*confined);
            } else {
                log::error(log_target, "could not read which torrents plugins added: {}", confined.error().chain());
            }
        });
        std::map<std::string, core::database::TrackerTiers>::node_type entry;
        std::map<std::string, core::database::Confinement>::node_type confined;
        {
            const std::lock_guard lock(stored->lock);
            entry = stored->by_hash.extract(info_hash.to_hex());
            confined = stored->confined.extract(info_hash.to_hex());
        }
        // A plugin's torrent is kept to the download folders of its add, whatever
        // a link made there since leads to.
        if (confined) {
            confine_restored(confined.mapped(), params);
        }
        // Never edited (none stored): the torrent file's own tiers come back as they were.
        if (entry) {
            use_stored_tiers(std::move(entry.mapped()), params);
        }
    };
}

swarmkeep::session::SessionOptions engine_options(const core::Configuration& config,
                                                  const std::filesystem::path& profile_folder,
                                                  const NetworkRestrictions& restrictions) {
    swarmkeep::session::SessionOptions o;
    const bool anonymous = settings::libtorrent::anonymous_mode.get(config);
    o.peer_id = make_peer_id(anonymous);

    swarmkeep::listen::ListenerOptions listen;
    const bool utp = settings::libtorrent::enable_utp.get(config) && !restrictions.utp;
    listen.mode = utp ? swarmkeep::listen::ListenerMode::TcpAndUtp : swarmkeep::listen::ListenerMode::TcpOnly;
    // The address was checked before the build (strict_network_restrictions); one
    // changed since into one that cannot be used listens on loopback only.
    auto address = listen_address(config, restrictions.ipv6);
    if (!address) {
        log::error(log_target, "{}; listening on 127.0.0.1 only", address.error().chain());
    }
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr(
        address.value_or(swarmkeep_dualstack_sockets::IpAddr::v4({127, 0, 0, 1})), listen_port(config));
    // A loopback address the user chose is where peers reach us too: its port is
    // announced (the engine announces none of its own for a loopback listener), and
    // no router is asked to forward it.
    const bool loopback = swarmkeep_dualstack_sockets::is_loopback(listen.listen_addr.ip());
    if (loopback && listen.listen_addr.port() != 0) {
        listen.announce_port = listen.listen_addr.port();
    }
    listen.enable_upnp_port_forwarding = !restrictions.upnp && !loopback;
    listen.ipv4_only = restrictions.ipv6;
    o.listen = listen;

    o.ratelimits = rate_limits(config, local_now());

    swarmkeep::session::ConnectionOptions connect;
    connect.proxy_url = engine_proxy_url(config);
    connect.enable_tcp = true;
    o.connect = std::move(connect);

    o.restore_hook = restore_hook(config);

    o.blocklist_url = ip_filter_url(config);
    o.allowlist_url = std::nullopt;
    o.bind_device_name = bind_interface(config);

    if (settings::libtorrent::enable_dht.get(config) && !restrictions.dht) {
        swarmkeep::session::DhtOptions dht;
        dht.persistence.emplace().config_filename = profile_folder / "dht.json";
        o.dht = std::move(dht);
    } else {
        o.dht = std::nullopt;
    }
    o.persistence = swarmkeep::session::SessionPersistenceConfig{profile_folder / "session"};
    // An interrupted move is finished under the same rule as a new one.
    o.persistence->finish_readd = [own = std::make_shared<const OwnFiles>(profile_folder, platform::exe_dir())](
                                      const swarmkeep::session::InterruptedReadd& readd) {
        return finish_interrupted_readd(readd, own.get());
    };
    o.fastresume = true;
    o.http_user_agent = fmt::format("Ferrowisp {}", core::version);

    o.disable_lsd = !settings::libtorrent::enable_lsd.get(config) || restrictions.local_peer_discovery;
    o.ipv4_only = restrictions.ipv6;
    o.disable_pex = !settings::libtorrent::enable_pex.get(config);
    o.anonymous_mode = anonymous;
    o.proxy_peers = settings::libtorrent::proxy_peers.get(config);
    o.proxy_trackers = settings::libtorrent::proxy_trackers.get(config);
    o.proxy_hostnames = settings::libtorrent::proxy_hostnames.get(config);

    if (settings::libtorrent::require_outgoing_encryption.get(config)) {
        o.outgoing_stream_transform = std::make_shared<mse::MseTransform>();
    }
    o.incoming_stream_transform =
        std::make_shared<mse::IncomingMseTransform>(settings::libtorrent::require_incoming_encryption.get(config));
    return o;
}

EngineInputs engine_inputs(const core::Configuration& config) {
    namespace sds = swarmkeep_dualstack_sockets;
    EngineInputs out;
    const auto entries = settings::engine_settings();
    out.reserve(entries.size() + 2);
    for (const settings::Entry* entry : entries) {
        out.push_back(settings::effective_json(*entry, config));
    }
    out.push_back(std::to_string(listen_port(config)));
    // The engine binds its sockets to the first listen interface's address too:
    // no row, "0.0.0.0" and "::" are every interface alike.
    std::string address = "::";
    if (const auto rows = core::database::list_listen_interfaces(config.database()); rows && !rows->empty()) {
        const auto text = core::database::listen_address_text(rows->front().address);
        const auto parsed = text ? sds::IpAddr::parse(*text) : std::nullopt;
        if (!parsed) {
            address = "unusable " + rows->front().address;
        } else if (!parsed->is_unspecified()) {
            address = parsed->to_string();
        }
    }
    out.push_back(std::move(address));
    return out;
}

std::string changed_inputs(const EngineInputs& before, const EngineInputs& after) {
    const auto entries = settings::engine_settings();
    std::string out;
    for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
        if (i < before.size() && i < after.size() && before[i] == after[i]) {
            continue;
        }
        const std::string_view name = i < entries.size()    ? entries[i]->key()
                                      : i == entries.size() ? std::string_view("listen port")
                                                            : std::string_view("listen address");
        out += out.empty() ? "" : ", ";
        out += name;
    }
    return out;
}

bool drop_unreadable_block_list(swarmkeep::session::SessionOptions& options, const Error& start_error) {
    if (!options.blocklist_url) {
        return false;
    }
    bool from_block_list = false;
    for (const Error* e = &start_error; e != nullptr && !from_block_list; e = e->cause()) {
        from_block_list = e->message().starts_with("error reading blocklist from ");
    }
    if (!from_block_list) {
        return false;
    }
    log::warn(log_target, "starting without the IP filter: {}", start_error.chain());
    options.blocklist_url.reset();
    return true;
}

}  // namespace bittorrent::session
