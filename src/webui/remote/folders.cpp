// Folder listing and creation for the folder picker.
#include "webui/remote/folders.hpp"

#include <algorithm>
#include <system_error>

#include <unicode/unistr.h>

#include "core/detail/database_text.hpp"
#include "platform/folders.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace fs = std::filesystem;

namespace {

std::string lower_case(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::string display_path(const fs::path& path) {
    std::string text = core::detail::lossy_utf8(path.string());
    if (text.size() >= 6 && text.starts_with("\\\\?\\") && text[5] == ':') {
        text.erase(0, 4);
    }
    return text;
}

std::expected<FolderListing, std::string> list_folder(const std::string& path) {
    const fs::path given(path);
    if (!given.is_absolute()) {
        return std::unexpected("path must be absolute");
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(given, ec);
    if (ec) {
        return std::unexpected(path + ": " + error_text(ec));
    }
    if (!fs::is_directory(folder, ec)) {
        return std::unexpected(display_path(folder) + " is not a directory");
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(display_path(folder) + ": " + error_text(ec));
    }
    struct Keyed {
        std::string key;
        FolderEntry entry;
    };
    std::vector<Keyed> found;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_directory(status)) {
            continue;
        }
        std::string name = core::detail::lossy_utf8(it->path().filename().string());
        found.push_back(Keyed{lower_case(name), FolderEntry{name, display_path(it->path())}});
    }
    std::stable_sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    FolderListing listing;
    listing.path = display_path(folder);
    if (folder.has_relative_path()) {
        listing.parent = display_path(folder.parent_path());
    }
    for (auto& k : found) {
        listing.entries.push_back(std::move(k.entry));
    }
    return listing;
}

std::expected<FolderListing, std::string> make_folder(const std::string& path) {
    const fs::path given(path);
    if (!given.is_absolute()) {
        return std::unexpected("path must be absolute");
    }
    if (!given.has_relative_path()) {
        return std::unexpected("path has no parent directory");
    }
    const fs::path name = given.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected("path has no final component");
    }
    const fs::path parent_given = given.parent_path();
    std::error_code ec;
    const fs::path parent = fs::canonical(parent_given, ec);
    if (ec) {
        return std::unexpected(parent_given.string() + ": " + error_text(ec));
    }
    const fs::path target = parent / name;
    if (!fs::create_directory(target, ec)) {
        if (!ec || ec == std::errc::file_exists) {
            return std::unexpected(display_path(target) + " already exists");
        }
        return std::unexpected(display_path(target) + ": " + error_text(ec));
    }
    return list_folder(display_path(target));
}

std::string download_root_json() {
    return json::Object().string("downloads", display_path(platform::downloads_dir())).text();
}

std::string free_space_json(std::optional<std::uint64_t> free) {
    return json::Object().optional_integer("free", free).text();
}

std::string to_json(const FolderListing& listing) {
    std::vector<std::string> entries;
    for (const auto& e : listing.entries) {
        entries.push_back(json::Object().string("name", e.name).string("path", e.path).text());
    }
    return json::Object()
        .string("path", listing.path)
        .optional_string("parent", listing.parent)
        .raw("entries", json::array(entries))
        .text();
}

}  // namespace webui
