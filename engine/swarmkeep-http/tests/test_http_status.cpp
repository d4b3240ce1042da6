// Status texts as log records and messages show them.
#include <string>

#include <gtest/gtest.h>

#include "swarmkeep/http/status.hpp"

namespace {

struct StatusCase {
    const char* name;
    int status;
    const char* text;
};

class StatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, CodeAndCanonicalReason) {
    EXPECT_EQ(swarmkeep_http::status_text(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, StatusText,
                         ::testing::Values(StatusCase{"ok", 200, "200 OK"},
                                           StatusCase{"non_authoritative", 203, "203 Non Authoritative Information"},
                                           StatusCase{"forbidden", 403, "403 Forbidden"},
                                           StatusCase{"not_found", 404, "404 Not Found"},
                                           StatusCase{"payload_too_large", 413, "413 Payload Too Large"},
                                           StatusCase{"teapot", 418, "418 I'm a teapot"},
                                           StatusCase{"too_many_requests", 429, "429 Too Many Requests"},
                                           StatusCase{"unavailable", 503, "503 Service Unavailable"},
                                           StatusCase{"unregistered", 599, "599 <unknown status code>"},
                                           StatusCase{"unregistered_success", 299, "299 <unknown status code>"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
