// Plugin files, the on/off list, grants, the listing and seeding.
#include "plugins/plugin_files.hpp"
#include "plugins/log_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "core/database.hpp"
#include "core/detail/database_text.hpp"
#include "core/detail/dbexport_json.hpp"
#include "core/detail/text_file.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "plugins/builtins.hpp"
#include "rhai/engine.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace plugins {

namespace fs = std::filesystem;
namespace log = swarmkeep::log;
using core::detail::trim_whitespace;

namespace {

// Turns the scripts in a plugins folder and two text settings, the on/off list and the JSON
// grants, into answers about which plugins may load and what a listing shows. Paths come from
// plugin_files, and plugin_name makes each one the key that the settings and the duplicate check
// share. A change to either setting rereads the stored value, edits it in memory and writes it
// back whole under one lock. That lock is not recursive, so set_disabled, set_grant and grants
// must not call one another while holding it. Seeding keeps its own record in the database.
constexpr std::string_view k_seeded_key = "plugins.seeded";

// Serialises the read-modify-write cycles of the on/off list and the grants, so
// that two callers (Preferences, a web request) never undo each other's change.
std::mutex g_settings_lock;

// Looks at the name alone, so a directory called x.rhai passes here and is refused later by
// read_plugin_file. The extension includes its dot, hence five bytes. A file called just ".rhai"
// has an empty extension and does not count.
bool is_plugin_file(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() != 5) {
        return false;
    }
    std::string lower;
    for (const char c : ext) {
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower == ".rhai";
}

// Names one a line, trimmed, empty lines dropped.
std::set<std::string> name_set(std::string_view text) {
    std::set<std::string> out;
    while (true) {
        const std::size_t lf = text.find('\n');
        // Without a further line feed lf is npos and substr takes the rest, so a last line that is
        // not terminated still counts: " a\n\nb" gives a and b.
        const std::string_view piece = trim_whitespace(text.substr(0, lf));
        if (!piece.empty()) {
            out.emplace(piece);
        }
        if (lf == std::string_view::npos) {
            break;
        }
        text.remove_prefix(lf + 1);
    }
    return out;
}

// The names in byte order, joined with single line feeds.
std::string name_lines(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) {
            out += '\n';
        }
        out += n;
    }
    return out;
}

// A value that is not an array, or an array item that is not a string, rejects the whole record. A
// word that permission_from_name does not know is merely skipped, so a list holding just such a
// word gives its plugin an empty set.
std::optional<Grants> parse_grants(std::string_view text) {
    auto root = core::detail::parse_json(text);
    if (!root || root->kind != core::detail::JsonValue::Kind::object) {
        return std::nullopt;
    }
    Grants out;
    for (std::size_t i = 0; i < root->items.size(); ++i) {
        const auto& list = root->items[i];
        if (list.kind != core::detail::JsonValue::Kind::array) {
            return std::nullopt;
        }
        PermissionSet set;
        for (const auto& item : list.items) {
            if (item.kind != core::detail::JsonValue::Kind::string) {
                return std::nullopt;
            }
            if (const auto p = permission_from_name(trim_whitespace(item.string))) {
                set.insert(*p);
            }
        }
        out.insert_or_assign(root->keys[i], set);
    }
    return out;
}

// Callers hold g_settings_lock from their read until this returns: the whole record is replaced,
// and a change stored in between would be lost.
void write_grants(const core::Configuration& config, const Grants& grants) {
    core::settings::plugins::grants.set(config, grants_text(grants));
}

std::string system_message(int error) { return swarmkeep::base::Error::system(error).message(); }

