// A fresh, migrated settings database in a temporary profile folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"

namespace cli_test {

class TempProfile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "fw-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        auto db = core::database::open(m_folder);
        ASSERT_TRUE(db.has_value()) << db.error().chain();
        m_handle.emplace(std::move(*db));
        auto migrated = core::database::migrate(*m_handle);
        ASSERT_TRUE(migrated.has_value()) << migrated.error().chain();
    }
    void TearDown() override {
        m_handle.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    [[nodiscard]] core::Configuration config() const { return core::Configuration(*m_handle); }
    [[nodiscard]] const core::DatabaseHandle& handle() const { return *m_handle; }
    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }

    void exec(const std::string& sql) const {
        auto guard = m_handle->lock();
        auto done = guard->connection.exec(sql);
        ASSERT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().chain());
    }

private:
    std::filesystem::path m_folder;
    std::optional<core::DatabaseHandle> m_handle;
};

}  // namespace cli_test
