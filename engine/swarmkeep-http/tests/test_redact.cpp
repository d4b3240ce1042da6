// Secrets in URLs never reach logs or status texts.
#include <gtest/gtest.h>

#include "swarmkeep/http/redact.hpp"

namespace {

struct Case {
    const char* name;
    const char* url;
    const char* shown;
};

class RedactTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTest, HidesQueryAndUserInformation) {
    EXPECT_EQ(swarmkeep_http::redact_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactTest,
    ::testing::Values(
        Case{"plain", "http://tracker.example:6969/announce", "http://tracker.example:6969/announce"},
        Case{"passkey_query", "https://tracker.example/announce?passkey=abc123",
             "https://tracker.example/announce?***"},
        Case{"user_info", "http://user:pw@tracker.example/announce", "http://***@tracker.example/announce"},
        Case{"both_and_fragment", "udp://u:p@tracker.example:80/a?k=1#frag", "udp://***@tracker.example:80/a?***#frag"},
        Case{"at_sign_in_query", "http://tracker.example/a?mail=x@y", "http://tracker.example/a?***"},
        Case{"empty_query", "http://tracker.example/a?", "http://tracker.example/a?"},
        Case{"not_a_url", "garbage?secret", "garbage?***"},
        Case{"no_path", "udp://tracker.example:1337", "udp://tracker.example:1337"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
