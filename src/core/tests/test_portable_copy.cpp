// Taking the installed profile over into a new portable copy.
#include "core/portable_copy.hpp"

#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings_database.hpp"
#include "database_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using db_test::file_bytes;
using db_test::TempDir;
using db_test::write_bytes;

core::Profile profile_at(fs::path folder, bool portable = true) {
    return core::Profile(std::move(folder), std::chrono::system_clock::now(), portable);
}

class InstalledProfile : public ::testing::Test {
protected:
    InstalledProfile() {
        fs::create_directories(installed());
        fs::create_directories(here());
        write_bytes(installed() / "Ferrowisp.sqlite", "db");
    }
    [[nodiscard]] fs::path installed() const { return m_root.path() / "lad" / "Ferrowisp"; }
    [[nodiscard]] fs::path here() const { return m_root.path() / "usb" / "app"; }
    TempDir m_root;
};

TEST_F(InstalledProfile, OfferedToANewPortableCopy) {
    EXPECT_EQ(core::portable::installed_profile_for_copy(profile_at(here()), installed()), installed());
}

TEST_F(InstalledProfile, NotOfferedWhenItDoesNotApply) {
    using core::portable::installed_profile_for_copy;
    EXPECT_EQ(installed_profile_for_copy(profile_at(here(), false), installed()), std::nullopt);
    EXPECT_EQ(installed_profile_for_copy(profile_at(here()), std::nullopt), std::nullopt);
    // A portable copy inside the installed folder itself, also when written another way.
    EXPECT_EQ(installed_profile_for_copy(profile_at(installed()), installed()), std::nullopt);
    fs::create_directories(installed() / "sub");
    EXPECT_EQ(installed_profile_for_copy(profile_at(installed() / "sub" / ".."), installed()), std::nullopt);
    // No installed database.
    EXPECT_EQ(installed_profile_for_copy(profile_at(here()), m_root.path() / "lad"), std::nullopt);
}

TEST_F(InstalledProfile, NotOfferedOnceThisProfileHasADatabase) {
    // Any kind of entry counts, a dangling link too.
    fs::create_symlink(here() / "gone", here() / "Ferrowisp.sqlite");
    EXPECT_EQ(core::portable::installed_profile_for_copy(profile_at(here()), installed()), std::nullopt);
}

TEST(SkippedAtTopLevel, Names) {
    for (const char* skipped :
         {"Ferrowisp.sqlite", "Ferrowisp.key", "logs", "Ferrowisp.sqlite-wal", "Ferrowisp.sqlite-journal", "x.tmp",
          "portable", "portable.txt", "ipc.token", "ipc.sock"}) {
        EXPECT_TRUE(core::portable::skipped_at_top_level(skipped)) << skipped;
    }
    for (const char* kept :
         {"plugins", "geoip.mmdb", "ferrowisp.key", "Logs", "Ferrowisp.sqlite.bak", "webui-cert.pem", "x.TMP"}) {
        EXPECT_FALSE(core::portable::skipped_at_top_level(kept)) << kept;
    }
}

class CopyProfile : public ::testing::Test {
protected:
    CopyProfile() {
        auto db = core::database::open(source());
        EXPECT_TRUE(db.has_value());
        const core::DatabaseHandle handle(std::move(*db));
        EXPECT_TRUE(core::database::migrate(handle).has_value());
        core::configuration::set_string(core::Configuration(handle), "locale_name", "fr-FR");
        write_bytes(source() / "Ferrowisp.key", "key");
        write_bytes(source() / "ipc.token", "token");
        write_bytes(source() / "geoip.mmdb", "geo");
        write_bytes(source() / "half.tmp", "tmp");
        fs::create_directories(source() / "logs");
        write_bytes(source() / "logs" / "a.log", "log");
        fs::create_directories(source() / "plugins" / "deep");
        write_bytes(source() / "plugins" / "a.rhai", "a");
        write_bytes(source() / "plugins" / "deep" / "Ferrowisp.key", "nested");
        fs::create_symlink(source() / "geoip.mmdb", source() / "plugins" / "link.rhai");
        fs::create_directories(target());
        write_bytes(target() / "geoip.mmdb", "mine");
    }
    [[nodiscard]] fs::path source() const { return m_root.path() / "installed"; }
    [[nodiscard]] fs::path target() const { return m_root.path() / "portable"; }

