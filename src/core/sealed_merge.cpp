// Row changes between two database images through SQLite's session extension:
// both images are attached beside the main schema, diffed table by table into a
// changeset, and the changeset is applied to the main schema.
#include "core/sealed_merge.hpp"

#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace core::database {

namespace {

constexpr const char* base_schema = "fw_merge_base";
constexpr const char* theirs_schema = "fw_merge_theirs";

Status attach_image(sqlite::Connection& connection, const char* schema, std::span<const std::byte> image) {
    if (auto attached = connection.exec(std::string("ATTACH ':memory:' AS ") + schema); !attached) {
        return attached;
    }
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.empty() ? 1 : image.size()));
    if (buffer == nullptr) {
        return fail(AppError::sqlite(SQLITE_NOMEM, "out of memory"));
    }
    if (!image.empty()) {
        std::memcpy(buffer, image.data(), image.size());
    }
    const int rc = sqlite3_deserialize(connection.raw(), schema, buffer, static_cast<sqlite3_int64>(image.size()),
                                       static_cast<sqlite3_int64>(image.size()),
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) {
        return fail(sqlite::error_of(connection.raw(), rc));
    }
    return {};
}

// The tables of a schema that the main schema has too.
Result<std::vector<std::string>> shared_tables(sqlite::Connection& connection, const char* schema) {
    auto stmt = connection.prepare(std::string("SELECT name FROM ") + schema +
                                   ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name IN "
                                   "(SELECT name FROM main.sqlite_master WHERE type = 'table')");
    if (!stmt) {
        return fail(std::move(stmt.error()));
    }
    std::vector<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            return fail(std::move(row.error()));
        }
        if (!*row) {
            break;
        }
        auto name = stmt->get_text(0);
        if (!name) {
            return fail(std::move(name.error()));
        }
        names.push_back(std::move(*name));
    }
    return names;
}

struct SessionDeleter {
    void operator()(sqlite3_session* s) const { sqlite3session_delete(s); }
};

// base -> theirs as a changeset, recorded on the theirs schema.
Result<std::string> diff(sqlite::Connection& connection) {
    auto tables = shared_tables(connection, theirs_schema);
    if (!tables) {
        return fail(std::move(tables.error()));
    }
    sqlite3_session* raw = nullptr;
    if (const int rc = sqlite3session_create(connection.raw(), theirs_schema, &raw); rc != SQLITE_OK) {
        return fail(sqlite::error_of(connection.raw(), rc));
    }
    const std::unique_ptr<sqlite3_session, SessionDeleter> session(raw);
    for (const auto& table : *tables) {
        // The diff records nothing for a table not attached first (SQLite 3.40).
        if (const int rc = sqlite3session_attach(session.get(), table.c_str()); rc != SQLITE_OK) {
            return fail(AppError::sqlite(rc, "comparing " + table + ": " + sqlite3_errstr(rc)));
        }
        char* message = nullptr;
        const int rc = sqlite3session_diff(session.get(), base_schema, table.c_str(), &message);
        if (rc != SQLITE_OK) {
            std::string text = message != nullptr ? message : sqlite3_errstr(rc);
            sqlite3_free(message);
            return fail(AppError::sqlite(rc, "comparing " + table + ": " + text));
        }
    }
    int size = 0;
    void* bytes = nullptr;
    if (const int rc = sqlite3session_changeset(session.get(), &size, &bytes); rc != SQLITE_OK) {
        return fail(AppError::sqlite(rc, sqlite3_errstr(rc)));
    }
    std::string changeset(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return changeset;
}

// A row this program changed too keeps its values; nothing makes the whole apply fail.
int keep_ours(void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_OMIT; }

}  // namespace

Status take_in_changes(sqlite::Connection& connection, std::span<const std::byte> base,
                       std::span<const std::byte> theirs) {
    auto result = [&]() -> Status {
        if (auto attached = attach_image(connection, base_schema, base); !attached) {
            return attached;
        }
        if (auto attached = attach_image(connection, theirs_schema, theirs); !attached) {
            return attached;
        }
        auto changeset = diff(connection);
        if (!changeset) {
            return fail(std::move(changeset.error()));
        }
        if (changeset->empty()) {
            return {};
        }
        const int rc = sqlite3changeset_apply(connection.raw(), static_cast<int>(changeset->size()), changeset->data(),
                                              nullptr, keep_ours, nullptr);
        if (rc != SQLITE_OK) {
            return fail(sqlite::error_of(connection.raw(), rc));
        }
        return {};
    }();
    // Detaching frees both images; a schema that was never attached fails harmlessly.
    (void)connection.exec(std::string("DETACH ") + theirs_schema);
    (void)connection.exec(std::string("DETACH ") + base_schema);
    return result;
}

}  // namespace core::database
