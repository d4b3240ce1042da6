// A thin RAII layer over SQLite: connections, prepared statements with a small
// cache, positional binding and typed column reads that fail on a type mismatch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace core::sqlite {

// An SQLite failure: kind sqlite, code the extended result code.
AppError error_of(sqlite3* db, int rc);

struct Null {};

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : m_db(db), m_stmt(stmt), m_owned(owned) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based (?1, ?2, ...).
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Status bind(int index, double value);
    Status bind(int index, std::string_view text);
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, Null);
    Status bind_blob(int index, std::span<const std::byte> blob);
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, Null{});
    }

    // Binds every argument in order from ?1.
    template <class... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status ? (void)(status = bind(++index, args)) : (void)0), ...);
        return status;
    }

    // Steps once: true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Status run();
    void reset();

    [[nodiscard]] int column_count() const;
    [[nodiscard]] bool is_null(int col) const;
    // Typed reads (0-based columns). A value of another storage class is an error,
    // except that real reads accept integers.
    [[nodiscard]] Result<std::int64_t> get_i64(int col) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> get_opt_i64(int col) const;
    [[nodiscard]] Result<std::int32_t> get_i32(int col) const;
    [[nodiscard]] Result<std::optional<std::int32_t>> get_opt_i32(int col) const;
    [[nodiscard]] Result<double> get_f64(int col) const;
    [[nodiscard]] Result<std::optional<double>> get_opt_f64(int col) const;
    [[nodiscard]] Result<std::string> get_text(int col) const;
    [[nodiscard]] Result<std::optional<std::string>> get_opt_text(int col) const;

    [[nodiscard]] sqlite3_stmt* raw() const noexcept { return m_stmt; }

private:
    AppError type_error(int col, const char* wanted) const;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_owned = true;  // false: the statement belongs to the connection's cache
};

enum class OpenMode { read_write_create, read_only };

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens a file (without SQLite's own mutex: callers serialise every use).
    // A file connection waits up to busy_wait_ms for another connection's lock.
    static constexpr int busy_wait_ms = 5000;
    static Result<Connection> open(const std::filesystem::path& path, OpenMode mode = OpenMode::read_write_create);
    static Result<Connection> open_memory();

    // Runs one or more statements as a batch.
    Status exec(std::string_view sql);
    // A statement prepared for this call only.
    Result<Statement> prepare(std::string_view sql);
    // A statement from the connection's cache (up to 16, least recently used dropped).
    // The returned statement is reset and its bindings cleared when it is dropped.
    Result<Statement> cached(std::string_view sql);

    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] bool in_transaction() const;
    [[nodiscard]] bool is_open() const noexcept { return m_db != nullptr; }
    [[nodiscard]] sqlite3* raw() const noexcept { return m_db; }

    // The bytes of the main schema (an SQLite database file image).
    Result<std::string> serialize() const;
    // Replaces the main schema with an image, writable and able to grow.
    Status deserialize(std::span<const std::byte> image);

    void close();

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    void clear_cache();
    sqlite3* m_db = nullptr;
    struct CacheEntry {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    std::list<CacheEntry> m_cache;  // most recently used first
};

}  // namespace core::sqlite
