// Reading and steering torrents: thin adapters from script values to the torrent
// service and back.
#include <limits>

#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "core/stream_links.hpp"
#include "core/torrent_records.hpp"
#include "plugins/detail/api_families.hpp"

namespace plugins::api {

namespace bs = bittorrent::session;

namespace {

using detail::Args;
using detail::unsigned_value;
using rhai::Kind;
using rhai::Value;

std::string_view state_name(bs::TorrentStatus state) {
    switch (state) {
    case bs::TorrentStatus::Unknown:
        return "Unknown";
    case bs::TorrentStatus::Error:
        return "Error";
    case bs::TorrentStatus::CheckingFiles:
        return "CheckingFiles";
    case bs::TorrentStatus::Downloading:
        return "Downloading";
    case bs::TorrentStatus::DownloadingMetadata:
        return "DownloadingMetadata";
    case bs::TorrentStatus::DownloadingPaused:
        return "DownloadingPaused";
    case bs::TorrentStatus::Uploading:
        return "Uploading";
    case bs::TorrentStatus::UploadingPaused:
        return "UploadingPaused";
    case bs::TorrentStatus::DownloadingQueued:
        return "DownloadingQueued";
    case bs::TorrentStatus::UploadingQueued:
        return "UploadingQueued";
    }
    return "Unknown";
}

std::optional<bs::QueueMove> queue_move_from_name(std::string_view name) {
    if (name == "top") {
        return bs::QueueMove::Top;
    }
    if (name == "up") {
        return bs::QueueMove::Up;
    }
    if (name == "down") {
        return bs::QueueMove::Down;
    }
    if (name == "bottom") {
        return bs::QueueMove::Bottom;
    }
    return std::nullopt;
}

std::string hash_of(Args a) { return std::string(a[0].as_string()); }

// The URL a media player streams one file from, through the web interface.
std::string stream_url(const core::Configuration& config, std::string_view hash, std::int64_t index) {
    namespace web = core::settings::webui;
    if (index < 0 || !web::enabled.get(config)) {
        return {};
    }
    const auto token = core::stream_links::mint_token(hash, static_cast<std::uint64_t>(index));
    if (!token) {
        return {};
    }
    const std::string scheme = web::tls_mode.get(config) == "off" ? "http" : "https";
    return scheme + "://127.0.0.1:" + std::to_string(web::port.get_in_range(config)) + "/api/torrents/" +
           std::string(hash) + "/files/" + std::to_string(index) + "/stream?token=" + *token;
}

}  // namespace

Value torrent_to_map(const bs::TorrentSummary& row) {
    rhai::Map m;
    m.insert_or_assign("hash", Value(row.info_hash));
    m.insert_or_assign("name", Value(row.name));
    m.insert_or_assign("save_path", Value(row.save_path));
    m.insert_or_assign("label", Value(row.label));
    m.insert_or_assign("progress", Value(static_cast<double>(row.progress)));
    m.insert_or_assign("ratio", Value(static_cast<double>(row.ratio)));
    m.insert_or_assign("paused", Value(row.paused));
    m.insert_or_assign("error", Value(row.error));
    m.insert_or_assign("size", unsigned_value(row.size));
    m.insert_or_assign("remaining", unsigned_value(row.remaining));
    m.insert_or_assign("downloaded", unsigned_value(row.downloaded));
    m.insert_or_assign("uploaded", unsigned_value(row.uploaded));
    m.insert_or_assign("download_rate", unsigned_value(row.download_rate));
    m.insert_or_assign("upload_rate", unsigned_value(row.upload_rate));
    m.insert_or_assign("peers", unsigned_value(row.peers));
    m.insert_or_assign("seeds", unsigned_value(row.seeds));
    m.insert_or_assign("queue_position", Value(row.queue_position));
    m.insert_or_assign("state", Value(state_name(row.state)));
    return Value(std::move(m));
}

std::vector<FileRow> file_rows(const bs::Session& service, const core::Configuration& config,
                               std::string_view info_hash) {
    const auto stored = core::database::torrent_file_priorities(config.database(), info_hash);
    std::vector<FileRow> out;
    for (const auto& f : service.files(info_hash)) {
        FileRow row{f.index, f.path, f.length, f.progress, 1};
        if (stored) {
            if (const auto it = stored->find(static_cast<std::int64_t>(f.index)); it != stored->end()) {
                row.priority = it->second;
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

namespace detail {

void install_read(rhai::Engine& engine, const Service& service, const core::Configuration& config) {
    add(engine, "torrents", {}, [service](Args) {
        rhai::Array out;
        for (const auto& row : service->torrents(service->labels())) {
            out.push_back(torrent_to_map(row));
        }
        return Value(std::move(out));
    });
    add(engine, "torrent", {Kind::String}, [service](Args a) {
        const auto row = service->torrent(a[0].as_string());
        return row ? torrent_to_map(*row) : Value();
    });
    add(engine, "exists", {Kind::String}, [service](Args a) { return Value(service->contains(a[0].as_string())); });
    add(engine, "files", {Kind::String}, [service, config](Args a) {
        rhai::Array out;
        for (const auto& f : file_rows(*service, config, a[0].as_string())) {
            rhai::Map m;
            m.insert_or_assign("index", unsigned_value(f.index));
            m.insert_or_assign("name", Value(f.name));
            m.insert_or_assign("length", unsigned_value(f.length));
            m.insert_or_assign("progress", Value(static_cast<double>(f.progress)));
            m.insert_or_assign("priority", Value(f.priority));
            out.emplace_back(std::move(m));
        }
        return Value(std::move(out));
    });
    add(engine, "peers", {Kind::String}, [service](Args a) {
        rhai::Array out;
        for (const auto& p : service->peers(a[0].as_string())) {
            rhai::Map m;
            m.insert_or_assign("addr", Value(p.addr));
            m.insert_or_assign("state", Value(p.state));
            m.insert_or_assign("fetched_bytes", unsigned_value(p.fetched_bytes));
            m.insert_or_assign("pieces", Value(static_cast<std::int64_t>(p.pieces)));
            out.emplace_back(std::move(m));
        }
        return Value(std::move(out));
    });
    add(engine, "trackers", {Kind::String}, [service](Args a) {
        rhai::Array out;
        for (const auto& tier : service->trackers(a[0].as_string())) {
            for (const auto& url : tier) {
                out.emplace_back(url);
            }
        }
        return Value(std::move(out));
    });
    add(engine, "share_limits", {Kind::String}, [config](Args a) {
        const auto limits = core::database::torrent_share_limits(config.database(), a[0].as_string());
        rhai::Map m;
        m.insert_or_assign("ratio", limits && limits->ratio_limit ? Value(*limits->ratio_limit) : Value());
        m.insert_or_assign("seed_minutes",
                           limits && limits->seed_time_limit ? Value(*limits->seed_time_limit) : Value());
        return Value(std::move(m));
    });
    add(engine, "magnet_uri", {Kind::String}, [service](Args a) {
        const auto row = service->torrent(a[0].as_string());
        return row ? Value(bs::magnet_uri(a[0].as_string(), row->name)) : Value("");
    });
    add(engine, "stream_url", {Kind::String, Kind::Int},
        [config](Args a) { return Value(stream_url(config, a[0].as_string(), a[1].as_int())); });
    add(engine, "dht_nodes", {},
        [service](Args) { return Value(static_cast<std::int64_t>(service->engine_stats().dht_nodes.value_or(0))); });
    add(engine, "listen_port", {},
        [service](Args) { return Value(static_cast<std::int64_t>(service->engine_stats().listen_port.value_or(0))); });
    add(engine, "session_rates", {}, [service](Args) {
        const auto rates = service->engine_stats().rates;
        rhai::Map m;
        m.insert_or_assign("download", unsigned_value(rates.download));
        m.insert_or_assign("upload", unsigned_value(rates.upload));
        return Value(std::move(m));
    });
}

void install_control(rhai::Engine& engine, const Service& service) {
    add(engine, "pause", {Kind::String}, [service](Args a) {
        service->pause(hash_of(a));
        return Value();
    });
    add(engine, "resume", {Kind::String}, [service](Args a) {
        service->resume(hash_of(a));
        return Value();
    });
    add(engine, "recheck", {Kind::String}, [service](Args a) {
        service->recheck(hash_of(a));
        return Value();
    });
    add(engine, "reannounce", {Kind::String}, [service](Args a) {
        service->reannounce(hash_of(a));
        return Value();
    });
    add(engine, "queue_move", {Kind::String, Kind::String}, [service](Args a) {
        const auto step = queue_move_from_name(a[1].as_string());
        if (!step) {
            return Value(false);
        }
        service->queue_move(hash_of(a), *step);
        return Value(true);
    });
    add(engine, "set_file_priority", {Kind::String, Kind::Int, Kind::Int}, [service](Args a) {
        if (a[1].as_int() >= 0) {
            service->set_file_priority(a[0].as_string(), static_cast<std::size_t>(a[1].as_int()), a[2].as_int());
        }
        return Value();
    });
    add_storing(engine, "set_share_limits", {Kind::String, Kind::Any, Kind::Any}, [service](Args a) {
        const auto ratio = a[1].is_float() ? std::optional<double>(a[1].as_float()) : std::nullopt;
        const auto minutes = a[2].is_int() ? std::optional<std::int64_t>(a[2].as_int()) : std::nullopt;
        // Both are tried; the first refusal is the one told.
        auto ratio_stored = service->set_ratio_limit(a[0].as_string(), ratio);
        auto minutes_stored = service->set_seed_time_limit(a[0].as_string(), minutes);
        return ratio_stored ? minutes_stored : ratio_stored;
    });
}

void install_remove(rhai::Engine& engine, const Service& service) {
    add(engine, "remove", {Kind::String}, [service](Args a) {
        service->remove_torrent(hash_of(a), false);
        return Value();
    });
    add(engine, "remove", {Kind::String, Kind::Bool}, [service](Args a) {
        service->remove_torrent(hash_of(a), a[1].as_bool());
        return Value();
    });
}

void install_trackers(rhai::Engine& engine, const Service& service) {
    add(engine, "add_tracker", {Kind::String, Kind::String, Kind::Int}, [service](Args a) {
        if (a[2].as_int() < 0) {
            return Value(false);
        }
        return Value(service->add_tracker(a[0].as_string(), a[1].as_string(), static_cast<std::size_t>(a[2].as_int())));
    });
    add(engine, "edit_tracker", {Kind::String, Kind::String, Kind::String}, [service](Args a) {
        return Value(service->edit_tracker(a[0].as_string(), a[1].as_string(), a[2].as_string()));
    });
    add(engine, "remove_tracker", {Kind::String, Kind::String}, [service](Args a) {
        service->remove_tracker(a[0].as_string(), a[1].as_string());
        return Value();
    });
}

void install_storage(rhai::Engine& engine, const Service& service) {
    add(engine, "move_storage", {Kind::String, Kind::String}, [service](Args a) {
        service->move_storage(a[0].as_string(), std::string(a[1].as_string()));
        return Value();
    });
    add(engine, "set_location", {Kind::String, Kind::String}, [service](Args a) {
        service->set_location(a[0].as_string(), a[1].as_string());
        return Value();
    });
}

void install_labels(rhai::Engine& engine, const Service& service) {
    add_storing(engine, "set_label", {Kind::String, Kind::Int}, [service](Args a) {
        const std::int64_t id = a[1].as_int();
        const bool fits =
            id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max();
        return service->set_label(a[0].as_string(),
                                  fits ? std::optional<std::int32_t>(static_cast<std::int32_t>(id)) : std::nullopt);
    });
    add_storing(engine, "clear_label", {Kind::String},
                [service](Args a) { return service->set_label(a[0].as_string(), std::nullopt); });
}

}  // namespace detail

}  // namespace plugins::api
