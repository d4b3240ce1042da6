// Test helpers for the settings database units: a private temporary profile
// folder, the environment the downloads folder is read from, file bytes, and
// a logical dump of a database to compare before and after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include "temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/sqlite.hpp"

namespace db_test {

using TempDir = fw_test::TempDir;

// Sets (or unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Opens the profile's database; fails the test when it does not open.
inline core::DatabaseHandle open_handle(const std::filesystem::path& folder) {
    auto db = core::database::open(folder);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().chain());
    if (!db) {
        return core::DatabaseHandle(core::Database{});
    }
    return core::DatabaseHandle(std::move(*db));
}

// A profile folder with a new, fully migrated database.
inline core::DatabaseHandle new_profile(const std::filesystem::path& folder) {
    auto handle = open_handle(folder);
    auto migrated = core::database::migrate(handle);
    EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().chain());
    return handle;
}

// Runs SQL on the handle's connection directly (fixture set-up only).
inline void exec(const core::DatabaseHandle& handle, const std::string& sql) {
    auto guard = handle.lock();
    auto done = guard->connection.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().chain());
}

// Rows of a query, each column as a tagged text ("i:5", "t:abc", "n", "r:1.5", "b:<n bytes>").
inline std::vector<std::vector<std::string>> rows(const core::DatabaseHandle& handle, const std::string& sql) {
    auto guard = handle.lock();
    std::vector<std::vector<std::string>> out;
    auto stmt = guard->connection.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().chain());
    if (!stmt) {
        return out;
    }
    for (;;) {
        auto more = stmt->step();
        EXPECT_TRUE(more.has_value());
        if (!more || !*more) {
            break;
        }
        std::vector<std::string> row;
        for (int i = 0; i < stmt->column_count(); ++i) {
            if (stmt->is_null(i)) {
                row.emplace_back("n");
            } else if (auto v = stmt->get_i64(i)) {
                row.push_back("i:" + std::to_string(*v));
            } else if (auto t = stmt->get_text(i)) {
                row.push_back("t:" + *t);
            } else if (auto r = stmt->get_f64(i)) {
                row.push_back("r:" + std::to_string(*r));
            } else {
                row.emplace_back("b");
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Every schema entry and every row of every table, in a fixed order.
inline std::vector<std::vector<std::string>> dump(const core::DatabaseHandle& handle) {
    auto out = rows(handle, "select type, name, sql from sqlite_master order by type, name");
    std::vector<std::string> tables;
    for (const auto& r : out) {
        if (r[0] == "t:table") {
            tables.push_back(r[1].substr(2));
        }
    }
    for (const auto& table : tables) {
        out.push_back({"table " + table});
        auto content = rows(handle, "select * from \"" + table + "\" order by 1, 2");
        out.insert(out.end(), content.begin(), content.end());
    }
    return out;
}

inline std::vector<core::database::Migration> first_migrations(std::size_t count) {
    return {core::database::MIGRATIONS.begin(), core::database::MIGRATIONS.begin() + static_cast<long>(count)};
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A profile in a temporary folder whose downloads folder is known.
class ProfileTest : public ::testing::Test {
protected:
    ProfileTest() : m_userprofile("USERPROFILE", std::nullopt), m_home("HOME", (m_home_dir.path()).string()) {}

    [[nodiscard]] std::filesystem::path folder() const { return m_profile.path() / "profile"; }
    [[nodiscard]] std::filesystem::path db_path() const { return folder() / "Ferrowisp.sqlite"; }
    [[nodiscard]] std::filesystem::path key_path() const { return folder() / "Ferrowisp.key"; }
    [[nodiscard]] std::filesystem::path downloads() const { return m_home_dir.path() / "Downloads"; }

private:
    TempDir m_profile;
    TempDir m_home_dir;
    ScopedEnv m_userprofile;
    ScopedEnv m_home;
};

}  // namespace db_test
