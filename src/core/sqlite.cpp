// SQLite wrapper.
#include "core/sqlite.hpp"

#include <cstring>

#include <sqlite3.h>

namespace core::sqlite {

namespace {
constexpr std::size_t cache_capacity = 16;

const char* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}
}  // namespace

AppError error_of(sqlite3* db, int rc) {
    std::string message;
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
        message = sqlite3_errmsg(db);
    } else {
        message = sqlite3_errstr(rc);
    }
    return AppError::sqlite(rc, std::move(message));
}

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_stmt(std::exchange(other.m_stmt, nullptr)), m_owned(other.m_owned) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        this->~Statement();
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_owned = other.m_owned;
    }
    return *this;
}

Statement::~Statement() {
    if (m_stmt == nullptr) {
        return;
    }
    if (m_owned) {
        sqlite3_finalize(m_stmt);
    } else {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    m_stmt = nullptr;
}

#define FW_SQLITE_CHECK(expr)                 \
    do {                                      \
        const int rc_ = (expr);               \
        if (rc_ != SQLITE_OK)                 \
            return fail(error_of(m_db, rc_)); \
    } while (false)

Status Statement::bind(int index, std::int64_t value) {
    FW_SQLITE_CHECK(sqlite3_bind_int64(m_stmt, index, value));
    return {};
}

Status Statement::bind(int index, double value) {
    FW_SQLITE_CHECK(sqlite3_bind_double(m_stmt, index, value));
    return {};
}

Status Statement::bind(int index, std::string_view text) {
    FW_SQLITE_CHECK(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return {};
}

Status Statement::bind(int index, Null) {
    FW_SQLITE_CHECK(sqlite3_bind_null(m_stmt, index));
    return {};
}

Status Statement::bind_blob(int index, std::span<const std::byte> blob) {
    FW_SQLITE_CHECK(sqlite3_bind_blob64(m_stmt, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return fail(error_of(m_db, sqlite3_extended_errcode(m_db)));
}

Status Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) {
            return fail(std::move(r.error()));
        }
        if (!*r) {
            return {};
        }
    }
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }

bool Statement::is_null(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }

AppError Statement::type_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(m_stmt, col);
    return AppError::sqlite(SQLITE_MISMATCH, std::string("Invalid column type ") +
                                                 type_name(sqlite3_column_type(m_stmt, col)) +
                                                 " at index: " + std::to_string(col) + ", name: " + (name ? name : "") +
                                                 " (expected " + wanted + ")");
}

Result<std::int64_t> Statement::get_i64(int col) const {
    if (sqlite3_column_type(m_stmt, col) != SQLITE_INTEGER) {
        return fail(type_error(col, "Integer"));
    }
    return sqlite3_column_int64(m_stmt, col);
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(int col) const {
    if (is_null(col)) {
        return std::optional<std::int64_t>();
    }
    auto v = get_i64(col);
    if (!v) {
        return fail(std::move(v.error()));
    }
    return std::optional<std::int64_t>(*v);
}

Result<std::int32_t> Statement::get_i32(int col) const {
    auto v = get_i64(col);
    if (!v) {
        return fail(std::move(v.error()));
    }
    if (*v < INT32_MIN || *v > INT32_MAX) {
        return fail(AppError::sqlite(
            SQLITE_RANGE, "Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col)));
    }
    return static_cast<std::int32_t>(*v);
}

Result<std::optional<std::int32_t>> Statement::get_opt_i32(int col) const {
    if (is_null(col)) {
        return std::optional<std::int32_t>();
    }
    auto v = get_i32(col);
    if (!v) {
        return fail(std::move(v.error()));
    }
    return std::optional<std::int32_t>(*v);
}

Result<double> Statement::get_f64(int col) const {
    const int type = sqlite3_column_type(m_stmt, col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        return fail(type_error(col, "Real"));
    }
    return sqlite3_column_double(m_stmt, col);
}

Result<std::optional<double>> Statement::get_opt_f64(int col) const {
    if (is_null(col)) {
        return std::optional<double>();
    }
    auto v = get_f64(col);
    if (!v) {
        return fail(std::move(v.error()));
    }
    return std::optional<double>(*v);
}

Result<std::string> Statement::get_text(int col) const {
    if (sqlite3_column_type(m_stmt, col) != SQLITE_TEXT) {
        return fail(type_error(col, "Text"));
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    const int n = sqlite3_column_bytes(m_stmt, col);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
    if (is_null(col)) {
        return std::optional<std::string>();
    }
    auto v = get_text(col);
    if (!v) {
        return fail(std::move(v.error()));
    }
    return std::optional<std::string>(std::move(*v));
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_cache(std::move(other.m_cache)) {
    other.m_cache.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
        other.m_cache.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::clear_cache() {
    for (auto& entry : m_cache) {
        sqlite3_finalize(entry.stmt);
    }
    m_cache.clear();
}

void Connection::close() {
    clear_cache();
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    flags |= mode == OpenMode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        AppError e = error_of(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    // The command line and a second copy of the program write to the same file; a
    // write that meets their lock waits for it instead of failing (and being lost).
    sqlite3_busy_timeout(db, busy_wait_ms);
    return Connection(db);
}

Result<Connection> Connection::open_memory() {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        AppError e = error_of(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Status Connection::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string msg = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return fail(AppError::sqlite(sqlite3_extended_errcode(m_db), std::move(msg)));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return fail(error_of(m_db, rc));
    }
    return Statement(m_db, stmt, true);
}

Result<Statement> Connection::cached(std::string_view sql) {
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->sql == sql) {
            m_cache.splice(m_cache.begin(), m_cache, it);
            return Statement(m_db, m_cache.front().stmt, false);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return fail(error_of(m_db, rc));
    }
    if (m_cache.size() >= cache_capacity) {
        sqlite3_finalize(m_cache.back().stmt);
        m_cache.pop_back();
    }
    m_cache.push_front({std::string(sql), stmt});
    return Statement(m_db, stmt, false);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db) == 0; }

Result<std::string> Connection::serialize() const {
    sqlite3_int64 size = 0;
    unsigned char* data = sqlite3_serialize(m_db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (data != nullptr) {
        return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    data = sqlite3_serialize(m_db, "main", &size, 0);
    if (data == nullptr) {
        // An empty database serialises to nothing.
        if (size == 0 && sqlite3_errcode(m_db) == SQLITE_OK) {
            return std::string();
        }
        return fail(error_of(m_db, sqlite3_extended_errcode(m_db)));
    }
    std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    sqlite3_free(data);
    return out;
}

Status Connection::deserialize(std::span<const std::byte> image) {
    clear_cache();
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.size() == 0 ? 1 : image.size()));
    if (buffer == nullptr) {
        return fail(AppError::sqlite(SQLITE_NOMEM, "out of memory"));
    }
    if (!image.empty()) {
        std::memcpy(buffer, image.data(), image.size());
    }
    const int rc = sqlite3_deserialize(m_db, "main", buffer, static_cast<sqlite3_int64>(image.size()),
                                       static_cast<sqlite3_int64>(image.size()),
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) {
        return fail(error_of(m_db, rc));
    }
    return {};
}

}  // namespace core::sqlite
