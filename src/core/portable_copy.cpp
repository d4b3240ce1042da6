// Taking the installed profile over into a new portable copy.
#include "core/portable_copy.hpp"

#include <system_error>

#include <boost/json/parse.hpp>

#include "core/profile.hpp"
#include "core/sqlite.hpp"
#include "platform/files.hpp"

namespace core::portable {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb) {
        return ca == cb;
    }
    // Component by component, so "a/b" and "a//b/" count as one folder.
    auto ia = a.begin();
    auto ib = b.begin();
    for (;;) {
        while (ia != a.end() && ia->empty()) {
            ++ia;
        }
        while (ib != b.end() && ib->empty()) {
            ++ib;
        }
        if (ia == a.end() || ib == b.end()) {
            return ia == a.end() && ib == b.end();
        }
        if (*ia != *ib) {
            return false;
        }
        ++ia;
        ++ib;
    }
}

AppError with_path(std::string_view context, const fs::path& path, std::error_code ec) {
    return AppError::system(ec).context(std::string(context) + path.string());
}

}  // namespace

std::optional<fs::path> installed_profile_for_copy(const Profile& profile) {
    return installed_profile_for_copy(profile, installed_profile_folder());
}

std::optional<fs::path> installed_profile_for_copy(const Profile& profile, const std::optional<fs::path>& installed) {
    if (!profile.portable() || entry_exists(profile.database_path()) || !installed) {
        return std::nullopt;
    }
    if (!entry_exists(*installed / "Ferrowisp.sqlite")) {
        return std::nullopt;
    }
    if (same_folder(*installed, profile.folder())) {
        return std::nullopt;
    }
    return installed;
}

std::optional<std::string> profile_locale(const database::ForeignProfileCopy& copy) {
    auto conn = sqlite::Connection::open(copy.path(), sqlite::OpenMode::read_only);
    if (!conn) {
        return std::nullopt;
    }
    auto stmt = conn->prepare("SELECT IFNULL(value, default_value) FROM setting WHERE key = 'locale_name'");
    if (!stmt) {
        return std::nullopt;
    }
    auto row = stmt->step();
    if (!row || !*row) {
        return std::nullopt;
    }
    auto text = stmt->get_opt_text(0);
    if (!text || !*text) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto value = boost::json::parse(**text, ec);
    if (ec || !value.is_string() || value.as_string().empty()) {
        return std::nullopt;
    }
    return std::string(value.as_string());
}

bool skipped_at_top_level(const std::string& name) {
    return name == "Ferrowisp.sqlite" || name == "Ferrowisp.key" || name == "logs" ||
           name.starts_with("Ferrowisp.sqlite-") || name.ends_with(".tmp") || name == "portable" ||
           name == "portable.txt" || name == "ipc.token" || name == "ipc.sock";
}

Status copy_tree(const fs::path& source, const fs::path& target, bool top_level, std::size_t& copied) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
        return fail(with_path("creating ", target, ec));
    }
    fs::directory_iterator it(source, ec);
    if (ec) {
        return fail(with_path("reading ", source, ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return fail(with_path("reading ", source, ec));
        }
        const fs::path& from = it->path();
        const std::string name = from.filename().string();
        if (top_level && skipped_at_top_level(name)) {
            continue;
        }
        const auto status = fs::symlink_status(from, ec);
        if (ec) {
            return fail(with_path("reading ", from, ec));
        }
        const fs::path to = target / from.filename();
        if (fs::is_directory(status)) {
            if (auto sub = copy_tree(from, to, false, copied); !sub) {
                return sub;
            }
            continue;
        }
        // Links are neither copied nor followed; sockets, pipes and devices are
        // no part of a profile (opening a pipe would block the copy).
        if (!fs::is_regular_file(status) || entry_exists(to)) {
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (ec) {
            return fail(with_path("copying ", from, ec));
        }
        ++copied;
    }
    if (ec) {
        return fail(with_path("reading ", source, ec));
    }
    return {};
}

Result<std::size_t> copy_installed_profile(database::ForeignProfileCopy copy, const Profile& profile) {
    std::size_t copied = 0;
    if (auto tree = copy_tree(copy.folder(), profile.folder(), true, copied); !tree) {
        return fail(std::move(tree.error()));
    }
    const fs::path target = profile.database_path();
    auto bytes = database::read_file(copy.path());
    if (!bytes) {
        return fail(std::move(bytes.error()).context("writing " + target.string()));
    }
    if (copy.sealed()) {
        // A sealed profile stays sealed: under a key of this profile's own, written
        // before the database that needs it.
        auto key = database::random_key();
        if (!key) {
            return fail(std::move(key.error()).context("sealing " + target.string()));
        }
        auto sealed = database::seal(*key, *bytes);
        if (!sealed) {
            return fail(std::move(sealed.error()).context("sealing " + target.string()));
        }
        if (auto stored = database::write_key_file(profile.folder(), *key); !stored) {
            return fail(std::move(stored.error()).context("sealing " + target.string()));
        }
        if (auto written = database::replace_file(target, *sealed); !written) {
            (void)database::remove_key_file(profile.folder());
            return fail(std::move(written.error()).context("writing " + target.string()));
        }
        return copied + 1;
    }
    // Through a temporary file: a half-written database would be taken for this
    // profile's own on the next start, which then would neither open it nor
    // offer the copy again.
    const std::string_view image(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto written = platform::write_file_atomically(target, image, 0644); !written) {
        return fail(std::move(written.error()).context("writing " + target.string()));
    }
    return copied + 1;
}

}  // namespace core::portable
