// A private settings database for a test.
#include "support/settings_store.hpp"

#include <stdexcept>
#include <string>

#include "core/migrations.hpp"

namespace fw_test {

namespace {

void exec(const core::DatabaseHandle& handle, const std::string& sql) {
    auto guard = handle.lock();
    if (!guard->connection.exec(sql)) {
        throw std::runtime_error("test database statement failed: " + sql);
    }
}

// The tests only store texts they wrote themselves; quotes are doubled anyway.
std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? "''" : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

SettingsStore::SettingsStore(Start start) {
    auto db = core::database::open(m_dir.path());
    if (!db) {
        throw std::runtime_error("cannot open the test database: " + db.error().chain());
    }
    m_handle.emplace(std::move(*db));
    if (!core::database::migrate(*m_handle)) {
        throw std::runtime_error("cannot migrate the test database");
    }
    if (start == Start::empty) {
        exec(*m_handle, "delete from setting; delete from listen_interface;");
    }
}

void SettingsStore::put(std::string_view key, std::string_view json) const {
    exec(*m_handle, "insert or replace into setting (key, value, default_value) values (" + sql_text(key) + ", " +
                        sql_text(json) + ", null)");
}

void SettingsStore::add_listen_interface(std::string_view address, std::int64_t port) const {
    exec(*m_handle, "insert into listen_interface (address, port) values (" + sql_text(address) + ", " +
                        std::to_string(port) + ")");
}

}  // namespace fw_test
