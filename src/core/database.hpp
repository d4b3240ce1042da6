// The profile's settings database: the one SQLite connection of a run (plain on
// its file, or in memory for a sealed file), the shared handle every accessor
// locks, and the common frame those accessors run in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/sqlite.hpp"

namespace core::database {

// Log target of every record of the database units.
inline constexpr std::string_view log_target = "ferrowisp_gui::core::database";

// File names inside the profile folder.
inline constexpr std::string_view database_file_name = "Ferrowisp.sqlite";
inline constexpr std::string_view key_file_name = "Ferrowisp.key";

// SQLite's result code for an I/O failure, which a failed write-back is reported as.
inline constexpr int sqlite_ioerr = 10;

using Key = std::array<std::uint8_t, 32>;
using ChangedFlag = std::shared_ptr<std::atomic<bool>>;

// A database kept sealed on disk: the in-memory connection is written back to
// `path`, encrypted with `key`, whenever `changed` says a write was committed.
struct SealedFile {
    std::filesystem::path path;
    Key key{};
    // Set by the connection's commit hook, cleared by the flush that writes the file.
    ChangedFlag changed;
    // The image the file held when this program last read or wrote it, and that
    // file's nonce: a file with another nonce was written by another program,
    // whose changes are taken in before the next write (see sealed_merge.hpp).
    std::vector<std::byte> base;
    std::array<std::byte, 24> nonce{};
};

struct Database {
    // Declared before the connection so that the connection, whose commit hook
    // points at the changed flag, is closed first.
    std::optional<SealedFile> sealed;
    sqlite::Connection connection;
    // Set when a failed conversion could not put the database back: the handle
    // then refuses every use until the program starts again.
    std::optional<AppError> unavailable;
};

// The one shared handle of the run's database. Copies share the database and
// its mutex; every use of the connection happens with the mutex held.
class DatabaseHandle {
public:
    explicit DatabaseHandle(Database db);

    class Guard {
    public:
        Database& operator*() const noexcept { return *m_db; }
        Database* operator->() const noexcept { return m_db; }

    private:
        friend class DatabaseHandle;
        Guard(std::unique_lock<std::mutex> lock, Database* db) : m_lock(std::move(lock)), m_db(db) {}
        std::unique_lock<std::mutex> m_lock;
        Database* m_db;
    };

    // Locks the handle until the guard is dropped. Blocks; never call it while
    // holding a guard of the same handle.
    [[nodiscard]] Guard lock() const;

private:
    struct Shared {
        std::mutex mutex;
        Database db;
    };
    std::shared_ptr<Shared> m_shared;
};

// The profile folder's database file and key file.
std::filesystem::path database_path(const std::filesystem::path& profile_folder);
std::filesystem::path key_file_path(const std::filesystem::path& profile_folder);

// Opens the profile's database: sealed when the file begins with the sealed
// magic (decrypted into memory with the key file beside it), plain otherwise
// (the folder and the file are created when missing). Nothing is written on a
// failure path.
Result<Database> open(const std::filesystem::path& profile_folder);

// Prepares a connection for use: foreign keys on, a read check, the two SQL
// functions the migrations call, and, with a flag, a commit hook that sets it.
Result<sqlite::Connection> prepare_connection(sqlite::Connection connection, ChangedFlag changed = nullptr);

// Whether the open database is sealed on disk (locks the handle briefly).
bool is_sealed(const DatabaseHandle& handle);

// Hands back the pages the connection's cache holds and no statement uses: a
// start reads every torrent's row, and an idle program needs none of those pages
// again soon (they are read anew when it does). Locks the handle briefly.
void release_cache(const DatabaseHandle& handle);

// Writes a sealed database back when a write was committed since the last
// flush; a no-op for a plain one. Call with the handle locked. On failure the
// change stays in memory and the next flush tries again.
Status flush_sealed(Database& db);

namespace detail {

// The error of a handle that refuses every use, or nothing when it is usable.
std::optional<AppError> refusal(const Database& db);

// The flush at the end of an accessor: a failure becomes an SQLite I/O error
// whose message is the flush error's chain.
Status finish_access(Database& db);

}  // namespace detail

// The common frame of every accessor: lock the handle, run `body` on the
// connection, flush a sealed database, unlock. A failed flush replaces the
// body's result by an SQLite I/O error; the change itself stays in memory.
template <class F>
auto access(const DatabaseHandle& handle, F&& body) -> decltype(body(std::declval<sqlite::Connection&>())) {
    auto guard = handle.lock();
    if (auto refused = detail::refusal(*guard)) {
        return fail(std::move(*refused));
    }
    auto result = std::forward<F>(body)(guard->connection);
    if (auto flushed = detail::finish_access(*guard); !flushed) {
        return fail(std::move(flushed.error()));
    }
    return result;
}

}  // namespace core::database

namespace core {
using database::Database;
using database::DatabaseHandle;

// Logs a database write that failed, once, at warning level under the
// database's log target: "could not write ", the table, the key when there is
// one, ": " and the error. Name what was written, never the value. Callers
// that go on after a failed write use it instead of dropping the error.
void log_write_failure(std::string_view table, std::string_view key, const AppError& error);

// The same for a write's result; a success logs nothing.
template <class T>
void log_write_failure(std::string_view table, std::string_view key, const Result<T>& result) {
    if (!result) {
        log_write_failure(table, key, result.error());
    }
}
template <class T>
void log_write_failure(std::string_view table, const Result<T>& result) {
    log_write_failure(table, std::string_view(), result);
}
}  // namespace core
