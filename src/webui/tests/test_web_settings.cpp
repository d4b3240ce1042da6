// The web interface's settings with their defaults and clamps, and the debug
// form of the TLS mode.
#include "webui/web_settings.hpp"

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
    EXPECT_EQ(s.password_hash, "");
    EXPECT_EQ(webui::debug_text(s.tls_mode), "SelfSigned");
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
    EXPECT_EQ(webui::debug_text(webui::WebSettings::load(config()).tls_mode), "Off");
    set("webui.tls_mode", "\"Off\"");
    EXPECT_EQ(webui::debug_text(webui::WebSettings::load(config()).tls_mode), "SelfSigned");
    set("webui.tls_mode", "\"custom\"");
    set("webui.tls_cert_path", "\"/etc/c\\\\a \\\"b\\\".pem\"");
    EXPECT_EQ(webui::debug_text(webui::WebSettings::load(config()).tls_mode),
              "Custom { cert: \"/etc/c\\\\a \\\"b\\\".pem\", key: \"\" }");
}

}  // namespace