// Owns one descriptor and closes it on each way out of read_plugin_file. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened since. The negative result of a failed open is held but not closed.
class Fd {
public:
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// The script's text for the listing: what cannot be read counts as empty.
std::string read_script_text(const fs::path& folder, const fs::path& path) {
    return read_plugin_file(folder, path, max_script_bytes).value_or(std::string());
}

// A missing record gives the empty set, which seed_builtins takes to mean that nothing was
// recorded yet.
std::set<std::string> read_seeded(const core::Configuration& config) {
    auto stored = core::database::get_persistent_object(config.database(), k_seeded_key);
    return stored && *stored ? name_set(**stored) : std::set<std::string>();
}

bool write_file(const fs::path& path, std::string_view text, std::error_code& ec) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the file only during close, so the stream is tested after it. A
    // full disk can show up here although write seemed to succeed.
    out.close();
    if (!out) {
        // A failed stream need not leave an errno behind, and a zero would make ec read as
        // success, so EIO stands in.
        ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace

std::expected<std::vector<fs::path>, std::error_code> plugin_files(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec) || ec) {
        return std::vector<fs::path>{};
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        if (is_plugin_file(it->path())) {
            out.push_back(it->path());
        }
    }
    // Directory iteration has no defined order; sorting gives callers the same sequence each time.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> enabled_plugin_files(const fs::path& folder, const core::Configuration& config) {
    const auto off = disabled_plugins(config);
    auto files = plugin_files(folder);
    if (!files) {
        log::error(log_target, "could not read plugin folder {}: {}", folder.string(), files.error().message());
        return {};
    }
    std::vector<fs::path> out;
    for (auto& f : *files) {
        // Names are compared, not paths, so one entry in the off list drops each file that bears
        // the name.
        if (!off.contains(plugin_name(f))) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

std::set<std::string> shared_names(const std::vector<fs::path>& files) {
    std::set<std::string> seen;
    std::set<std::string> shared;
    // The first file of a name goes into seen, a further one puts the name into shared. For
    // x.RHAI, x.rhai and y.rhai the result is x alone, and a third x would change nothing.
    for (const auto& f : files) {
        std::string name = plugin_name(f);
        if (seen.contains(name)) {
            shared.insert(std::move(name));
        } else {
            seen.insert(std::move(name));
        }
    }
    return shared;
}

std::string shared_name_error(std::string_view name) {
    return "two plugin files are named " + std::string(name) + ": rename or remove one";
}

std::expected<std::string, std::string> read_plugin_file(const fs::path& folder, const fs::path& file,
                                                         std::size_t limit) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        return std::unexpected(system_message(errno));
    }
    fs::path target = file;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // Follows the whole chain of links, so the path opened below is no link itself. O_NOFOLLOW
        // there then refuses a last component that has been turned into a link since.
        target = fs::canonical(file, ec);
        if (ec) {
            return std::unexpected("a link that leads nowhere: " + ec.message());
        }
        // The folder is resolved as well: if it is itself reached through a link, its unresolved
        // spelling would not match the start of the resolved target.
        const fs::path home = fs::canonical(folder, ec);
        if (ec || !core::paths::within(target, home)) {
            return std::unexpected(std::string("a link that leads out of the plugins folder"));
        }
    }
    // Without blocking: a FIFO without a writer would hold the host for good.
    const Fd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(system_message(errno));
    }
    // Refills st from the open descriptor, so the type and size checks concern the file that will
    // be read, not whatever the path names by now. For a link it also replaces the link's own data
    // from lstat.
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(system_message(errno));
    }
    // Opening a directory for reading succeeds, so it has to be caught here.
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(system_message(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::string("not a regular file"));
    }
    const auto too_large = [limit] { return "larger than " + std::to_string(limit) + " bytes"; };
    // Refuses before a buffer is allocated. The size is only a first answer, since the file can
    // still grow, so the loop below checks against the limit again.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return std::unexpected(too_large());
    }
    std::string text;
    // The spare byte lets an unchanged file end without a resize: for 10 bytes the buffer has 11,
    // the first read can fill 10, and the next has room for one more and returns 0.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (true) {
        if (got == text.size()) {
            // It grew while being read.
            if (text.size() > limit) {
                return std::unexpected(too_large());
            }
            // Growth stops at limit + 1, the smallest size that proves the file too large. With a
            // limit of 100 and a reported size of 60 the buffer goes from 61 to 101 bytes; once
            // those are full, the test above gives up.
            text.resize(std::min(limit + 1, text.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything; got is unchanged, so the
            // same read is repeated.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_message(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) {
        return std::unexpected(too_large());
    }
    // Cuts the unused tail before the UTF-8 check; the NUL bytes that resize put there would
    // otherwise pass as part of the script.
    text.resize(got);
    if (!i18n::detail::is_valid_utf8(text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
}

// Two different files can yield one name: the letter case of the extension is lost, and so are the
// exact bytes that lossy_text replaces. That is why shared_names exists.
std::string plugin_name(const fs::path& path) {
    const auto stem = path.stem();
    return core::utils::lossy_text(stem.empty() ? path.native() : stem.native());
}

std::set<std::string> disabled_plugins(const core::Configuration& config) {
    return name_set(core::settings::plugins::disabled.get(config));
}

// The setting holds the names that are off, so true erases and false adds. Going through a set
// makes a repeated call harmless and stores the names sorted and without duplicates.
void set_disabled(const core::Configuration& config, std::string_view name, bool enabled) {
    const std::lock_guard lock(g_settings_lock);
    auto names = disabled_plugins(config);
    if (enabled) {
        names.erase(std::string(name));
    } else {
        names.emplace(name);
    }
    core::settings::plugins::disabled.set(config, name_lines(names));
}

Grants read_grants(const core::Configuration& config) {
    return parse_grants(core::settings::plugins::grants.get(config)).value_or(Grants{});
}

std::string grants_text(const Grants& grants) {
    std::string out = "{";
    for (const auto& [name, set] : grants) {
        // The opening brace is already in out, so a size above 1 means an entry precedes this one
        // and a comma is due. An empty set still gets its entry, as in {"x":[]}.
        if (out.size() > 1) {
            out += ',';
        }
        out += swarmkeep::base::json_quoted(name);
        out += ":[";
        bool first = true;
        for (const auto& p : set.names()) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += swarmkeep::base::json_quoted(p);
        }
        out += ']';
    }
    out += '}';
    return out;
}

void set_grant(const core::Configuration& config, std::string_view name, std::optional<PermissionSet> set) {
    const std::lock_guard lock(g_settings_lock);
    // A malformed record reads as empty, so the write below replaces it with one that holds just
    // this plugin's approval.
    auto all = read_grants(config);
    // Without a set the name keeps an entry, an empty one, which approved() turns down for a
    // plugin that declares permissions.
    all.insert_or_assign(std::string(name), set.value_or(PermissionSet{}));
    write_grants(config, all);
}

bool approved(const Grants& grants, std::string_view name, PermissionSet declared) {
    if (declared.empty()) {
        return true;
    }
    const auto it = grants.find(name);
    // Equality, not inclusion: a grant of permissions a and b does not cover a plugin that now
    // declares a alone, so it too waits for a new approval.
    return it != grants.end() && it->second == declared;
}

void grants(const core::Profile& profile, const core::Configuration& config) {
    const auto folder = plugin_dir(profile);
    const auto files = plugin_files(folder);
    if (!files) {
        // Taking every approval for gone because the folder could not be read
        // would make the user approve everything again.
        log::error(log_target, "could not read plugin folder {}: {}", folder.string(), files.error().message());
        return;
    }
    // Built from all listed files, including those switched off or sharing a name, so neither
    // state costs a plugin its approval.
    std::set<std::string> names;
    for (const auto& f : *files) {
        names.insert(plugin_name(f));
    }
    const std::lock_guard lock(g_settings_lock);
    auto all = read_grants(config);
    // The loop walks a copy, because erasing from the map being walked would invalidate the
    // iterator in use.
    const auto keys = all;
    for (const auto& [key, set] : keys) {
        if (names.contains(key)) {
            continue;
        }
        log::info(log_target, "plugin {} is gone; forgetting its approval", log_text(key));
        all.erase(key);
        // Stored after each removal, so the setting is left alone when no plugin is gone.
        write_grants(config, all);
    }
}

std::vector<PluginListing> list(const fs::path& folder, const core::Configuration& config) {
    const auto off = disabled_plugins(config);
    const auto all = read_grants(config);
    const auto files = plugin_files(folder);
    if (!files) {
        return {};
    }
    // Compiling is bounded as a plugin's own engine bounds it, so that listing a
    // huge file costs no more than loading it.
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_tokens = max_script_tokens;
    engine.set_limits(limits);
    const auto shared = shared_names(*files);
    std::vector<PluginListing> out;
    for (const auto& f : *files) {
        PluginListing row;
        row.name = plugin_name(f);
        if (shared.contains(row.name)) {
            // Listed, so that the user sees why neither runs; what either
            // declares is not offered for approval.
            row.error = shared_name_error(row.name);
            row.shared_name = true;
            row.enabled = !off.contains(row.name);
            out.push_back(std::move(row));
            continue;
        }
        const std::string text = read_script_text(folder, f);
        auto header = parse_header(text);
        row.permissions = header.permissions;
        row.unknown = std::move(header.unknown);
        // An error does not end the row: the declared permissions, the on/off state and the
        // approval are still filled in beside the message. The compiled script itself is dropped.
        if (auto compiled = engine.compile(text); !compiled) {
            row.error = compiled.error().to_string();
        }
        row.enabled = !off.contains(row.name);
        const auto grant = all.find(row.name);
        // Unlike approved(), this makes no exception for an empty declaration: a plugin that
        // declares nothing and has no grant shows false here, although approved() returns true for
        // it.
        row.approved = grant != all.end() && grant->second == row.permissions;
        out.push_back(std::move(row));
    }
    return out;
}

void approve(const core::Configuration& config, const PluginListing& shown) {
    if (shown.shared_name) {
        return;
    }
    set_grant(config, shown.name, shown.permissions);
}

void seed_builtins(const fs::path& folder, const core::Configuration& config) {
    auto seeded = read_seeded(config);
    std::error_code ec;
    if (seeded.empty() && fs::exists(folder, ec)) {
        // A plugins folder older than this record already received the example.
        seeded.insert("example");
    }
    std::vector<BuiltinPlugin> chosen;
    for (const auto& b : builtin_plugins()) {
        if (!seeded.contains(std::string(b.name))) {
            chosen.push_back(b);
        }
    }
    // Returns before the folder is created, so a call with nothing to add leaves the disk alone.
    if (chosen.empty()) {
        return;
    }
    fs::create_directories(folder, ec);
    // The record stays unwritten on this way out, so the next call chooses the same plugins again.
    if (ec) {
        log::warn(log_target, "could not create {}: {}", folder.string(), ec.message());
        return;
    }
    for (const auto& b : chosen) {
        const fs::path target = folder / (std::string(b.name) + ".rhai");
        // Recorded even when the file turns out to exist. A user who later deletes a seeded plugin
        // does not get it back, because its name is no longer chosen.
        seeded.emplace(b.name);
        std::error_code exists_ec;
        // Examines the link itself, not its target, so a link that leads nowhere counts as present
        // and is not written through.
        if (fs::exists(fs::symlink_status(target, exists_ec))) {
            continue;
        }
        if (std::error_code write_ec; !write_file(target, b.script, write_ec)) {
            log::warn(log_target, "could not write {}: {}", target.string(), write_ec.message());
            continue;
        }
        // False means off. Files that were already there skipped this step, so a plugin the user
        // has keeps its on/off state.
        set_disabled(config, b.name, false);
        log::info(log_target, "wrote the {} plugin to {} (switched off)", b.name, target.string());
        const fs::path strings = folder / (std::string(b.name) + "_translations.json");
        if (std::error_code write_ec; !write_file(strings, b.translations, write_ec)) {
            log::warn(log_target, "could not write {}: {}", strings.string(), write_ec.message());
        }
    }
    // Writes the full set, earlier names included, in the one-a-line form that read_seeded parses.
    core::log_write_failure("persistent_object", k_seeded_key,
                            core::database::put_persistent_object(config.database(), k_seeded_key, name_lines(seeded)));
}

}  // namespace plugins
