// The web account: Argon2 PHC hashes, credential checks, Basic headers and the
// failed-login book with its per-address tries.
#include "webui/server/auth.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace auth = webui::auth;

// A PHC string made by libargon2 directly with the given variant, version and costs.
std::string phc(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                const std::string& password) {
    const std::string salt = "0123456789abcdef";
    std::string encoded(argon2_encodedlen(t, m, p, salt.size(), 32, type), '\0');
    std::vector<unsigned char> raw(32);
    const int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), raw.data(),
                               raw.size(), encoded.data(), encoded.size(), type, version);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    encoded.resize(encoded.find('\0'));
    return encoded;
}

TEST(HashPassword, ArgonTwoIdWithTheFixedCostsAndAFreshSalt) {
    const auto a = auth::hash_password("correct horse \xC3\xA4");
    const auto b = auth::hash_password("correct horse \xC3\xA4");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
    EXPECT_EQ(a->size(), 97u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(auth::Credentials("u", *a).verify("u", "correct horse \xC3\xA4"));
    EXPECT_TRUE(auth::Credentials("u", *b).verify("u", "correct horse \xC3\xA4"));
}

TEST(HashPassword, TheEmptyPasswordHashesAndVerifies) {
    const auto hash = auth::hash_password("");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(auth::Credentials("ferrowisp", *hash).verify("ferrowisp", ""));
    EXPECT_FALSE(auth::Credentials("ferrowisp", *hash).verify("ferrowisp", " "));
}

struct VerifyCase {
    std::string name;
    std::string user;
    std::string password;
    bool expected;
};

class CredentialsVerify : public testing::TestWithParam<VerifyCase> {};

TEST_P(CredentialsVerify, AgainstTheStoredPair) {
    static const std::string stored = *auth::hash_password("s3cret-pass");
    const auto& c = GetParam();
    EXPECT_EQ(auth::Credentials("ferrowisp", stored).verify(c.user, c.password), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialsVerify,
                         testing::Values(VerifyCase{"right_pair", "ferrowisp", "s3cret-pass", true},
                                         VerifyCase{"user_in_other_case", "Ferrowisp", "s3cret-pass", false},
                                         VerifyCase{"last_character_differs", "ferrowisp", "s3cret-pasS", false},
                                         VerifyCase{"longer_user", "ferrowisp2", "s3cret-pass", false},
                                         VerifyCase{"empty_user", "", "s3cret-pass", false}),
                         [](const auto& tc) { return tc.param.name; });

TEST(CredentialsVerify, HashesOfOtherVariantsVersionsAndCostsVerify) {
    const std::vector<std::string> stored = {
        phc(Argon2_i, ARGON2_VERSION_13, 3, 4096, 1, "pw"),
        phc(Argon2_id, ARGON2_VERSION_10, 2, 8192, 2, "pw"),
        phc(Argon2_d, ARGON2_VERSION_13, 1, 1024, 1, "pw"),
    };
    for (const auto& s : stored) {
        EXPECT_TRUE(auth::Credentials("u", s).verify("u", "pw")) << s;
        EXPECT_FALSE(auth::Credentials("u", s).verify("u", "pW")) << s;
    }
}

TEST(CredentialsVerify, AStoredValueThatIsNoHashRefusesEverything) {
    for (const std::string stored : {"", "pw", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA"}) {
        EXPECT_FALSE(auth::Credentials("u", stored).verify("u", stored)) << stored;
        EXPECT_FALSE(auth::Credentials("u", stored).verify("u", "")) << stored;
    }
}

struct PhcCase {
    std::string name;
    std::string text;
    bool expected;
};

class PhcForm : public testing::TestWithParam<PhcCase> {};

TEST_P(PhcForm, Recognised) { EXPECT_EQ(auth::is_phc_string(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, PhcForm,
    testing::Values(
        PhcCase{"argon2id",
                "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$ThAmcXyk5FNAjEm3wHEoUtO7zV0AdJ4ifQdHqr6NRtk",
                true},
        PhcCase{"no_version",
                "$argon2i$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$ThAmcXyk5FNAjEm3wHEoUtO7zV0AdJ4ifQdHqr6NRtk", true},
        PhcCase{"id_only", "$pbkdf2", true}, PhcCase{"empty", "", false}, PhcCase{"three_letters", "abc", false},
        PhcCase{"no_id", "$$v=19", false}, PhcCase{"upper_case_id", "$Argon2id$v=19", false},
        PhcCase{"bad_param", "$argon2id$v=19$m=19456,t$MDEyMzQ1Njc4OWFiY2RlZg", false},
        PhcCase{"short_salt", "$argon2id$v=19$m=1,t=1,p=1$abc$ThAmcXyk5FNAjEm3wHEoUtO7zV0AdJ4ifQdHqr6NRtk", false},
        PhcCase{"bad_character", "$argon2id$v=19$m=1,t=1,p=1$MDEy!zQ1$ThAmcXyk5FNAjEm3wH", false},
        PhcCase{"trailing_field", "$argon2id$v=19$m=1$MDEyMzQ1$ThAmcXyk5FNAjEm3wH$extra", false}),
    [](const auto& tc) { return tc.param.name; });

struct BasicCase {
    std::string name;
    std::string header;
    std::optional<auth::BasicCredentials> expected;
};

class ParseBasic : public testing::TestWithParam<BasicCase> {};

TEST_P(ParseBasic, Header) { EXPECT_EQ(auth::parse_basic(GetParam().header), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseBasic,
    testing::Values(
        // RFC 7617's example: Aladdin / open sesame.
        BasicCase{"rfc_example",
                  "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", auth::BasicCredentials{"Aladdin", "open sesame"}},
        BasicCase{"blanks_around_the_token",
                  "Basic   QWxhZGRpbjpvcGVuIHNlc2FtZQ==  ", auth::BasicCredentials{"Aladdin", "open sesame"}},
        BasicCase{"colon_in_password", "Basic dTpwOnE6", auth::BasicCredentials{"u", "p:q:"}},
        BasicCase{"empty_user_and_password", "Basic Og==", auth::BasicCredentials{"", ""}},
        // RFC 7235: the scheme name is case-insensitive.
        BasicCase{"lower_case_scheme",
                  "basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", auth::BasicCredentials{"Aladdin", "open sesame"}},
        BasicCase{"upper_case_scheme",
                  "BASIC QWxhZGRpbjpvcGVuIHNlc2FtZQ==", auth::BasicCredentials{"Aladdin", "open sesame"}},
        BasicCase{"scheme_without_blank", "BasicQWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
        BasicCase{"longer_scheme", "Basically QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
        BasicCase{"two_spaces_after_scheme_only", "Basic ", std::nullopt},
        BasicCase{"no_colon", "Basic YWJj", std::nullopt}, BasicCase{"missing_padding", "Basic Og", std::nullopt},
        BasicCase{"non_canonical_padding_bits", "Basic Oh==", std::nullopt},
        BasicCase{"not_base64", "Basic not-base64!", std::nullopt}, BasicCase{"not_utf8", "Basic /zo=", std::nullopt},
        BasicCase{"bearer", "Bearer abc", std::nullopt}),
    [](const auto& tc) { return tc.param.name; });

TEST(CredentialsMemory, OnlyAMatchingPairIsRememberedAndOnlyForFiveMinutes) {
    auto now = auth::Credentials::Clock::time_point(1000h);
    const auth::Credentials credentials("admin", *auth::hash_password("good-password"), [&] { return now; });
    const std::string client = "192.0.2.7";
    EXPECT_FALSE(credentials.remembered("admin", "good-password", client));
    EXPECT_FALSE(credentials.verify_and_remember("admin", "bad-password", client));
    EXPECT_FALSE(credentials.remembered("admin", "bad-password", client));
    EXPECT_TRUE(credentials.verify_and_remember("admin", "good-password", client));
    EXPECT_TRUE(credentials.remembered("admin", "good-password", client));
    EXPECT_FALSE(credentials.remembered("admin", "good-passwor", client));
    EXPECT_FALSE(credentials.remembered("Admin", "good-password", client));
    // The fields are kept apart: the same bytes split otherwise are another pair.
    EXPECT_FALSE(credentials.remembered("admin:good", "-password", client));
    now += 299s;
    EXPECT_TRUE(credentials.remembered("admin", "good-password", client));
    now += 1s;
    EXPECT_FALSE(credentials.remembered("admin", "good-password", client));
}

TEST(CredentialsMemory, APairIsRememberedForTheClientThatSentItOnly) {
    const auth::Credentials credentials("admin", *auth::hash_password("good-password"));
    ASSERT_TRUE(credentials.verify_and_remember("admin", "good-password", "2001:db8:1:1::/64"));
    EXPECT_TRUE(credentials.remembered("admin", "good-password", "2001:db8:1:1::/64"));
    for (const std::string other : {"2001:db8:1:2::/64", "198.51.100.1", "local user 1000", "loopback", ""}) {
        EXPECT_FALSE(credentials.remembered("admin", "good-password", other)) << other;
    }
    // Nor does a client name that runs into the password tell them apart wrongly.
    EXPECT_FALSE(credentials.remembered("admin", "good-password2001:db8:1:1::/64", ""));
}

TEST(CredentialsMemory, AnotherAccountDoesNotKnowThePair) {
    const std::string hash = *auth::hash_password("good-password");
    const auth::Credentials first("admin", hash);
    const auth::Credentials second("admin", hash);
    ASSERT_TRUE(first.verify_and_remember("admin", "good-password", "192.0.2.7"));
    EXPECT_FALSE(second.remembered("admin", "good-password", "192.0.2.7"));
}

struct KeyCase {
    std::string name;
    std::string address;
    std::string key;
};

class BookKey : public testing::TestWithParam<KeyCase> {};

TEST_P(BookKey, OfAnAddress) { EXPECT_EQ(auth::book_key(GetParam().address), GetParam().key); }

INSTANTIATE_TEST_SUITE_P(
    Table, BookKey,
    testing::Values(KeyCase{"loopback_v4", "127.0.0.1", "loopback"},
                    KeyCase{"other_loopback_v4", "127.45.6.7", "loopback"},
                    KeyCase{"top_of_loopback", "127.255.255.254", "loopback"},
                    KeyCase{"loopback_v6", "::1", "loopback"},
                    KeyCase{"mapped_loopback", "::ffff:127.0.0.9", "loopback"},
                    KeyCase{"just_past_loopback", "128.0.0.1", "128.0.0.1"}, KeyCase{"v4", "192.0.2.7", "192.0.2.7"},
                    KeyCase{"mapped_v4_is_the_v4", "::ffff:192.0.2.7", "192.0.2.7"},
                    KeyCase{"v6_by_slash64", "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
                    KeyCase{"v6_top_of_slash64", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                    KeyCase{"v6_next_slash64", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
                    KeyCase{"unspecified_v6_is_no_loopback", "::2", "::/64"}, KeyCase{"unknown", "unknown", "unknown"}),
    [](const auto& tc) { return tc.param.name; });

struct HostCase {
    std::string name;
    std::string host;
    bool own;
};

class OwnHost : public testing::TestWithParam<HostCase> {};

TEST_P(OwnHost, Decision) {
    const std::vector<std::string> names = {"box", "box.example.org", "*.lan.example.org"};
    EXPECT_EQ(auth::is_own_host(GetParam().host, names), GetParam().own) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnHost,
    testing::Values(HostCase{"empty", "", true}, HostCase{"v4", "127.0.0.1", true},
                    HostCase{"v4_with_port", "127.0.0.1:8443", true}, HostCase{"lan_v4", "192.168.1.20:8443", true},
                    HostCase{"v6_with_port", "[::1]:8443", true}, HostCase{"v6", "[2001:db8::5]", true},
                    HostCase{"bare_v6", "::1", true}, HostCase{"v6_unclosed", "[::1", false},
                    HostCase{"v6_bad_port", "[::1]:x", false}, HostCase{"brackets_round_a_name", "[box]", false},
                    HostCase{"localhost", "localhost:8443", true}, HostCase{"localhost_upper", "LOCALHOST", true},
                    HostCase{"localhost_dot", "localhost.:8443", true}, HostCase{"machine", "box:8443", true},
                    HostCase{"machine_case_and_dot", "Box.", true}, HostCase{"fqdn", "box.example.org", true},
                    HostCase{"wildcard", "seedbox.lan.example.org:443", true},
                    HostCase{"wildcard_two_labels", "a.seedbox.lan.example.org", false},
                    HostCase{"wildcard_bare_domain", "lan.example.org", false},
                    HostCase{"foreign", "evil.example", false},
                    HostCase{"foreign_with_port", "evil.example:8443", false},
                    HostCase{"localhost_as_label", "localhost.evil.example", false},
                    HostCase{"address_as_label", "127.0.0.1.evil.example", false},
                    HostCase{"machine_as_suffix", "notbox", false}, HostCase{"bad_port", "box:84a3", false},
                    HostCase{"only_a_port", ":8443", false}, HostCase{"hex_address", "0x7f000001", false}),
    [](const auto& tc) { return tc.param.name; });

// A clock the test moves by hand.
struct ManualClock {
    auth::Attempts::Clock::time_point now = auth::Attempts::Clock::time_point(1000h);
    auth::Attempts::Now fn() {
        return [this] { return now; };
    }
};

class AttemptsBook : public testing::Test {
protected:
    ManualClock clock;
    auth::Attempts book{60s, 3600s, 5, clock.fn()};
    const std::string ip = "192.0.2.1";

    void fail_times(int n, const std::string& address, std::optional<std::string_view> user = std::nullopt) {
        for (int i = 0; i < n; ++i) {
            book.record_failure(address, user);
        }
    }
    // A check that takes its try at once.
    auth::Attempts::Try take(const std::string& address, std::optional<std::string_view> user = std::nullopt) {
        auto begun = book.begin(address, user, [] {});
        EXPECT_TRUE(std::holds_alternative<auth::Attempts::Try>(begun));
        return std::get<auth::Attempts::Try>(std::move(begun));
    }
};

TEST_F(AttemptsBook, TheLimitStartsWaitsThatDoubleUpToTheBlockTime) {
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    std::vector<std::int64_t> waits;
    for (int n = 0; n < 15; ++n) {
        book.record_failure(ip);
        const auto left = book.blocked_for(ip);
        ASSERT_TRUE(left);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*left).count());
        clock.now += *left - 1s;
        EXPECT_TRUE(book.blocked_for(ip));
        clock.now += 1s;
        EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600, 3600}));
}

TEST_F(AttemptsBook, ALockOutEndsABlockTimeAfterItsLastWait) {
    fail_times(6, ip);  // a wait of 2 s
    clock.now += 2s + 3599s;
    book.record_failure(ip);  // still in the lock-out: the wait grows
    EXPECT_EQ(*book.blocked_for(ip), 4s);
    clock.now += 4s + 3600s;
    // Over: a failure starts a new run of four free ones.
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    book.record_failure(ip);
    EXPECT_EQ(*book.blocked_for(ip), 1s);
}

TEST_F(AttemptsBook, APauseOfTheWindowStartsTheCountAgain) {
    fail_times(4, ip);
    clock.now += 60s;
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    book.record_failure(ip);
    EXPECT_TRUE(book.blocked_for(ip));
}

TEST_F(AttemptsBook, EveryLoopbackAddressSharesOneCount) {
    for (const std::string address : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.3", "127.200.0.1"}) {
        EXPECT_EQ(book.blocked_for(address), std::nullopt) << address;
        book.record_failure(address);
    }
    EXPECT_TRUE(book.blocked_for("127.9.9.9"));
    EXPECT_TRUE(book.blocked_for("::1"));
    EXPECT_EQ(book.blocked_for("192.0.2.200"), std::nullopt);
}

TEST_F(AttemptsBook, NeighboursInOneSlash64ShareTheirCount) {
    fail_times(3, "2001:db8:5:6::1");
    fail_times(2, "2001:db8:5:6:abcd::99");
    EXPECT_TRUE(book.blocked_for("2001:db8:5:6::7"));
    EXPECT_EQ(book.blocked_for("2001:db8:5:7::1"), std::nullopt);
}

// The name's lock-out stops no check (the owner may log in from anywhere); a
// wrong password for it puts the address at its limit at once.
TEST_F(AttemptsBook, AUserNameGuessedFromManyAddressesLocksOutEachFurtherGuesserAtItsFirstFailure) {
    for (int n = 0; n < 5; ++n) {
        book.record_failure("198.51.100." + std::to_string(n), "admin");
    }
    EXPECT_EQ(book.blocked_for("203.0.113.1"), std::nullopt);
    book.record_failure("203.0.113.1", "admin");
    EXPECT_EQ(book.blocked_for("203.0.113.1"), 1s);
    // Another name, or a failure without one, counts as before.
    book.record_failure("203.0.113.2", "someone");
    book.record_failure("203.0.113.3");
    EXPECT_EQ(book.blocked_for("203.0.113.2"), std::nullopt);
    EXPECT_EQ(book.blocked_for("203.0.113.3"), std::nullopt);
}

TEST_F(AttemptsBook, AnAddressThatLoggedInIsNotHeldByItsUserNamesLockOut) {
    take("203.0.113.7", "admin").succeeded();
    for (int n = 0; n < 5; ++n) {
        book.record_failure("198.51.100." + std::to_string(n), "admin");
    }
    book.record_failure("203.0.113.7", "admin");  // a typo of the owner
    EXPECT_EQ(book.blocked_for("203.0.113.7"), std::nullopt);
    book.record_failure("203.0.113.8", "admin");
    EXPECT_TRUE(book.blocked_for("203.0.113.8"));
    // For a block time only.
    clock.now += 3600s;
    for (int n = 0; n < 5; ++n) {
        book.record_failure("198.51.100." + std::to_string(n), "admin");
    }
    book.record_failure("203.0.113.7", "admin");
    EXPECT_TRUE(book.blocked_for("203.0.113.7"));
}

TEST_F(AttemptsBook, ASuccessForgetsEarlierFailuresButNotThoseBookedMeanwhile) {
    fail_times(2, ip, "admin");
    auto running = take(ip, "admin");  // a guess already being checked
    auto user = book.begin(ip, "admin", [] {});
    const auto ticket = std::get<auth::Attempts::Wait>(user).ticket;
    running.failed();                              // booked while the user's check waited
    book.record_failure("198.51.100.9", "admin");  // and another address's guess of the same name
    auto granted = book.claim(ip, ticket);
    std::get<auth::Attempts::Try>(granted).succeeded();
    // The two failures before the user's check arrived are forgotten; those
    // booked meanwhile are not: one of its address, two of its user name.
    fail_times(3, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    book.record_failure(ip);
    EXPECT_TRUE(book.blocked_for(ip));
    fail_times(2, "198.51.100.10", "admin");
    book.record_failure("198.51.100.11", "admin");
    EXPECT_EQ(book.blocked_for("198.51.100.11"), std::nullopt);
    book.record_failure("198.51.100.12", "admin");  // the name's fifth
    book.record_failure("198.51.100.13", "admin");
    EXPECT_TRUE(book.blocked_for("198.51.100.13"));
}

TEST_F(AttemptsBook, ASuccessDoesNotEndALockOut) {
    fail_times(5, ip);
    clock.now += 1s;
    take(ip).succeeded();
    book.record_failure(ip);
    EXPECT_EQ(*book.blocked_for(ip), 2s);
}

TEST(Attempts, LimitZeroNeverBlocksAndKeepsNothing) {
    auth::Attempts book(60s, 3600s, 0);
    for (int i = 0; i < 20; ++i) {
        book.record_failure("192.0.2.1", "admin");
    }
    EXPECT_EQ(book.blocked_for("192.0.2.1"), std::nullopt);
    EXPECT_EQ(book.size(), 0u);
}

TEST(Attempts, LimitOneMakesTheFirstFailureWait) {
    ManualClock clock;
    auth::Attempts book(60s, 3600s, 1, clock.fn());
    book.record_failure("192.0.2.1");
    EXPECT_EQ(book.blocked_for("192.0.2.1"), 1s);
}

TEST(Attempts, EntriesAreForgottenWhenTheirTimeHasPassed) {
    ManualClock clock;
    auth::Attempts book(60s, 120s, 5, clock.fn());
    for (int i = 0; i < 5; ++i) {
        book.record_failure("198.51.100.1");  // a lock-out: kept 120 s after its 1-second wait
    }
    for (int n = 0; n < 1023; ++n) {
        book.record_failure("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
    }
    EXPECT_EQ(book.size(), 1024u);
    clock.now += 60s;
    book.record_failure("203.0.113.9");
    EXPECT_EQ(book.size(), 2u);  // the single failures' window is over
    clock.now += 61s;
    book.record_failure("203.0.113.10");
    EXPECT_EQ(book.size(), 1u);  // so are the lock-out and the first new one
}

TEST(Attempts, AFloodOfKeysStaysBoundedAndKeepsItsLockOuts) {
    ManualClock clock;
    auth::Attempts book(60s, 3600s, 5, clock.fn());
    for (int i = 0; i < 5; ++i) {
        book.record_failure("198.51.100.1", "admin");
    }
    for (std::size_t n = 0; n < 3 * auth::Attempts::k_capacity; ++n) {
        book.record_failure(
            "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256),
            "guess-" + std::to_string(n));
    }
    EXPECT_LE(book.size(), auth::Attempts::k_capacity);
    EXPECT_TRUE(book.blocked_for("198.51.100.1"));
    book.record_failure("203.0.113.1", "admin");
    EXPECT_TRUE(book.blocked_for("203.0.113.1"));
}

// A book full of lock-outs (no password work: malformed headers from many
// /64s) folds them into their prefixes instead of pushing out the count of a
// guesser, who still waits after its limit.
struct FloodCase {
    std::string name;
    std::string guesser;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class BookFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(BookFlood, AGuesserStillWaitsAfterItsLimit) {
    ManualClock clock;
    auth::Attempts book(60s, 3600s, 5, clock.fn());
    char text[64];
    for (unsigned n = 0; n < 8300; ++n) {
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", n / 256, n % 256);
        for (int i = 0; i < 5; ++i) {
            book.record_failure(text);
        }
    }
    EXPECT_LE(book.size(), auth::Attempts::k_capacity);
    int checked = 0;
    while (!book.blocked_for(GetParam().guesser) && checked < 60) {
        book.record_failure(GetParam().guesser, "admin");
        ++checked;
    }
    EXPECT_LE(checked, 5);
    EXPECT_GE(checked, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, BookFlood,
                         testing::Values(FloodCase{"elsewhere", "2001:db8:ffff:1::5"},
                                         FloodCase{"in_a_flooded_slash48", "2001:db8:10:ff00::5"},
                                         FloodCase{"ipv4", "192.0.2.77"}),
                         [](const auto& tc) { return tc.param.name; });

// A full book folds keys into their prefixes (a /64 into its /48 and that into
// its /32, an IPv4 address into its /24 and that into its /16) without lowering
// any: a guesser keeps the wait it reached, and its next failure doubles it,
// however the flood around it made the book fold; a network of the prefix that
// never failed is not held by it.
struct FoldCase {
    std::string name;
    std::string guesser;
    std::string untouched;
    // Whether the guesser waits exactly as before, or (where the flood's own
    // failures count for the guesser's whole prefix) at least as long.
    bool exact;
    unsigned flood_size;
    std::function<std::string(unsigned)> flood;
};

void PrintTo(const FoldCase& c, std::ostream* out) { *out << c.name; }

class BookFold : public testing::TestWithParam<FoldCase> {};

TEST_P(BookFold, KeepsEveryWaitAndCount) {
    const auto& p = GetParam();
    ManualClock clock;
    auth::Attempts book(60s, 3600s, 5, clock.fn(), 64);
    // Nine failures: waits of 1, 2, 4 and 8 s sat out, 16 s now.
    for (int n = 0; n < 9; ++n) {
        if (const auto left = book.blocked_for(p.guesser)) {
            clock.now += *left;
        }
        book.record_failure(p.guesser, "admin");
    }
    ASSERT_EQ(book.blocked_for(p.guesser), 16s);
    for (unsigned n = 0; n < p.flood_size; ++n) {
        book.record_failure(p.flood(n));
    }
    EXPECT_LE(book.size(), 64u);
    const auto held = book.blocked_for(p.guesser);
    ASSERT_TRUE(held);
    EXPECT_GE(*held, 16s);
    EXPECT_TRUE(!p.exact || *held == 16s) << held->count();
    EXPECT_EQ(book.blocked_for(p.untouched), std::nullopt);
    clock.now += *held;
    EXPECT_EQ(book.blocked_for(p.guesser), std::nullopt);
    book.record_failure(p.guesser, "admin");
    const auto next = book.blocked_for(p.guesser);
    ASSERT_TRUE(next);
    EXPECT_GE(*next, 2 * *held);
    EXPECT_TRUE(!p.exact || *next == 32s) << next->count();
}

// An address of the /64 2001:db8:{a}:{b}::/64.
std::string v6_in(unsigned a, unsigned b) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", a, b);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BookFold,
    testing::Values(
        FoldCase{"v6_into_its_slash48", "2001:db8:5:1::7", "2001:db8:5:ffff::1", true, 200,
                 [](unsigned n) { return v6_in(5, 0x100 + n); }},
        FoldCase{"v6_slash48s_into_their_slash32", "2001:db8:5:1::7", "2001:db8:ffff:1::1", true, 400,
                 [](unsigned n) { return v6_in(5 + n / 4, 0x10 + n % 4); }},
        FoldCase{"v4_into_its_slash24", "192.0.2.7", "192.0.2.250", true, 100,
                 [](unsigned n) { return "192.0.2." + std::to_string(10 + n); }},
        FoldCase{"v4_slash24s_into_their_slash16", "198.51.7.7", "198.51.250.1", true, 400,
                 [](unsigned n) { return "198.51." + std::to_string(n / 4) + "." + std::to_string(100 + n % 4); }},
        // More folded keys than the records hold (4 per key of the
        // book): the fullest prefix folds on, the topmost counts whole.
        FoldCase{"v6_beyond_the_records_into_the_slash32", "2001:db8:5:1::7", "2001:db8:6:1::1", false, 2000,
                 [](unsigned n) { return v6_in(5, 0x100 + n); }},
        FoldCase{"v4_beyond_the_records_as_a_whole_slash16", "198.51.7.7", "198.52.0.1", false, 2048,
                 [](unsigned n) { return "198.51." + std::to_string(n / 8) + "." + std::to_string(100 + n % 8); }}),
    [](const auto& tc) { return tc.param.name; });

TEST(Attempts, OneCheckPerAddressRunsAtATimeEvenWithCountingOff) {
    auth::Attempts book(60s, 3600s, 0);
    auto first = book.begin("192.0.2.2", "admin", [] {});
    ASSERT_TRUE(std::holds_alternative<auth::Attempts::Try>(first));
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Wait>(book.begin("192.0.2.2", "admin", [] {})));
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Try>(book.begin("192.0.2.3", "admin", [] {})));
}

TEST(Attempts, ParallelChecksOfOneAddressBookExactlyTheLimit) {
    auth::Attempts book(60s, 3600s, 5);
    std::atomic<int> booked{0};
    std::atomic<int> refused{0};
    // The book may call a waker after its check has ended, so the signals
    // outlive the threads.
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
    };
    std::array<Signal, 50> signals;
    std::vector<std::thread> guesses;
    for (Signal& signal : signals) {
        guesses.emplace_back([&] {
            auto begun = book.begin("192.0.2.50", "admin", [&] {
                const std::lock_guard l(signal.m);
                signal.woken = true;
                signal.cv.notify_all();
            });
            while (const auto* queued = std::get_if<auth::Attempts::Wait>(&begun)) {
                const auto ticket = queued->ticket;
                {
                    std::unique_lock l(signal.m);
                    signal.cv.wait(l, [&] { return signal.woken; });
                    signal.woken = false;
                }
                begun = book.claim("192.0.2.50", ticket);
            }
            if (std::holds_alternative<auth::Attempts::Blocked>(begun)) {
                ++refused;
                return;
            }
            std::this_thread::sleep_for(20ms);  // the password check
            ++booked;
            std::get<auth::Attempts::Try>(begun).failed();
        });
    }
    for (auto& t : guesses) {
        t.join();
    }
    EXPECT_EQ(booked.load(), 5);
    EXPECT_EQ(refused.load(), 45);
    EXPECT_TRUE(book.blocked_for("192.0.2.50"));
}

TEST(Attempts, TriesAreHandedToTheQueueInArrivalOrder) {
    auth::Attempts book(60s, 3600s, 5);
    auto first = book.begin("192.0.2.60", "admin", [] {});
    ASSERT_TRUE(std::holds_alternative<auth::Attempts::Try>(first));
    std::vector<int> woken;
    auto second = book.begin("192.0.2.60", "admin", [&] { woken.push_back(2); });
    auto third = book.begin("192.0.2.60", "admin", [&] { woken.push_back(3); });
    const auto ticket2 = std::get<auth::Attempts::Wait>(second).ticket;
    const auto ticket3 = std::get<auth::Attempts::Wait>(third).ticket;
    // A newcomer queues behind them.
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Wait>(book.begin("192.0.2.60", "admin", [] {})));
    std::get<auth::Attempts::Try>(first).succeeded();
    EXPECT_EQ(woken, std::vector<int>{2});
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Wait>(book.claim("192.0.2.60", ticket3)));
    auto handed = book.claim("192.0.2.60", ticket2);
    ASSERT_TRUE(std::holds_alternative<auth::Attempts::Try>(handed));
    // Giving the handed try back unused passes it on.
    { auto unused = std::move(std::get<auth::Attempts::Try>(handed)); }
    EXPECT_EQ(woken, (std::vector<int>{2, 3}));
    // An abandoned place that had been handed a try passes it on as well.
    book.abandon("192.0.2.60", ticket3);
}

TEST(Attempts, AWaitTellsEveryQueuedCheck) {
    auth::Attempts book(60s, 3600s, 1);
    auto first = book.begin("192.0.2.61", "admin", [] {});
    int woken = 0;
    auto second = book.begin("192.0.2.61", "admin", [&] { ++woken; });
    auto third = book.begin("192.0.2.61", "admin", [&] { ++woken; });
    std::get<auth::Attempts::Try>(first).failed();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Blocked>(
        book.claim("192.0.2.61", std::get<auth::Attempts::Wait>(second).ticket)));
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Blocked>(
        book.claim("192.0.2.61", std::get<auth::Attempts::Wait>(third).ticket)));
}

// The name's lock-out stops no check: the owner's, queued behind a guess,
// gets its try.
TEST_F(AttemptsBook, AQueuedCheckWhoseUserNameIsLockedOutStillGetsItsTurn) {
    auto running = take(ip, "admin");
    auto queued = book.begin(ip, "admin", [] {});
    fail_times(5, "198.51.100.1", "admin");
    { auto given_back = std::move(running); }  // hands the try to the "admin" check
    EXPECT_TRUE(
        std::holds_alternative<auth::Attempts::Try>(book.claim(ip, std::get<auth::Attempts::Wait>(queued).ticket)));
}

TEST_F(AttemptsBook, AQueuedCheckThatAsksAfterTheWaitEndedGetsItsTry) {
    auto first = book.begin(ip, std::nullopt, [] {});
    auto second = book.begin(ip, std::nullopt, [] {});
    const auto ticket = std::get<auth::Attempts::Wait>(second).ticket;
    fail_times(4, ip);
    std::get<auth::Attempts::Try>(first).failed();  // the fifth: a wait of 1 s
    // The woken check asks only once the wait is over: nothing runs any more
    // that could hand it a try, so asking must.
    clock.now += 1s;
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Try>(book.claim(ip, ticket)));
}

}  // namespace
