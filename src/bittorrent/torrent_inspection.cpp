// Torrent file inspection.
#include "bittorrent/torrent_inspection.hpp"

#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>

#include <unicode/ucsdet.h>

#include "bittorrent/detail/text.hpp"
#include "bittorrent/text_encoding.hpp"
#include "bittorrent/v2.hpp"
#include "core/bencode_scan.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace bittorrent::session {

namespace {

namespace scan = core::bencode_scan;
namespace te = text_encoding;
using swarmkeep_bencode::ByteView;
using Out = std::expected<TorrentInspection, std::string>;

constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";
constexpr std::string_view k_prefix = "Failed to parse torrent file: ";

Out failure(std::string reason) { return Out(std::unexpect, std::string(k_prefix) + reason); }

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Why a decoded file name or path component cannot be a file's name on disk,
// by the rule the engine adds torrents by (one plain name under either
// separator): none when it can. ".." and separators are refused before this.
std::optional<std::string> component_refusal(std::string_view part) {
    if (part.empty()) {
        return "empty component in filename";
    }
    if (part == ".") {
        return "\".\" component in filename";
    }
    if (part.find('\0') != std::string_view::npos) {
        return "NUL character in filename";
    }
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (part.size() >= 2 && letter(part[0]) && part[1] == ':') {
        return "suspicious drive prefix in filename";
    }
    return std::nullopt;
}

// The elements of a bencoded list, each as its whole encoding.
std::optional<std::vector<ByteView>> list_items(ByteView list) {
    if (list.empty() || list[0] != std::byte{'l'}) {
        return std::nullopt;
    }
    std::vector<ByteView> out;
    std::size_t pos = 1;
    while (pos < list.size() && list[pos] != std::byte{'e'}) {
        const auto end = scan::skip_value(list, pos);
        if (!end) {
            return std::nullopt;
        }
        out.push_back(list.subspan(pos, *end - pos));
        pos = *end;
    }
    return out;
}

// The layout checks that the platform reader would refuse in its own words.
std::optional<std::string> layout_error(ByteView bytes) {
    const auto info = scan::dict_value(bytes, "info");
    if (!info) {
        return std::nullopt;  // the reader says why
    }
    const auto length = scan::dict_value(*info, "length");
    const auto files = scan::dict_value(*info, "files");
    if (length.has_value() == files.has_value()) {
        return "torrent can't be both in single and multi-file mode";
    }
    if (length) {
        if (scan::read_int(*length) == 0) {
            return "torrent with 0 length is useless";
        }
        return std::nullopt;
    }
    const auto items = list_items(*files);
    if (!items) {
        return std::nullopt;
    }
    // Lengths are never negative, so the total is 0 exactly when no file has data.
    bool any_data = false;
    for (const auto& item : *items) {
        if (auto l = scan::dict_value(item, "length")) {
            any_data = any_data || scan::read_int(*l).value_or(0) > 0;
        }
    }
    if (!any_data) {
        return "torrent with 0 length is useless";
    }
    return std::nullopt;
}

struct Decoder {
    te::Encoding encoding = te::Encoding::utf8;

    // The component as text; none when its bytes are not valid in its encoding.
    [[nodiscard]] std::optional<std::string> decode(ByteView raw) const {
        const auto starts = [&](std::initializer_list<unsigned> mark) {
            if (raw.size() < mark.size()) {
                return false;
            }
            std::size_t i = 0;
            for (unsigned m : mark) {
                if (raw[i++] != std::byte(m)) {
                    return false;
                }
            }
            return true;
        };
        if (starts({0xEF, 0xBB, 0xBF})) {
            return strict(te::Encoding::utf8, raw.subspan(3));
        }
        if (starts({0xFF, 0xFE})) {
            return strict(te::Encoding::utf16le, raw.subspan(2));
        }
        if (starts({0xFE, 0xFF})) {
            return strict(te::Encoding::utf16be, raw.subspan(2));
        }
        return strict(encoding, raw);
    }

    [[nodiscard]] static std::optional<std::string> strict(te::Encoding e, ByteView raw) {
        if (e == te::Encoding::utf8) {
            if (!detail::is_valid_utf8(text_of(raw))) {
                return std::nullopt;
            }
            return std::string(text_of(raw));
        }
        if ((e == te::Encoding::utf16le || e == te::Encoding::utf16be) && raw.size() % 2 != 0) {
            return std::nullopt;
        }
        auto text = te::decode(e, raw);
        // A replacement character the bytes did not spell out marks bytes the
        // encoding cannot read.
        if (text.find("\xEF\xBF\xBD") != std::string::npos && text_of(raw).find("\xEF\xBF\xBD") == std::string::npos) {
            return std::nullopt;
        }
        return text;
    }
};

using V1Read = swarmkeep::base::Result<swarmkeep_bencode::TorrentMetaV1>;
using V2Read = v2::Result<std::optional<v2::V2Meta>>;

std::optional<TorrentInspection> v2_only(const V2Read& v2) {
    if (!v2 || !*v2 || (*v2)->info.has_v1) {
        return std::nullopt;
    }
    TorrentInspection out;
    out.name = (*v2)->info.name;
    std::uint64_t index = 0;
    for (const auto& f : (*v2)->info.files) {
        std::string path;
        for (const auto& c : f.components) {
            path += (path.empty() ? "" : "/") + c;
        }
        out.files.push_back(InspectedFile{std::move(path), index++, f.length, false});
        out.total_size += f.length;
    }
    return out;
}

}  // namespace

