#include "session/add_steps.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/url/parse.hpp>

#include "detail/text_decode.hpp"
#include "session_persistence/session_persistence.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/magnet.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace swarmkeep::session {

namespace bc = swarmkeep_bencode;

namespace {

constexpr std::string_view k_log_target = "swarmkeep::session";

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> parsed_urls(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts) {
        if (is_url(text)) {
            out.push_back(text);
        }
    }
    return out;
}

// A name from the info dictionary or the magnet link, read as a relative path
// (either slash separates) of plain components only: no root, drive or UNC
// prefix, no "..", no leading ".".
base::Result<std::filesystem::path> checked_relative_name(std::string_view candidate) {
    const auto traversal = [] { return base::fail("path traversal in torrent name detected"); };
    if (candidate.empty() || candidate.front() == '/' || candidate.front() == '\\') {
        return traversal();
    }
    if (candidate.size() >= 2 && candidate[1] == ':' &&
        ((candidate[0] >= 'a' && candidate[0] <= 'z') || (candidate[0] >= 'A' && candidate[0] <= 'Z'))) {
        return traversal();
    }
    std::filesystem::path out;
    bool first = true;
    std::size_t start = 0;
    while (start <= candidate.size()) {
        std::size_t end = candidate.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = candidate.size();
        }
        const std::string_view part = candidate.substr(start, end - start);
        if (part == "..") {
            return traversal();
        }
        if (part == ".") {
            // Only a leading "." survives path parsing, and it is refused.
            if (first) {
                return traversal();
            }
        } else if (!part.empty()) {
            out /= std::string(part);
            first = false;
        }
        start = end + 1;
    }
    if (out.empty()) {
        return traversal();
    }
    return out;
}

}  // namespace

base::Result<bc::Magnet> read_magnet_link(std::string_view text) {
    auto magnet = bc::parse_magnet(text);
    if (!magnet) {
        return base::fail(base::Error("provided path is not a valid magnet URL", std::move(magnet.error())));
    }
    if (!magnet->info_hash_v1) {
        return base::fail("magnet link didn't contain a BTv1 infohash");
    }
    return magnet;
}

base::Result<UrlKind> classify_add_url(std::string_view text) {
    if (text.size() >= 7 && text.starts_with("magnet:")) {
        return UrlKind::Magnet;
    }
    if (text.size() == 40 && std::all_of(text.begin(), text.end(), is_hex_digit)) {
        return UrlKind::Magnet;
    }
    if (text.starts_with("http://") || text.starts_with("https://")) {
        return UrlKind::Download;
    }
    return base::fail("unsupported URL " + base::debug_quoted(text) + ". Supporting magnet:, http:, and https");
}

bool is_url(std::string_view text) { return boost::urls::parse_absolute_uri(text).has_value(); }

base::Result<PreparedAdd> prepare_magnet(std::string_view text, AddParams& params) {
    auto magnet = read_magnet_link(text);
    if (!magnet) {
        return base::fail(std::move(magnet.error()));
    }
    if (magnet->select_only && !params.only_files) {
        params.only_files.emplace(magnet->select_only->begin(), magnet->select_only->end());
    }
    PreparedAdd prepared;
    prepared.trackers = parsed_urls(magnet->trackers);
    prepared.name = magnet->name;
    prepared.info_hash = *magnet->info_hash_v1;
    return prepared;
}

std::optional<std::string> tracker_url_text(bc::ByteView bytes) {
    const std::string_view text = bc::as_text(bytes);
    if (!detail::is_valid_utf8(text)) {
        log::warn(k_log_target, "cannot parse tracker url as utf-8, ignoring");
        return std::nullopt;
    }
    return std::string(text);
}

