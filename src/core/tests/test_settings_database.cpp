// Opening the profile's settings database for a run or a command: a fresh
// profile, one opened before, and files that cannot be opened or migrated.
#include "core/settings_database.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/profile.hpp"
#include "core/sqlite.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace configuration = core::configuration;
using core::database::open_settings_database;

class OpenSettingsDatabase : public ::testing::Test {
protected:
    [[nodiscard]] core::Profile profile() const {
        return core::Profile(m_dir.path() / "profile", std::chrono::system_clock::now(), false);
    }
    void write_database_file(std::string_view bytes) const {
        fs::create_directories(profile().folder());
        std::ofstream(profile().database_path(), std::ios::binary) << bytes;
    }

    fw_test::TempDir m_dir;
};

TEST_F(OpenSettingsDatabase, FreshProfileIsCreatedAndMigrated) {
    auto handle = open_settings_database(profile());
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    EXPECT_TRUE(fs::is_regular_file(profile().database_path()));
    const core::Configuration config(*handle);
    EXPECT_EQ(configuration::get_i64(config, "webui.port"), 8443);
    core::mark_encryption_prompted(*handle);
    EXPECT_EQ(configuration::get_bool(config, "database.encryption_prompted"), true);
}

TEST_F(OpenSettingsDatabase, ExistingProfileKeepsItsSettingsAndNewerMigrations) {
    {
        auto handle = open_settings_database(profile());
        ASSERT_TRUE(handle.has_value()) << handle.error().chain();
        configuration::set_i64(core::Configuration(*handle), "webui.port", 9090);
        auto guard = handle->lock();
        ASSERT_TRUE(
            guard->connection.exec("insert into migration_history (name) values ('29990101000000_from_later')"));
    }
    auto handle = open_settings_database(profile());
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    EXPECT_EQ(configuration::get_i64(core::Configuration(*handle), "webui.port"), 9090);
}

struct UnreadableCase {
    const char* name;
    std::string file_bytes;  // written as the database file; empty: a folder in its place
    std::string message;     // the error chain starts with it
};

class UnreadableDatabase : public OpenSettingsDatabase, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableDatabase, FailsWithTheOpenContext) {
    const auto& c = GetParam();
    if (c.file_bytes.empty()) {
        fs::create_directories(profile().database_path());
    } else {
        write_database_file(c.file_bytes);
    }
    const auto handle = open_settings_database(profile());
    ASSERT_FALSE(handle.has_value());
    EXPECT_TRUE(handle.error().chain().starts_with(c.message)) << handle.error().chain();
    // Nothing was written over what was there.
    if (!c.file_bytes.empty()) {
        std::ifstream in(profile().database_path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableDatabase,
    ::testing::Values(UnreadableCase{"not_a_database", std::string(4096, 'x'), "cannot open the settings database: "},
                      UnreadableCase{
                          "sealed_without_key_file", "FWSQLDB1" + std::string(64, '\x01'),
                          "cannot open the settings database: the settings database is encrypted but its key file is "
                          "missing"},
                      UnreadableCase{"folder_in_place_of_the_file", "", "cannot open the settings database: "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OpenSettingsDatabase, SchemaThatCannotBeMigratedFailsWithTheMigrateContext) {
    fs::create_directories(profile().folder());
    {
        auto connection = core::sqlite::Connection::open(profile().database_path());
        ASSERT_TRUE(connection.has_value());
        // A table of that name already there makes the first migration fail.
        ASSERT_TRUE(connection->exec("create table setting (x integer);"));
    }
    const auto handle = open_settings_database(profile());
    ASSERT_FALSE(handle.has_value());
    EXPECT_TRUE(handle.error().chain().starts_with("cannot migrate the settings database: ")) << handle.error().chain();
}

// Another process (the command line) holding the write lock for a moment delays a
// write; it does not make it fail and get lost.
TEST(SqliteConnection, AWriteWaitsForAnotherConnectionsLock) {
    fw_test::TempDir dir;
    const fs::path file = dir.path() / "shared.sqlite";
    auto holder = core::sqlite::Connection::open(file);
    ASSERT_TRUE(holder) << holder.error().chain();
    ASSERT_TRUE(holder->exec("CREATE TABLE t (v INTEGER)"));
    auto writer = core::sqlite::Connection::open(file);
    ASSERT_TRUE(writer) << writer.error().chain();
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(holder->exec("COMMIT"));
    });
    const auto written = writer->exec("INSERT INTO t VALUES (2)");
    release.join();
    ASSERT_TRUE(written) << written.error().chain();
    auto count = writer->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count);
    auto row = count->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(count->get_i64(0).value_or(0), 2);
}

}  // namespace
