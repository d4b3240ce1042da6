// The portable first-run step of start-up: what it tells, asks and copies.
#include "app/startup.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "program_runner.hpp"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object, then puts back the earlier state.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly while the other object still needs
    // the new value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    // Empty when the variable was not set at all, which differs from set to an empty string: the
    // destructor then unsets it.
    std::optional<std::string> m_old;
};

class PortableCopyStep : public ::testing::Test {
protected:
    // Builds the profile to copy from: a migrated database with one setting and one plugin file. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        fs::create_directories(installed());
        auto db = core::database::open(installed());
        ASSERT_TRUE(db.has_value());
        const core::DatabaseHandle handle(std::move(*db));
        ASSERT_TRUE(core::database::migrate(handle).has_value());
        // Settings hold JSON text, so the inner quotes are part of the stored value; the step
        // hands the locale on as plain de-DE.
        ASSERT_TRUE(core::database::set_setting(handle, "locale_name", "\"de-DE\"").has_value());
        program_test::write_file(installed() / "plugins" / "a.rhai", "// a");
    }
    // Must stay under the folder LOCALAPPDATA points to, since the step finds the installed
    // profile through that variable.
    [[nodiscard]] fs::path installed() const { return root.path() / "lad" / "Ferrowisp"; }
    [[nodiscard]] core::Profile portable_profile() const {
        return core::Profile(root.path() / "app", std::chrono::system_clock::now(), true);
    }

    // Declared before local_app_data, whose initialiser calls root.path(). Destruction runs in
    // reverse, so the variable is restored before root goes.
    program_test::TempDir root;
    ScopedEnv local_app_data{"LOCALAPPDATA", (root.path() / "lad").string()};
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(PortableCopyStep, YesCopiesTheProfile) {
    const auto profile = portable_profile();
    std::string asked_locale;
    // The checks inside use EXPECT because ASSERT returns without a value, which a lambda
    // returning bool cannot do.
    const auto yes = [&](const i18n::Translations& t, const fs::path& here, const fs::path& there) {
        asked_locale = t.locale;
        EXPECT_EQ(here, profile.folder());
        EXPECT_EQ(there, installed());
        return true;
    };
    EXPECT_EQ(app::offer_portable_copy(profile, false, root.path() / "lang", yes, out, err), app::CopyStep::go_on);
    EXPECT_EQ(asked_locale, "de-DE");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(program_test::read_file(profile.folder() / "plugins" / "a.rhai"), "// a");
    auto copied = core::database::open(profile.folder());
    ASSERT_TRUE(copied.has_value());
    // Opening alone proves little, as SetUp also opens a database in a fresh folder; the setting
    // shows that the data came across.
    const auto locale = core::database::get_setting(core::DatabaseHandle(std::move(*copied)), "locale_name");
    ASSERT_TRUE(locale.has_value());
    EXPECT_EQ(locale->text, "\"de-DE\"");
}

// Declining is not an error: the step still returns go_on, but creates neither plugins nor a
// database.
TEST_F(PortableCopyStep, NoLeavesTheProfileEmpty) {
    const auto profile = portable_profile();
    const auto no = [](const i18n::Translations&, const fs::path&, const fs::path&) { return false; };
    EXPECT_EQ(app::offer_portable_copy(profile, false, root.path() / "lang", no, out, err), app::CopyStep::go_on);
    EXPECT_FALSE(fs::exists(profile.folder() / "plugins"));
    EXPECT_FALSE(fs::exists(profile.database_path()));
}

TEST_F(PortableCopyStep, HeadlessOnlyTells) {
    const auto profile = portable_profile();
    bool asked = false;
    // The assignment also yields true, so a wrong call would both set the flag and answer yes.
    const auto ask = [&](const i18n::Translations&, const fs::path&, const fs::path&) { return asked = true; };
    EXPECT_EQ(app::offer_portable_copy(profile, true, root.path() / "lang", ask, out, err), app::CopyStep::go_on);
    EXPECT_FALSE(asked);
    EXPECT_EQ(out.str(), "This portable copy starts with a new profile. To use the one in\n  " + installed().string() +
                             "\ninstead, stop Ferrowisp, delete Ferrowisp.sqlite in\n  " + profile.folder().string() +
                             "\nand start it again with its window, which offers to copy it.\n");
}

TEST_F(PortableCopyStep, FailedCopyIsReported) {
    const auto profile = portable_profile();
    // A file where the copy needs a folder.
    program_test::write_file(profile.folder() / "plugins", "in the way");
    const auto yes = [](const i18n::Translations&, const fs::path&, const fs::path&) { return true; };
    EXPECT_EQ(app::offer_portable_copy(profile, false, root.path() / "lang", yes, out, err), app::CopyStep::failed);
    const std::string expected_start = "Ferrowisp could not start: copying your profile from " + installed().string() +
                                       " did not finish: creating " + (profile.folder() / "plugins").string() + ": ";
    // Only the start and end are compared, leaving out the system's error text between them, which
    // varies by platform.
    EXPECT_TRUE(err.str().starts_with(expected_start)) << err.str();
    EXPECT_TRUE(err.str().ends_with("\n\nThe original is untouched. Start Ferrowisp again to try once more.\n"));
    // No database was written, so the next start offers the copy again.
    EXPECT_FALSE(fs::exists(profile.database_path()));
}

}  // namespace
