// The web interface's settings with their defaults and clamps, and the debug
// form of the TLS mode.
#include "webui/server/web_settings.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/migrations.hpp"

namespace {

class WebSettingsLoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "fw-webui-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        auto db = core::database::open(m_folder);
        ASSERT_TRUE(db.has_value());
        m_handle.emplace(std::move(*db));
        ASSERT_TRUE(core::database::migrate(*m_handle).has_value());
    }
    void TearDown() override {
        m_handle.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    [[nodiscard]] core::Configuration config() const { return core::Configuration(*m_handle); }
    void set(std::string_view key, std::string_view json) const {
        ASSERT_EQ(core::database::set_setting(*m_handle, key, json).value_or(0), 1) << key;
    }
    void remove(std::string_view key) const {
        auto guard = m_handle->lock();
        ASSERT_TRUE(guard->connection.exec("delete from setting where key = '" + std::string(key) + "'"));
    }

private:
    std::filesystem::path m_folder;
    std::optional<core::DatabaseHandle> m_handle;
};

TEST_F(WebSettingsLoad, FreshProfile) {
    const auto s = webui::WebSettings::load(config());
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.bind_address, "127.0.0.1");
    EXPECT_EQ(s.port, 8443);
    EXPECT_EQ(s.username, "ferrowisp");
    // The migrations store an empty text; it is handed on as it stands.
    EXPECT_EQ(s.password_hash, std::optional<std::string>(""));
    EXPECT_EQ(s.auth_window, std::chrono::seconds(60));
    EXPECT_EQ(s.auth_block, std::chrono::seconds(3600));
    EXPECT_EQ(s.auth_max_failures, 5U);
    EXPECT_FALSE(s.qbittorrent_api);
    EXPECT_EQ(webui::debug_text(s.tls), "SelfSigned");
}

TEST_F(WebSettingsLoad, EmptyTextsAndBadPortsFallBack) {
    set("webui.bind_address", "\"\"");
    set("webui.username", "\"\"");
    for (const char* port : {"0", "65536", "-1", "\"80\""}) {
        set("webui.port", port);
        const auto s = webui::WebSettings::load(config());
        EXPECT_EQ(s.port, 8443) << port;
        EXPECT_EQ(s.bind_address, "127.0.0.1");
        EXPECT_EQ(s.username, "ferrowisp");
    }
    set("webui.port", "65535");
    EXPECT_EQ(webui::WebSettings::load(config()).port, 65535);
}

TEST_F(WebSettingsLoad, TlsModes) {
    set("webui.tls_mode", "\"off\"");
    EXPECT_EQ(webui::debug_text(webui::WebSettings::load(config()).tls), "Off");
    set("webui.tls_mode", "\"Off\"");
    EXPECT_EQ(webui::debug_text(webui::WebSettings::load(config()).tls), "SelfSigned");
    set("webui.tls_mode", "\"custom\"");
    set("webui.tls_cert_path", "\"/etc/c\\\\a \\\"b\\\".pem\"");
    EXPECT_EQ(webui::debug_text(webui::WebSettings::load(config()).tls),
              "Custom { cert: \"/etc/c\\\\a \\\"b\\\".pem\", key: \"\" }");
}

TEST_F(WebSettingsLoad, CustomModeWithoutPathKeysHasEmptyPaths) {
    set("webui.tls_mode", "\"custom\"");
    remove("webui.tls_cert_path");
    remove("webui.tls_key_path");
    remove("webui.password_hash");
    const auto s = webui::WebSettings::load(config());
    EXPECT_EQ(s.tls, (webui::TlsMode{webui::TlsMode::Kind::Custom, "", ""}));
    EXPECT_EQ(s.password_hash, std::nullopt);
}

TEST_F(WebSettingsLoad, StoredPasswordHashPassesUnchanged) {
    set("webui.password_hash", "\"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"");
    EXPECT_EQ(webui::WebSettings::load(config()).password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
}

struct LockoutCase {
    const char* name;
    const char* key;
    const char* json;  // nullptr: the row is missing
    std::int64_t window;
    std::int64_t block;
    std::uint32_t max_failures;
};

class WebLockout : public WebSettingsLoad, public ::testing::WithParamInterface<LockoutCase> {};

TEST_P(WebLockout, Clamped) {
    const auto& c = GetParam();
    if (c.json == nullptr) {
        remove(c.key);
    } else {
        set(c.key, c.json);
    }
    const auto s = webui::WebSettings::load(config());
    EXPECT_EQ(s.auth_window.count(), c.window);
    EXPECT_EQ(s.auth_block.count(), c.block);
    EXPECT_EQ(s.auth_max_failures, c.max_failures);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebLockout,
    ::testing::Values(LockoutCase{"window_zero", "webui.auth_window", "0", 1, 3600, 5},
                      LockoutCase{"window_top", "webui.auth_window", "86400", 86400, 3600, 5},
                      LockoutCase{"window_above", "webui.auth_window", "86401", 86400, 3600, 5},
                      LockoutCase{"window_absent", "webui.auth_window", nullptr, 60, 3600, 5},
                      LockoutCase{"block_huge", "webui.auth_block", "10000000", 60, 604800, 5},
                      LockoutCase{"block_negative", "webui.auth_block", "-7", 60, 1, 5},
                      LockoutCase{"block_not_a_number", "webui.auth_block", "\"10\"", 60, 3600, 5},
                      LockoutCase{"failures_negative", "webui.auth_max_failures", "-3", 60, 3600, 0},
                      LockoutCase{"failures_above", "webui.auth_max_failures", "5000", 60, 3600, 1000},
                      LockoutCase{"failures_absent", "webui.auth_max_failures", nullptr, 60, 3600, 5},
                      LockoutCase{"failures_off", "webui.auth_max_failures", "0", 60, 3600, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebSettingsLoad, CompatibilityApiSwitch) {
    set("webui.qbittorrent_api", "true");
    EXPECT_TRUE(webui::WebSettings::load(config()).qbittorrent_api);
}

}  // namespace
