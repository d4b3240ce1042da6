// Opening the settings database and preparing its connections.
#include "core/database.hpp"

#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <sqlite3.h>

#include "core/detail/database_text.hpp"
#include "core/sealed.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::database {

namespace log = swarmkeep::log;

namespace {

// Used when `read_key_file` succeeds but finds no key; a key file that cannot be read reports its
// own error instead.
constexpr std::string_view missing_key_message =
    "the settings database is encrypted but its key file is missing. The key is stored beside the database "
    "and, on Windows, is readable only by the account that created it - so a profile copied from another "
    "machine or another user cannot be opened. Without the key file the database cannot be recovered.";

// SQL function called by the migrations. It knows a single folder id and returns NULL for any
// other text; an argument that is not text fails the statement.
void known_folder_path(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_error(ctx, "get_known_folder_path: the folder id must be text", -1);
        return;
    }
    // The text is fetched before its length, because `sqlite3_value_text` may convert the value
    // and so change its byte count. A null pointer, which SQLite returns when out of memory,
    // becomes an empty id.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string_view id(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (id != "FOLDERID_Downloads") {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string path = core::detail::lossy_utf8(platform::downloads_dir().native());
    // SQLITE_TRANSIENT makes SQLite take its own copy at once; `path` is gone when this function
    // returns.
    sqlite3_result_text64(ctx, path.data(), path.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void user_default_ui_language(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
    // Always US English, whatever the system's language: the column is inherited and unread.
    sqlite3_result_int64(ctx, 1033);
}

// SQLite calls this during a commit. Returning 0 lets the commit go on, while any other value
// would turn it into a rollback. The hook must not use the connection, so it only raises the flag
// and leaves the writing to a later flush.
int on_commit(void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
    return 0;
}

// Reads the key, then the file, and decrypts in memory; each step returns its own error. The
// file's raw bytes are passed on beside the decrypted image.
Result<Database> open_sealed(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto key = read_key_file(folder);
    if (!key) {
        return fail(std::move(key.error()));
    }
    // The outer result tells whether reading worked, the inner optional whether there is a key.
    // Both must be tested before `**key` is used below.
    if (!*key) {
        return fail(std::string(missing_key_message));
    }
    log::info(log_target, "Loading settings database from {} (encrypted)", path.string());
    auto file = read_file(path);
    if (!file) {
        return fail(AppError(fmt::format("reading {}", path.string()), std::move(file.error())));
    }
    auto image = unseal(**key, *file);
    if (!image) {
        return fail(std::move(image.error()));
    }
    return open_sealed_image(path, **key, *image, *file);
}

Result<Database> open_plain(const std::filesystem::path& folder, const std::filesystem::path& path) {
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (path.has_parent_path()) {
        std::error_code ec;
        if (!std::filesystem::exists(path.parent_path(), ec)) {
            if (auto made = platform::create_private_folder(path.parent_path()); !made) {
                return fail(std::move(made.error()));
            }
        }
    }
    // A new database is owner-only from its first byte; SQLite gives its journals the same mode.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        fd >= 0) {
        ::close(fd);
    }
    log::info(log_target, "Loading settings database from {} (plain)", path.string());
    // Opening and preparing share one result, so that a failure in either gets the same check for
    // a key file below.
    auto prepared = [&]() -> Result<sqlite::Connection> {
        auto connection = sqlite::Connection::open(path);
        if (!connection) {
            return fail(std::move(connection.error()));
        }
        return prepare_connection(std::move(*connection));
    }();
    if (!prepared) {
        std::error_code ec;
        (void)std::filesystem::status(key_file_path(folder), ec);
        // `status` sets the error code when the path cannot be found, so a clear code means the
        // key file exists. A plain database has no use for one, which makes a damaged sealed
        // header the likely cause.
        if (!ec) {
            return fail(AppError(
                "there is a key file beside this database, so it was probably encrypted and its header has been "
                "damaged",
                std::move(prepared.error())));
        }
        return fail(std::move(prepared.error()));
    }
    // `sealed` stays empty, which is what marks the database as plain for `is_sealed`.
    Database db;
    db.connection = std::move(*prepared);
    return db;
}

}  // namespace

// The shared block is created first and filled afterwards, because its mutex can be neither copied
// nor moved.
DatabaseHandle::DatabaseHandle(Database db) : m_shared(std::make_shared<Shared>()) { m_shared->db = std::move(db); }

// The guard holds the lock and a bare pointer but no share in the block, so some copy of the
// handle must outlive it. The mutex is not recursive: a second lock on the same thread would never
// return.
DatabaseHandle::Guard DatabaseHandle::lock() const { return Guard(std::unique_lock(m_shared->mutex), &m_shared->db); }

