#include "bittorrent/migrate.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "bittorrent/v2.hpp"
#include "bittorrent/wren_import.hpp"
#include "core/bencode_scan.hpp"
#include "core/detail/database_text.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent::migrate {

namespace fs = std::filesystem;
namespace scan = core::bencode_scan;
using swarmkeep::base::Error;
using swarmkeep::base::fail;

namespace {

struct SourceInfo {
    std::string_view display;
    std::string_view folder;
    std::string_view marker;
};

constexpr std::array<SourceInfo, 5> sources{{
    {"Wrenfield", "Wrenfield", "Wrenfield.sqlite"},
    {"qBittorrent", "qBittorrent", "BT_backup"},
    {"\xC2\xB5Torrent", "uTorrent", "resume.dat"},
    {"BitComet", "BitComet", "torrents"},
    {"Transmission", "transmission", "torrents"},
}};

const SourceInfo& info_of(MigrationSource source) noexcept { return sources.at(static_cast<std::size_t>(source)); }

scan::ByteView view(std::string_view bytes) noexcept { return swarmkeep_bencode::as_bytes(bytes); }

// The whole file, or why it could not be read.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        return std::unexpected(std::string("read error"));
    }
    return std::move(out).str();
}

std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return fs::path(value);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<std::string> text_of(std::string_view dict, std::string_view key) {
    const auto raw = scan::dict_value(view(dict), key);
    return raw ? scan::read_text(*raw) : std::nullopt;
}

// The first element of a list value when it is a non-empty text.
std::optional<std::string> first_text(std::string_view dict, std::string_view key) {
    const auto raw = scan::dict_value(view(dict), key);
    if (!raw || raw->size() < 2 || (*raw)[0] != std::byte{'l'}) {
        return std::nullopt;
    }
    return scan::read_text(raw->subspan(1, raw->size() - 2));
}

std::string entry_name(const fs::path& path) { return path.filename().string(); }

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// --- BitComet's XML: the first value that looks like a folder and is named like one.

struct XmlScan {
    std::string last_name;
    std::string text;
    std::optional<std::string> preferred;
    std::optional<std::string> fallback;
    XML_Parser parser = nullptr;
};

std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool names_a_folder(std::string_view name) {
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return std::ranges::any_of(std::array<std::string_view, 5>{"path", "dir", "folder", "save", "location"},
                               [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

void offer(XmlScan& s, std::string_view name, std::string_view raw_value) {
    if (s.preferred) {
        return;
    }
    const std::string_view value = core::detail::trim_whitespace(raw_value);
    const bool looks_like_path =
        value.size() >= 2 && value.find("://") == std::string_view::npos &&
        ((is_ascii_letter(value[0]) && value[1] == ':') || value.starts_with("\\\\") || value.starts_with("/"));
    if (!looks_like_path) {
        return;
    }
    if (names_a_folder(name)) {
        s.preferred = std::string(value);
        XML_StopParser(s.parser, XML_FALSE);
    } else if (!s.fallback) {
        s.fallback = std::string(value);
    }
}

void flush_text(XmlScan& s) {
    if (!s.text.empty()) {
        const std::string text = std::move(s.text);
        s.text.clear();
        offer(s, s.last_name, text);
    }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& s = *static_cast<XmlScan*>(data);
    flush_text(s);
    s.last_name = std::string(local_name(name));
    for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        offer(s, local_name(attributes[i]), attributes[i + 1]);
    }
}

void XMLCALL on_end(void* data, const XML_Char*) { flush_text(*static_cast<XmlScan*>(data)); }

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    static_cast<XmlScan*>(data)->text.append(text, static_cast<std::size_t>(length));
}

std::optional<std::string> bitcomet_save_path(const std::string& xml) {
    XmlScan s;
    s.parser = XML_ParserCreate(nullptr);
    if (s.parser == nullptr) {
        return std::nullopt;
    }
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetCharacterDataHandler(s.parser, on_text);
    // A failed parse keeps what was offered before the error.
    if (XML_Parse(s.parser, xml.data(), static_cast<int>(std::min<std::size_t>(xml.size(), INT32_MAX)), XML_TRUE) ==
        XML_STATUS_OK) {
        flush_text(s);
    }
    XML_ParserFree(s.parser);
    return s.preferred ? s.preferred : s.fallback;
}

// uTorrent's "path" names the data itself: its folder is the save folder.
std::optional<std::string> utorrent_save_path(std::string text) {
    while (!text.empty() && is_separator(text.back())) {
        text.pop_back();
    }
    const auto last = text.find_last_of("\\/");
    if (last == std::string::npos || last == 0) {
        return std::nullopt;
    }
    std::string folder = text.substr(0, last);
    if (folder.back() == ':') {
        folder += '\\';
    }
    return folder;
}

ItemResult utorrent_item(const fs::path& folder, std::string_view key, std::string_view entry) {
    const fs::path named(std::string{key});
    const fs::path torrent = named.is_absolute() ? named : folder / named;
    auto bytes = read_whole(torrent);
    if (!bytes) {
        return std::unexpected("cannot read " + torrent.string() + ": " + bytes.error());
    }
    std::optional<std::string> save_path;
    if (auto path = text_of(entry, "path")) {
        save_path = utorrent_save_path(std::move(*path));
    }
    auto label = text_of(entry, "label");
    if (!label) {
        label = first_text(entry, "labels");
    }
    return torrent_item(std::move(*bytes), std::move(save_path), std::move(label));
}

// Every file of the folder with exactly that extension, in listing order.
Result<std::vector<fs::path>> list_folder(const fs::path& folder, std::string_view extension) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return fail(Error("reading " + folder.string(), Error(ec.message())));
    }
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        if (it->path().extension() == extension) {
            files.push_back(it->path());
        }
    }
    return files;
}

}  // namespace

