// A settings database of its own for one test: migrated, then either kept with
// the stored defaults or emptied so that every reader falls back to its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/configuration.hpp"
#include "temp_dir.hpp"

namespace fw_test {

class SettingsStore {
public:
    enum class Start { migrated, empty };
    explicit SettingsStore(Start start = Start::empty);

    [[nodiscard]] core::Configuration config() const { return core::Configuration(*m_handle); }
    [[nodiscard]] const std::filesystem::path& folder() const { return m_dir.path(); }
    [[nodiscard]] const core::DatabaseHandle& database() const { return *m_handle; }
    // Stores the JSON text under the key, adding the row when it is missing.
    void put(std::string_view key, std::string_view json) const;
    void add_listen_interface(std::string_view address, std::int64_t port) const;

private:
    TempDir m_dir;
    std::optional<core::DatabaseHandle> m_handle;
};

}  // namespace fw_test