std::string guess_name_encoding(const std::vector<ByteView>& names) {
    std::string all;
    bool utf8 = true;
    for (const auto& n : names) {
        all.append(text_of(n));
        utf8 = utf8 && detail::is_valid_utf8(text_of(n));
    }
    if (utf8) {
        return "UTF-8";
    }
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    std::string guess = "windows-1252";
    if (U_SUCCESS(status)) {
        ucsdet_setText(detector, all.data(), static_cast<std::int32_t>(all.size()), &status);
        const UCharsetMatch* match = U_SUCCESS(status) ? ucsdet_detect(detector, &status) : nullptr;
        if (match && U_SUCCESS(status)) {
            if (const char* name = ucsdet_getName(match, &status); name && U_SUCCESS(status)) {
                guess = name;
            }
        }
        ucsdet_close(detector);
    }
    return guess;
}

namespace {

// The inspection from the two readings of the bytes; the v1 one is asked for
// only once the layout checks have passed.
template <class ReadV1>
Out inspect(ByteView bytes, const V2Read& v2, ReadV1&& read_v1) {
    if (auto only = v2_only(v2)) {
        return std::move(*only);
    }
    if (auto layout = layout_error(bytes)) {
        return failure(*layout);
    }
    const V1Read& parsed = read_v1();
    if (!parsed) {
        return failure(parsed.error().chain());
    }
    const auto& info = parsed->info;
    if (info.files.empty()) {
        return failure("no files in torrent");
    }
    std::vector<ByteView> names;
    if (info.name) {
        names.push_back(*info.name);
    }
    for (const auto& f : info.files) {
        names.insert(names.end(), f.path.begin(), f.path.end());
    }
    for (const auto& n : names) {
        if (text_of(n) == "..") {
            return failure("path traversal detected, \"..\" in filename");
        }
        if (text_of(n).find_first_of("/\\") != std::string_view::npos) {
            return failure("suspicious separator in filename");
        }
    }
    Decoder decoder;
    decoder.encoding = te::for_label(guess_name_encoding(names)).value_or(te::Encoding::windows_1252);
    if (decoder.encoding == te::Encoding::replacement) {
        decoder.encoding = te::Encoding::windows_1252;
    }

    TorrentInspection out;
    const auto name = info.name ? decoder.decode(*info.name) : std::nullopt;
    out.name = name && !info.name->empty() ? *name : std::string("(unnamed torrent)");
    // Views of the paths kept in out.files, which is reserved up front so that
    // they stay put: a torrent of many small files is not held twice over.
    out.files.reserve(info.files.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(info.files.size());
    std::uint64_t index = 0;
    for (const auto& f : info.files) {
        std::string path;
        if (!info.multi_file) {
            path = info.name ? name.value_or(std::string()) : std::string("torrent-content");
            if (const auto refused = path.empty() ? std::nullopt : component_refusal(path)) {
                return failure(*refused);
            }
        } else {
            for (const auto& c : f.path) {
                auto part = decoder.decode(c);
                if (!part) {
                    break;
                }
                if (const auto refused = component_refusal(*part)) {
                    return failure(*refused);
                }
                // Shown as the platform writes paths, as the files will lie on disk.
                if (!path.empty()) {
                    path += static_cast<char>(std::filesystem::path::preferred_separator);
                }
                path += *part;
            }
        }
        if (path.empty()) {
            return failure("torrent has a file with no name");
        }
        if (f.attr) {
            for (char c : text_of(*f.attr)) {
                if (c != 'h' && c != 'l' && c != 'p' && c != 'x') {
                    swarmkeep::log::debug(k_log_target, "unknown file attribute");
                }
            }
        }
        const bool padding = f.attributes.padding;
        out.files.push_back(InspectedFile{std::move(path), index++, f.length, padding});
        if (!padding && !seen.insert(out.files.back().path).second) {
            return failure("duplicate filenames in torrent");
        }
        if (!padding) {
            out.total_size += f.length;
        }
    }
    return out;
}

}  // namespace

std::expected<TorrentInspection, std::string> inspect_torrent_file(ByteView bytes) {
    std::optional<V1Read> v1;
    return inspect(bytes, v2::parse_torrent_v2(bytes), [&]() -> const V1Read& {
        v1.emplace(swarmkeep_bencode::parse_torrent(bytes));
        return *v1;
    });
}

std::expected<TorrentInspection, std::string> inspect_torrent_file(const ParsedTorrentFile& file) {
    return inspect(ByteView(*file.bytes), file.v2, [&]() -> const V1Read& { return file.v1; });
}

std::shared_ptr<const ParsedTorrentFile> parse_torrent_file(swarmkeep_bencode::ByteBuffer bytes) {
    auto buffer = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(bytes));
    const ByteView view(*buffer);
    auto v1 = swarmkeep_bencode::parse_torrent(view);
    auto v2 = v2::parse_torrent_v2(view);
    return std::make_shared<const ParsedTorrentFile>(
        ParsedTorrentFile{.bytes = std::move(buffer), .v1 = std::move(v1), .v2 = std::move(v2)});
}

}  // namespace bittorrent::session