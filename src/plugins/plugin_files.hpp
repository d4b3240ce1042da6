// Plugins on disk and what the user allowed them: which files of the plugins
// folder are plugins and their names, the on/off list, the approvals (grants),
// the listing that Preferences and the web remote show, the one-time seeding of
// the built-in scripts and the start-up pass that forgets approvals of plugins
// that are gone. Log target ferrowisp_gui::plugins.
//
// Every operation may be called from any thread; the read-modify-write of the
// on/off list and of the grants is serialised within the process.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/configuration.hpp"
#include "core/plugin_dir.hpp"
#include "plugins/permissions.hpp"

namespace core {
class Profile;
}

namespace plugins {

inline constexpr std::string_view log_target = "ferrowisp_gui::plugins";

// The files directly in the folder whose extension is "rhai" in any letter case,
// sorted by path (byte order). A folder that does not exist holds none; one that
// cannot be opened is the error.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> plugin_files(
    const std::filesystem::path& folder);

// The plugin files whose names are not switched off, in listing order; a folder
// that cannot be listed is logged and gives none. Files that share a name are
// all kept here: the loader refuses them (see shared_names).
[[nodiscard]] std::vector<std::filesystem::path> enabled_plugin_files(const std::filesystem::path& folder,
                                                                      const core::Configuration& config);

// The names that more than one of the files bear ("x.RHAI" beside "x.rhai"). One
// name is one plugin, with one approval and one data store, and nothing tells
// which of the files the user approved: none of them loads while the name is
// shared, and the name's approval stays recorded for when it is not.
[[nodiscard]] std::set<std::string> shared_names(const std::vector<std::filesystem::path>& files);

// Why a file of a shared name is not loaded, as the listing shows it.
[[nodiscard]] std::string shared_name_error(std::string_view name);

// The most a plugin script (or a module it imports) and a translations file may hold.
inline constexpr std::size_t max_script_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_translations_bytes = std::size_t{4} << 20;
// The most tokens one text a plugin compiles may hold (its script, a module,
// an eval text): what compiling takes grows with them. The built-in RSS plugin
// has about 9,000.
inline constexpr std::size_t max_script_tokens = 100000;

// The text of a file of the plugins folder, at most `limit` bytes of UTF-8: a
// regular file, or a link to one within the folder. Nothing else is read (no
// link out of the folder, no device, no FIFO), and the file is opened without
// blocking. Error: why not, as the message says it.
[[nodiscard]] std::expected<std::string, std::string> read_plugin_file(const std::filesystem::path& folder,
                                                                       const std::filesystem::path& file,
                                                                       std::size_t limit);

// The file stem as text (bytes that are not UTF-8 as U+FFFD); the whole path when
// it has no stem. Names compare exactly, letter case included, as this
// platform's file systems compare file names.
[[nodiscard]] std::string plugin_name(const std::filesystem::path& path);

// The names in plugins.disabled (one a line, blanks around each trimmed).
[[nodiscard]] std::set<std::string> disabled_plugins(const core::Configuration& config);

// Switches one plugin on (true) or off in plugins.disabled.
void set_disabled(const core::Configuration& config, std::string_view name, bool enabled);

// The approvals of plugins.grants, by plugin name; a malformed record reads as none.
using Grants = std::map<std::string, PermissionSet, std::less<>>;
[[nodiscard]] Grants read_grants(const core::Configuration& config);

// The grants record as it is stored: compact, names in byte order, each set in
// permission order.
[[nodiscard]] std::string grants_text(const Grants& grants);

// Stores the set (none: the empty set) as the plugin's approval.
void set_grant(const core::Configuration& config, std::string_view name, std::optional<PermissionSet> set);

// Whether a plugin that declares `declared` may load under these grants: no
// permissions need no approval; otherwise the grant under its exact name must be
// the same set.
[[nodiscard]] bool approved(const Grants& grants, std::string_view name, PermissionSet declared);

// The start-up pass: the approval of every name that no plugin file of the
// profile's plugin folder bears is forgotten. A folder that exists but cannot be
// listed keeps every approval.
void grants(const core::Profile& profile, const core::Configuration& config);

// One plugin file as Preferences and the web remote list it.
struct PluginListing {
    std::string name;
    PermissionSet permissions;         // declared by its header
    std::vector<std::string> unknown;  // header words that name no permission
    std::optional<std::string> error;  // the compiler's message when it does not compile
    bool enabled = true;               // not in plugins.disabled
    bool approved = false;             // the grant equals the declared set
    bool shared_name = false;          // another file bears the name: not loaded, not to be approved

    friend bool operator==(const PluginListing&, const PluginListing&) = default;
};

// Every plugin file of the folder in listing order; a folder that cannot be
// listed gives none. Reads and compiles each script (nothing runs).
[[nodiscard]] std::vector<PluginListing> list(const std::filesystem::path& folder, const core::Configuration& config);

// Approves what the user was shown: the listing's declared set, not what the
// script declares by the time the user agrees, so an edit in between that asks
// for more stays waiting for approval. A row of a shared name approves nothing:
// the name's approval belongs to whichever file the user approved before.
void approve(const core::Configuration& config, const PluginListing& shown);

// Writes each built-in plugin not yet seeded into the folder, switched off, with
// its translations file beside it; a file already there is kept. Failures are
// logged; nothing here stops the program.
void seed_builtins(const std::filesystem::path& folder, const core::Configuration& config);

}  // namespace plugins