void ScanResult::skip(std::string entry, std::string reason) {
    ++skipped;
    problems.push_back(Problem{std::move(entry), std::move(reason)});
}

std::string_view display_name(MigrationSource source) noexcept { return info_of(source).display; }
std::string_view folder_name(MigrationSource source) noexcept { return info_of(source).folder; }
std::string_view data_marker(MigrationSource source) noexcept { return info_of(source).marker; }

std::optional<fs::path> default_source(MigrationSource source) {
    const auto local = env_folder("LOCALAPPDATA");
    const auto roaming = env_folder("APPDATA");
    switch (source) {
    case MigrationSource::Wrenfield:
        if (local && is_file(*local / "Wrenfield" / "Wrenfield.sqlite")) {
            return *local / "Wrenfield" / "Wrenfield.sqlite";
        }
        return std::nullopt;
    case MigrationSource::QBittorrent:
        if (roaming && is_dir(*roaming / "qBittorrent" / "BT_backup")) {
            return *roaming / "qBittorrent";
        }
        return std::nullopt;
    case MigrationSource::UTorrent:
        for (const char* name : {"uTorrent", "BitTorrent"}) {
            if (roaming && is_file(*roaming / name / "resume.dat")) {
                return *roaming / name;
            }
        }
        return std::nullopt;
    case MigrationSource::BitComet:
        if (roaming && is_dir(*roaming / "BitComet" / "torrents")) {
            return *roaming / "BitComet";
        }
        return std::nullopt;
    case MigrationSource::Transmission:
        for (const char* name : {"transmission", "transmission-daemon"}) {
            if (local && is_dir(*local / name / "torrents")) {
                return *local / name;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool looks_like_source(MigrationSource source, const fs::path& path) {
    if (source == MigrationSource::Wrenfield) {
        return is_file(path);
    }
    return path_exists(path / std::string(data_marker(source)));
}

std::optional<fs::path> resolve_source(MigrationSource source, const fs::path& picked) {
    std::vector<fs::path> candidates;
    if (source == MigrationSource::Wrenfield) {
        candidates.push_back(picked / "Wrenfield.sqlite");
    }
    candidates.push_back(picked);
    candidates.push_back(picked / std::string(folder_name(source)));
    if (picked.has_parent_path() && picked.parent_path() != picked) {
        candidates.push_back(picked.parent_path());
    }
    if (source == MigrationSource::Wrenfield) {
        candidates.push_back(picked / "Wrenfield" / "Wrenfield.sqlite");
    }
    for (const auto& candidate : candidates) {
        if (looks_like_source(source, candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> checked_save_path(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const bool posix = text.front() == '/';
    const bool drive = text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
    const bool unc = text.starts_with("\\\\");
    if (!posix && !drive && !unc) {
        return std::nullopt;
    }
    // Both separators count: the folder may come from a Windows client.
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of("\\/", start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "." || part == "..") {
            return std::nullopt;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return std::string(text);
}

std::expected<std::optional<std::string>, std::string> checked_item_folder(std::optional<std::string> save_path) {
    if (!save_path) {
        return std::nullopt;
    }
    auto checked = checked_save_path(*save_path);
    if (!checked) {
        return std::unexpected("the save folder " + swarmkeep::base::debug_quoted(*save_path) +
                               " is not an absolute folder");
    }
    return checked;
}

ItemResult torrent_item(std::string bytes, std::optional<std::string> save_path,
                        std::optional<std::string> label_name) {
    const auto info = scan::dict_value(view(bytes), "info");
    if (!info) {
        return std::unexpected(std::string("the torrent file has no info dictionary"));
    }
    const auto hashes = v2::info_hashes(*info);
    std::optional<std::string> hash = hashes.v1 ? hashes.v1 : hashes.v2;
    if (!hash) {
        return std::unexpected(std::string("the torrent file has no info hash"));
    }
    auto folder = checked_item_folder(std::move(save_path));
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return ImportItem{.kind = ItemKind::TorrentFile,
                      .source = std::move(bytes),
                      .info_hash = std::move(*hash),
                      .save_path = std::move(*folder),
                      .label_name = std::move(label_name),
                      .label_id = std::nullopt};
}

namespace qbittorrent {

namespace {

using Tiers = std::vector<std::vector<std::string>>;

// The strings of a bencoded list, each call given one element's encoding;
// false when the value is no list that can be walked.
template <class Each>
bool walk_list(scan::ByteView raw, Each each) {
    if (raw.empty() || raw[0] != std::byte{'l'}) {
        return false;
    }
    std::size_t pos = 1;
    while (pos < raw.size() && raw[pos] != std::byte{'e'}) {
        const auto end = scan::skip_value(raw, pos);
        if (!end) {
            return false;
        }
        each(raw.subspan(pos, *end - pos));
        pos = *end;
    }
    return pos < raw.size();
}

// A list of tiers, each a list of URL strings (libtorrent's "trackers" of a
// resume file, a torrent's "announce-list"); what is not such is left out.
Tiers read_tiers(std::string_view dict, std::string_view key) {
    Tiers out;
    const auto raw = scan::dict_value(view(dict), key);
    if (!raw) {
        return out;
    }
    walk_list(*raw, [&](scan::ByteView tier) {
        std::vector<std::string> urls;
        walk_list(tier, [&](scan::ByteView url) {
            if (auto text = scan::read_text(url)) {
                urls.push_back(std::move(*text));
            }
        });
        out.push_back(std::move(urls));
    });
    return out;
}

// The torrent's own tiers: its announce-list, else its announce as one tier.
Tiers own_tiers(std::string_view torrent) {
    Tiers tiers = read_tiers(torrent, "announce-list");
    if (tiers.empty()) {
        if (auto announce = text_of(torrent, "announce")) {
            tiers.push_back({std::move(*announce)});
        }
    }
    return tiers;
}

// The tiers of `more` whose URLs `known` lacks, each URL once; tiers left
// empty are dropped. The URLs taken join `known`.
Tiers new_tiers(const Tiers& more, std::set<std::string>& known) {
    Tiers out;
    for (const auto& tier : more) {
        std::vector<std::string> kept;
        for (const auto& url : tier) {
            if (!url.empty() && known.insert(url).second) {
                kept.push_back(url);
            }
        }
        if (!kept.empty()) {
            out.push_back(std::move(kept));
        }
    }
    return out;
}

std::string bencoded(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

std::string bencoded(const Tiers& tiers) {
    std::string out = "l";
    for (const auto& tier : tiers) {
        out += 'l';
        for (const auto& url : tier) {
            out += bencoded(url);
        }
        out += 'e';
    }
    out += 'e';
    return out;
}

// The torrent with qBittorrent's tiers after its own: qBittorrent 4.x keeps a
// torrent's trackers in the resume file and saves the .torrent beside it
// without them. Only the top-level announce-list changes (the info dictionary
// and so the info hash stay as they are); the bytes are kept when nothing is new
// or the torrent cannot be walked.
std::string with_resume_trackers(std::string torrent, std::string_view resume) {
    const Tiers own = own_tiers(torrent);
    std::set<std::string> known;
    for (const auto& tier : own) {
        known.insert(tier.begin(), tier.end());
    }
    const Tiers added = new_tiers(read_tiers(resume, "trackers"), known);
    if (added.empty()) {
        return torrent;
    }
    Tiers all = own;
    all.insert(all.end(), added.begin(), added.end());
    constexpr std::string_view k_key = "announce-list";
    std::string out = "d";
    bool placed = false;
    const auto place = [&] {
        out += bencoded(k_key);
        out += bencoded(all);
        placed = true;
    };
    scan::DictWalker walker(view(torrent));
    while (const auto entry = walker.next()) {
        const std::string_view key = swarmkeep_bencode::as_text(entry->key);
        if (key == k_key) {
            continue;
        }
        // Keys stay in byte order, as a torrent's must be.
        if (!placed && key > k_key) {
            place();
        }
        out += bencoded(key);
        out += swarmkeep_bencode::as_text(entry->value);
    }
    if (!walker.closed()) {
        return torrent;
    }
    if (!placed) {
        place();
    }
    out += 'e';
    return out;
}

bool is_unreserved(char c) noexcept {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += k_hex[b >> 4];
            out += k_hex[b & 0xF];
        }
    }
    return out;
}

// The magnet link with qBittorrent's trackers as "tr" parameters (a magnet link
// holds no tiers), each URL once; one the link names already is not repeated.
std::string magnet_with_resume_trackers(std::string magnet, std::string_view resume) {
    std::set<std::string> known;
    for (const auto& tier : new_tiers(read_tiers(resume, "trackers"), known)) {
        for (const auto& url : tier) {
            const std::string param = "tr=" + percent_encoded(url);
            if (magnet.find("&" + param) == std::string::npos && magnet.find("?" + param) == std::string::npos) {
                magnet += (magnet.find('?') == std::string::npos ? "?" : "&") + param;
            }
        }
    }
    return magnet;
}

}  // namespace

ItemResult read_item(const fs::path& fastresume) {
    auto resume = read_whole(fastresume);
    if (!resume) {
        return std::unexpected("cannot read " + fastresume.string() + ": " + resume.error());
    }
    auto save_path = text_of(*resume, "qBt-savePath");
    if (!save_path) {
        save_path = text_of(*resume, "save_path");
    }
    auto label = text_of(*resume, "qBt-category");
    fs::path torrent = fastresume;
    torrent.replace_extension(".torrent");
    if (auto bytes = read_whole(torrent)) {
        return torrent_item(with_resume_trackers(std::move(*bytes), *resume), std::move(save_path), std::move(label));
    }
    auto magnet = text_of(*resume, "qBt-magnetUri");
    if (!magnet) {
        magnet = text_of(*resume, "magnet-uri");
    }
    if (!magnet) {
        return std::unexpected(std::string("no torrent file beside it and no magnet link in it"));
    }
    *magnet = magnet_with_resume_trackers(std::move(*magnet), *resume);
    const auto hashes = v2::magnet_info_hashes(*magnet);
    std::string hash;
    if (hashes.v1) {
        hash = hashes.v1->to_hex();
    } else if (hashes.v2) {
        hash = swarmkeep_bencode::to_hex(hashes.v2->bytes().first(20));
    } else {
        return std::unexpected(std::string("the magnet link has no info hash"));
    }
    auto folder = checked_item_folder(std::move(save_path));
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return ImportItem{.kind = ItemKind::Magnet,
                      .source = std::move(*magnet),
                      .info_hash = std::move(hash),
                      .save_path = std::move(*folder),
                      .label_name = std::move(label),
                      .label_id = std::nullopt};
}

}  // namespace qbittorrent

namespace utorrent {

Result<ScanResult> scan(const fs::path& folder, const std::atomic<bool>& cancel) {
    const fs::path file = folder / "resume.dat";
    auto bytes = read_whole(file);
    if (!bytes) {
        return fail(Error("reading " + file.string(), Error(bytes.error())));
    }
    ScanResult result;
    if (bytes->empty() || bytes->front() != 'd') {
        return result;
    }
    scan::DictWalker walker(view(*bytes));
    for (;;) {
        if (cancel.load()) {
            return result;
        }
        const auto entry = walker.next();
        if (!entry) {
            break;
        }
        const std::string key(swarmkeep_bencode::as_text(entry->key));
        if (key.find(".torrent") == std::string::npos) {
            continue;
        }
        auto item = utorrent_item(folder, key, swarmkeep_bencode::as_text(entry->value));
        if (item) {
            result.items.push_back(std::move(*item));
        } else {
            result.skip(key, std::move(item.error()));
        }
    }
    if (!walker.closed()) {
        result.skip(file.filename().string(), "the rest of the file is not valid bencoded data");
    }
    return result;
}

}  // namespace utorrent

namespace bitcomet {

ItemResult read_item(const fs::path& torrent) {
    auto bytes = read_whole(torrent);
    if (!bytes) {
        return std::unexpected("cannot read " + torrent.string() + ": " + bytes.error());
    }
    fs::path xml = torrent;
    xml.replace_extension(".xml");
    std::optional<std::string> save_path;
    if (auto text = read_whole(xml)) {
        save_path = bitcomet_save_path(*text);
    }
    return torrent_item(std::move(*bytes), std::move(save_path), std::nullopt);
}

}  // namespace bitcomet

namespace transmission {

ItemResult read_item(const fs::path& folder, const fs::path& torrent) {
    auto bytes = read_whole(torrent);
    if (!bytes) {
        return std::unexpected("cannot read " + torrent.string() + ": " + bytes.error());
    }
    const fs::path resume_file = folder / "resume" / (torrent.stem().string() + ".resume");
    const std::string resume = read_whole(resume_file).value_or(std::string());
    return torrent_item(std::move(*bytes), text_of(resume, "destination"), first_text(resume, "labels"));
}

}  // namespace transmission

Result<ScanResult> read_source(MigrationSource source, const fs::path& location, const std::atomic<bool>& cancel) {
    if (source == MigrationSource::Wrenfield) {
        return wren_import::scan(location, cancel);
    }
    Result<ScanResult> result;
    if (source == MigrationSource::UTorrent) {
        result = utorrent::scan(location, cancel);
    } else {
        const bool qbt = source == MigrationSource::QBittorrent;
        const fs::path folder = location / (qbt ? "BT_backup" : "torrents");
        auto files = list_folder(folder, qbt ? ".fastresume" : ".torrent");
        if (!files) {
            return fail(std::move(files.error()));
        }
        result.emplace();
        for (const auto& file : *files) {
            if (cancel.load()) {
                break;
            }
            ItemResult item = qbt                                   ? qbittorrent::read_item(file)
                              : source == MigrationSource::BitComet ? bitcomet::read_item(file)
                                                                    : transmission::read_item(location, file);
            if (item) {
                result->items.push_back(std::move(*item));
            } else {
                result->skip(entry_name(file), std::move(item.error()));
            }
        }
    }
    if (result) {
        std::ranges::stable_sort(result->items, {}, &ImportItem::info_hash);
    }
    return result;
}

}  // namespace bittorrent::migrate