TorrentTrackers torrent_trackers(const bc::TorrentMetaV1& torrent, const AddParams& params) {
    TorrentTrackers out;

    // The flat list: the announce-list when any tier holds an entry, else announce.
    std::vector<bc::ByteView> raw;
    const bool any_tier = std::any_of(torrent.announce_list.begin(), torrent.announce_list.end(),
                                      [](const auto& tier) { return !tier.empty(); });
    if (any_tier) {
        for (const auto& tier : torrent.announce_list) {
            raw.insert(raw.end(), tier.begin(), tier.end());
        }
    } else if (torrent.announce) {
        raw.push_back(*torrent.announce);
    }
    std::set<std::string_view> seen;
    for (const auto bytes : raw) {
        if (!seen.insert(bc::as_text(bytes)).second) {
            continue;
        }
        if (auto text = tracker_url_text(bytes)) {
            out.flat.push_back(std::move(*text));
        }
    }
    if (params.trackers) {
        if (params.replace_trackers) {
            out.flat = *params.trackers;
        } else {
            out.flat.insert(out.flat.end(), params.trackers->begin(), params.trackers->end());
        }
    }

    // The tiers: parsed URLs only, empty tiers dropped.
    for (const auto& tier : torrent.announce_list) {
        std::vector<std::string> urls;
        for (const auto bytes : tier) {
            const std::string_view text = bc::as_text(bytes);
            if (detail::is_valid_utf8(text) && is_url(text)) {
                urls.emplace_back(text);
            }
        }
        if (!urls.empty()) {
            out.tiers.push_back(std::move(urls));
        }
    }
    if (!params.trackers) {
        return out;
    }
    const std::vector<std::string> caller = parsed_urls(*params.trackers);
    const auto in_any_tier = [&out](const std::string& url) {
        return std::any_of(out.tiers.begin(), out.tiers.end(),
                           [&url](const auto& tier) { return contains_text(tier, url); });
    };
    std::vector<std::string> extra;
    if (params.tracker_tiers) {
        out.tiers.clear();
        for (const auto& tier : *params.tracker_tiers) {
            auto urls = parsed_urls(tier);
            if (!urls.empty()) {
                out.tiers.push_back(std::move(urls));
            }
        }
        return out;
    }
    if (params.replace_trackers) {
        TrackerTiers kept;
        for (auto& tier : out.tiers) {
            std::vector<std::string> urls;
            for (auto& url : tier) {
                if (contains_text(caller, url)) {
                    urls.push_back(std::move(url));
                }
            }
            if (!urls.empty()) {
                kept.push_back(std::move(urls));
            }
        }
        out.tiers = std::move(kept);
    }
    for (const auto& url : caller) {
        if (!in_any_tier(url)) {
            extra.push_back(url);
        }
    }
    if (!extra.empty()) {
        out.tiers.push_back(std::move(extra));
    }
    return out;
}

base::Result<PreparedTorrentFile> prepare_torrent_file(const AddTorrentFileBytes& file, const AddParams& params) {
    const TorrentBytesBuffer& bytes = file.bytes;
    if (!bytes) {
        return base::fail(base::Error("error decoding torrent", base::Error("empty torrent file")));
    }
    // A reading of other bytes than these would hand out views into the wrong buffer.
    const bool read_already =
        file.metainfo && file.metainfo->bytes.data() == bytes->data() && file.metainfo->bytes.size() == bytes->size();
    base::Result<bc::TorrentMetaV1> own;
    if (!read_already) {
        own = bc::parse_torrent(*bytes);
        if (!own) {
            return base::fail(base::Error("error decoding torrent", std::move(own.error())));
        }
    }
    const bc::TorrentMetaV1* torrent = read_already ? file.metainfo.get() : &*own;
    TorrentTrackers trackers = torrent_trackers(*torrent, params);
    std::optional<std::string> encoding;
    if (torrent->encoding) {
        encoding = bc::to_string(*torrent->encoding);
    }
    // The parse's raw info is a view into the bytes it read.
    const auto info_offset = static_cast<std::size_t>(torrent->info.raw.data() - bytes->data());
    auto metadata = TorrentMetadata::create_within(*bytes, info_offset, torrent->info.raw.size(), std::move(encoding));
    if (!metadata) {
        return std::unexpected(std::move(metadata.error()));
    }
    PreparedTorrentFile out;
    out.prepared.metadata = std::move(*metadata);
    out.prepared.trackers = parsed_urls(trackers.flat);
    out.prepared.info_hash = torrent->info_hash;
    out.file_info_hash = torrent->info_hash;
    out.tiers = std::move(trackers.tiers);
    return out;
}

base::Result<PreparedTorrentFile> prepare_torrent_file(TorrentBytesBuffer bytes, const AddParams& params) {
    return prepare_torrent_file(AddTorrentFileBytes{std::move(bytes), nullptr}, params);
}

base::Status apply_overrides(PreparedAdd& prepared, const AddParams& params) {
    if (params.info_hash_override) {
        prepared.info_hash = *params.info_hash_override;
    }
    if (params.info_bytes_override && prepared.metadata) {
        prepared.metadata = prepared.metadata->with_raw_info(params.info_bytes_override);
    }
    return {};
}

