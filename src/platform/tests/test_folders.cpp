#include "platform/folders.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {
// Sets or unsets variables for one test and puts them back afterwards.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name))
            m_old = v;
    }
    ~EnvGuard() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};
}  // namespace

TEST(Folders, DownloadsPrefersUserProfileThenHome) {
    EnvGuard a("USERPROFILE");
    EnvGuard b("HOME");
    ::setenv("USERPROFILE", "/u/p", 1);
    ::setenv("HOME", "/home/x", 1);
    EXPECT_EQ(platform::downloads_dir(), std::filesystem::path("/u/p/Downloads"));
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(platform::downloads_dir(), std::filesystem::path("/home/x/Downloads"));
    ::unsetenv("HOME");
    EXPECT_EQ(platform::downloads_dir(), std::filesystem::path("."));
}