    core::database::ForeignProfileCopy foreign() const {
        auto copy = core::database::open_foreign_profile(source());
        EXPECT_TRUE(copy.has_value()) << (copy ? "" : copy.error().chain());
        return std::move(*copy);
    }
    TempDir m_root;
};

TEST_F(CopyProfile, ReadsTheLocale) { EXPECT_EQ(core::portable::profile_locale(foreign()), "fr-FR"); }

TEST_F(CopyProfile, NoLocaleGivesNone) {
    {
        auto db = core::database::open(source());
        ASSERT_TRUE(db.has_value());
        db_test::exec(core::DatabaseHandle(std::move(*db)),
                      "update setting set value = NULL where key = 'locale_name'");
    }
    EXPECT_EQ(core::portable::profile_locale(foreign()), std::nullopt);
}

TEST_F(CopyProfile, CopiesTheTreeAndTheDatabase) {
    const auto profile = profile_at(target());
    const auto copied = core::portable::copy_installed_profile(foreign(), profile);
    ASSERT_TRUE(copied.has_value()) << copied.error().chain();
    // plugins/a.rhai, plugins/deep/Ferrowisp.key and the database.
    EXPECT_EQ(*copied, 3u);
    EXPECT_EQ(file_bytes(target() / "plugins" / "a.rhai"), "a");
    EXPECT_EQ(file_bytes(target() / "plugins" / "deep" / "Ferrowisp.key"), "nested");
    EXPECT_EQ(file_bytes(target() / "geoip.mmdb"), "mine");
    for (const char* left_out : {"Ferrowisp.key", "ipc.token", "half.tmp", "logs", "plugins/link.rhai"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target() / left_out))) << left_out;
    }
    auto db = core::database::open(target());
    ASSERT_TRUE(db.has_value()) << db.error().chain();
    const core::Configuration config{core::DatabaseHandle(std::move(*db))};
    EXPECT_EQ(core::configuration::get_string(config, "locale_name"), "fr-FR");
}

TEST_F(CopyProfile, ASealedProfileArrivesSealedUnderAKeyOfItsOwn) {
    {
        auto db = core::database::open(source());
        ASSERT_TRUE(db.has_value());
        const auto sealed = core::database::set_encryption(core::DatabaseHandle(std::move(*db)), source(), true);
        ASSERT_TRUE(sealed.has_value() && *sealed) << (sealed ? "" : sealed.error().chain());
    }
    const std::string installed_key = file_bytes(source() / "Ferrowisp.key");
    const std::string installed_database = file_bytes(source() / "Ferrowisp.sqlite");
    const auto profile = profile_at(target());
    const auto copied = core::portable::copy_installed_profile(foreign(), profile);
    ASSERT_TRUE(copied.has_value()) << copied.error().chain();
    EXPECT_TRUE(core::database::has_sealed_magic(target() / "Ferrowisp.sqlite"));
    ASSERT_TRUE(fs::exists(target() / "Ferrowisp.key"));
    EXPECT_NE(file_bytes(target() / "Ferrowisp.key"), installed_key);
    EXPECT_EQ(file_bytes(source() / "Ferrowisp.key"), installed_key);
    EXPECT_EQ(file_bytes(source() / "Ferrowisp.sqlite"), installed_database);
    // It opens with its own key, holding the installed profile's settings.
    auto opened = core::database::open_settings_database(profile);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    EXPECT_TRUE(core::database::is_sealed(*opened));
    EXPECT_EQ(core::configuration::get_string(core::Configuration(*opened), "locale_name"), "fr-FR");
}

TEST_F(CopyProfile, FailureNamesThePathAndWritesNoDatabase) {
    write_bytes(target() / "plugins", "a file in the way");
    const auto copied = core::portable::copy_installed_profile(foreign(), profile_at(target()));
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "creating " + (target() / "plugins").string());
    EXPECT_FALSE(fs::exists(target() / "Ferrowisp.sqlite"));
}

}  // namespace