base::Result<std::optional<std::vector<std::size_t>>> select_only_files(
    const TorrentMetadata& metadata, const std::optional<std::vector<std::size_t>>& only_files,
    const std::optional<std::string>& only_files_regex, bool list_only) {
    using Selection = std::optional<std::vector<std::size_t>>;
    if (only_files && only_files_regex) {
        return base::fail("only_files and only_files_regex are mutually exclusive");
    }
    const auto& files = metadata.files();
    if (only_files) {
        for (const std::size_t index : *only_files) {
            if (index >= files.size()) {
                return base::fail(fmt::format("file id {} is out of range", index));
            }
        }
        return Selection(*only_files);
    }
    if (!only_files_regex) {
        return Selection();
    }
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 regex(*only_files_regex, options);
    if (!regex.ok()) {
        return base::fail(base::Error("filename regex is incorrect", base::Error(regex.error())));
    }
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (RE2::PartialMatch(files[i].relative_filename.string(), regex)) {
            selected.push_back(i);
        }
    }
    if (selected.empty()) {
        return base::fail("none of the filenames match the given regex");
    }
    if (!list_only) {
        for (const std::size_t i : selected) {
            log::info(k_log_target, "will download filename={}", files[i].relative_filename.string());
        }
    }
    return Selection(std::move(selected));
}

base::Result<std::optional<std::filesystem::path>> default_sub_folder_name(
    const TorrentMetadata& metadata, const std::optional<std::string>& magnet_name) {
    using Name = std::optional<std::filesystem::path>;
    const auto& files = metadata.files();
    if (!metadata.has_own_folder()) {
        return Name();
    }
    std::optional<std::string> candidate = metadata.name();
    if (!candidate && magnet_name && !magnet_name->empty()) {
        candidate = magnet_name;
    }
    if (candidate) {
        auto checked = checked_relative_name(*candidate);
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return Name(std::move(*checked));
    }
    std::size_t largest = 0;
    for (std::size_t i = 1; i < files.size(); ++i) {
        if (files[i].length >= files[largest].length) {
            largest = i;
        }
    }
    const std::filesystem::path file_name = files[largest].relative_filename.filename();
    const std::string stem = file_name.stem().string();
    if (stem.empty()) {
        return base::fail("can't determine longest filename");
    }
    return Name(std::filesystem::path(stem));
}

base::Result<std::filesystem::path> choose_output_folder(const std::filesystem::path& session_default,
                                                         const AddParams& params,
                                                         const std::optional<std::filesystem::path>& name) {
    if (params.output_folder && params.sub_folder) {
        return base::fail("you can't provide both output_folder and sub_folder");
    }
    if (params.sub_folder) {
        return session_default / *params.sub_folder;
    }
    if (params.output_folder) {
        std::filesystem::path folder(*params.output_folder);
        if (name && params.append_default_sub_folder) {
            // A folder that already carries the torrent's name is not nested again.
            std::filesystem::path trimmed = folder;
            if (!trimmed.has_filename()) {
                trimmed = trimmed.parent_path();
            }
            if (trimmed.filename() != *name) {
                folder /= *name;
            }
        }
        return folder;
    }
    return name ? session_default / *name : session_default;
}

}  // namespace swarmkeep::session

namespace swarmkeep::session {

base::Result<RestoredAdd> restored_add_request(TorrentId id, const session_persistence::SerializedTorrent& record) {
    auto source = session_persistence::re_add_source(record);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    RestoredAdd out;
    if (const auto* bytes = std::get_if<session_persistence::TorrentBytes>(&*source)) {
        out.source = AddTorrentFileBytes{*bytes};
        out.params.already_stored = true;
        // A magnet still fetching its metadata has nothing to seed yet.
        out.params.wait_for_first_peer = !record.is_paused;
    } else {
        out.source = AddUrl{std::get<std::string>(*source)};
    }
    out.params.trackers.emplace(record.trackers.get().begin(), record.trackers.get().end());
    out.params.replace_trackers = true;
    // The folder's bytes as stored: a folder that is not UTF-8 still names the same place.
    out.params.output_folder = record.output_folder.string();
    out.params.only_files = record.only_files;
    out.params.paused = record.is_paused;
    out.params.allow_overwrite = true;
    out.params.preferred_id = id;
    return out;
}

}  // namespace swarmkeep::session
