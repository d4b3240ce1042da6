// Statement helpers of the database accessors: run a write and count its
// changes, collect rows, and run a body inside one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace core::detail {

enum class Cache { prepare_each_time, cached };

template <class... Args>
Result<sqlite::Statement> bound(sqlite::Connection& c, Cache cache, std::string_view sql, const Args&... args) {
    auto stmt = cache == Cache::cached ? c.cached(sql) : c.prepare(sql);
    if (!stmt) {
        return stmt;
    }
    if (auto b = stmt->bind_all(args...); !b) {
        return fail(std::move(b.error()));
    }
    return stmt;
}

// Runs one statement to its end; returns the rows it changed.
template <class... Args>
Result<std::int64_t> execute(sqlite::Connection& c, Cache cache, std::string_view sql, const Args&... args) {
    auto stmt = bound(c, cache, sql, args...);
    if (!stmt) {
        return fail(std::move(stmt.error()));
    }
    if (auto r = stmt->run(); !r) {
        return fail(std::move(r.error()));
    }
    return c.changes();
}

// Every row through `read` (Statement& -> Result<Row>); the first failing row
// fails the whole list. Read statements come from the connection's cache.
template <class Row, class F, class... Args>
Result<std::vector<Row>> query(sqlite::Connection& c, std::string_view sql, F&& read, const Args&... args) {
    auto stmt = bound(c, Cache::cached, sql, args...);
    if (!stmt) {
        return fail(std::move(stmt.error()));
    }
    std::vector<Row> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) {
            return fail(std::move(more.error()));
        }
        if (!*more) {
            return rows;
        }
        auto row = read(*stmt);
        if (!row) {
            return fail(std::move(row.error()));
        }
        rows.push_back(std::move(*row));
    }
}

// A map from the first integer column to the second (column widths, file
// priorities); a row of another type fails the whole read.
template <class... Args>
Result<std::map<std::int64_t, std::int64_t>> query_i64_map(sqlite::Connection& c, std::string_view sql,
                                                           const Args&... args) {
    auto rows = query<std::pair<std::int64_t, std::int64_t>>(
        c, sql,
        [](const sqlite::Statement& s) -> Result<std::pair<std::int64_t, std::int64_t>> {
            auto key = s.get_i64(0);
            if (!key)
                return fail(std::move(key.error()));
            auto value = s.get_i64(1);
            if (!value)
                return fail(std::move(value.error()));
            return std::pair{*key, *value};
        },
        args...);
    if (!rows) {
        return fail(std::move(rows.error()));
    }
    return std::map<std::int64_t, std::int64_t>(rows->begin(), rows->end());
}

// The first row through `read`, or none when there is no row.
template <class Row, class F, class... Args>
Result<std::optional<Row>> query_one(sqlite::Connection& c, std::string_view sql, F&& read, const Args&... args) {
    auto stmt = bound(c, Cache::cached, sql, args...);
    if (!stmt) {
        return fail(std::move(stmt.error()));
    }
    auto more = stmt->step();
    if (!more) {
        return fail(std::move(more.error()));
    }
    if (!*more) {
        return std::optional<Row>();
    }
    auto row = read(*stmt);
    if (!row) {
        return fail(std::move(row.error()));
    }
    return std::optional<Row>(std::move(*row));
}

// Runs `body` between BEGIN and COMMIT; any failure rolls the whole of it back.
template <class F>
auto in_transaction(sqlite::Connection& c, F&& body) -> decltype(body()) {
    if (auto begun = c.exec("BEGIN;"); !begun) {
        return fail(std::move(begun.error()));
    }
    auto result = body();
    if (result) {
        if (auto committed = c.exec("COMMIT;"); !committed) {
            result = fail(std::move(committed.error()));
        }
    }
    if (!result && c.in_transaction()) {
        (void)c.exec("ROLLBACK;");
    }
    return result;
}

}  // namespace core::detail