std::filesystem::path database_path(const std::filesystem::path& profile_folder) {
    return profile_folder / database_file_name;
}

std::filesystem::path key_file_path(const std::filesystem::path& profile_folder) {
    return profile_folder / key_file_name;
}

Result<Database> open(const std::filesystem::path& profile_folder) {
    const std::filesystem::path path = database_path(profile_folder);
    // The choice rests on the file's content alone. A sealed file that cannot be opened is never
    // tried as a plain one.
    if (has_sealed_magic(path)) {
        return open_sealed(profile_folder, path);
    }
    return open_plain(profile_folder, path);
}

// Takes the connection over and returns it once ready; on an error it is dropped. Without a flag
// no commit hook is set, as for a plain database.
Result<sqlite::Connection> prepare_connection(sqlite::Connection connection, ChangedFlag changed) {
    // SQLite keeps this setting per connection, not in the file, and ignores it inside a
    // transaction, so it runs first on each new connection.
    if (auto s = connection.exec("PRAGMA foreign_keys = ON;"); !s) {
        return fail(std::move(s.error()));
    }
    // SQLite opens a file lazily, so a damaged file or one that is no database may only show up at
    // the first read. Counting the schema rows forces that read; the count itself is not used.
    auto check = [&]() -> Result<std::int64_t> {
        auto stmt = connection.prepare("SELECT count(*) FROM sqlite_master");
        if (!stmt) {
            return fail(std::move(stmt.error()));
        }
        auto row = stmt->step();
        if (!row) {
            return fail(std::move(row.error()));
        }
        // A count without grouping yields one row even for an empty schema, so this branch only
        // guards the column read below.
        if (!*row) {
            return fail(AppError::sqlite(SQLITE_DONE, "Query returned no rows"));
        }
        return stmt->get_i64(0);
    }();
    if (!check) {
        return fail(AppError("the database could not be read", std::move(check.error())));
    }
    sqlite3* db = connection.raw();
    int rc = sqlite3_create_function_v2(db, "get_known_folder_path", 1, SQLITE_UTF8, nullptr, known_folder_path,
                                        nullptr, nullptr, nullptr);
    // The second function is registered only if the first one was, so `rc` keeps the first failure
    // for the error below.
    if (rc == SQLITE_OK) {
        rc = sqlite3_create_function_v2(db, "get_user_default_ui_language", 0, SQLITE_UTF8, nullptr,
                                        user_default_ui_language, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        return fail(sqlite::error_of(db, rc));
    }
    // The hook gets a bare pointer and adds no owner, so the caller must keep its own share of the
    // flag for as long as the connection is open.
    if (changed) {
        // The flag outlives the hook: the Database holding both closes the connection first.
        sqlite3_commit_hook(db, on_commit, changed.get());
    }
    return connection;
}

bool is_sealed(const DatabaseHandle& handle) {
    auto guard = handle.lock();
    return guard->sealed.has_value();
}

void release_cache(const DatabaseHandle& handle) {
    auto guard = handle.lock();
    // A closed connection is skipped, since there would be no handle to pass to SQLite.
    if (guard->connection.is_open()) {
        // Only clean pages go: a sealed database's pages in memory are its data.
        sqlite3_db_release_memory(guard->connection.raw());
    }
}

namespace detail {

// `access` calls this under the lock and before its body, so a refused handle never reaches the
// connection.
std::optional<AppError> refusal(const Database& db) {
    // Tested before the open check, so that after a failed conversion the caller learns the cause
    // and the remedy rather than just that the database is not open.
    if (db.unavailable) {
        return AppError(
            "the settings database is closed after a failed conversion; restart the program to open it "
            "again",
            *db.unavailable);
    }
    if (!db.connection.is_open()) {
        return AppError::sqlite(SQLITE_MISUSE, "the settings database is not open");
    }
    return std::nullopt;
}

// `access` runs this even when its body failed, as the body may have committed something before
// the error.
Status finish_access(Database& db) {
    if (auto flushed = flush_sealed(db); !flushed) {
        return fail(AppError::sqlite(sqlite_ioerr, flushed.error().chain()));
    }
    return {};
}

}  // namespace detail

}  // namespace core::database

namespace core {

void log_write_failure(std::string_view table, std::string_view key, const AppError& error) {
    // The key is left out together with its space, so the message does not show a gap before the
    // colon. With a key it reads like `could not write label 7: ` and the error chain.
    if (key.empty()) {
        swarmkeep::log::warn(database::log_target, "could not write {}: {}", table, error.chain());
    } else {
        swarmkeep::log::warn(database::log_target, "could not write {} {}: {}", table, key, error.chain());
    }
}

}  // namespace core
