// The web account: Argon2 PHC hashes, credential checks, Basic headers and the
// failed-login book with its per-address tries.
#include "webui/auth.hpp"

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

TEST(BookKey, IpvSixAddressesCountByTheirSlash64) {
    EXPECT_EQ(auth::book_key("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(auth::book_key("2001:db8:1:2:ffff:ffff:ffff:ffff"), "2001:db8:1:2::/64");
    EXPECT_EQ(auth::book_key("2001:db8:1:3::1"), "2001:db8:1:3::/64");
    EXPECT_EQ(auth::book_key("::ffff:192.0.2.7"), "::ffff:192.0.2.7");
    EXPECT_EQ(auth::book_key("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(auth::book_key("unknown"), "unknown");
}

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

    void fail_times(int n, const std::string& address) {
        for (int i = 0; i < n; ++i) {
            book.record_failure(address);
        }
    }
};

TEST_F(AttemptsBook, TheFifthFailureBlocksForTheBlockTime) {
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    book.record_failure(ip);
    ASSERT_TRUE(book.blocked_for(ip));
    EXPECT_EQ(*book.blocked_for(ip), 3600s);
    clock.now += 3599s;
    EXPECT_EQ(*book.blocked_for(ip), 1s);
    clock.now += 1s;
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    // A new failure after the block starts counting again from one.
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
}

TEST_F(AttemptsBook, APauseOfTheWindowStartsTheCountAgain) {
    fail_times(4, ip);
    clock.now += 60s;
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
    book.record_failure(ip);
    EXPECT_TRUE(book.blocked_for(ip));
}

TEST_F(AttemptsBook, ASuccessForgetsTheAddress) {
    fail_times(4, ip);
    book.clear(ip);
    fail_times(4, ip);
    EXPECT_EQ(book.blocked_for(ip), std::nullopt);
}

TEST_F(AttemptsBook, NeighboursInOneSlash64ShareTheirCount) {
    fail_times(3, "2001:db8:5:6::1");
    fail_times(2, "2001:db8:5:6:abcd::99");
    EXPECT_TRUE(book.blocked_for("2001:db8:5:6::7"));
    EXPECT_EQ(book.blocked_for("2001:db8:5:7::1"), std::nullopt);
}

TEST(Attempts, LimitZeroNeverBlocksAndKeepsNothing) {
    auth::Attempts book(60s, 3600s, 0);
    for (int i = 0; i < 20; ++i) {
        book.record_failure("192.0.2.1");
    }
    EXPECT_EQ(book.blocked_for("192.0.2.1"), std::nullopt);
    EXPECT_EQ(book.size(), 0u);
}

TEST(Attempts, LimitOneBlocksAtTheFirstFailure) {
    auth::Attempts book(60s, 3600s, 1);
    book.record_failure("192.0.2.1");
    EXPECT_TRUE(book.blocked_for("192.0.2.1"));
}

TEST(Attempts, AFullBookDropsTheOldEntriesButNotTheBlocked) {
    ManualClock clock;
    auth::Attempts book(60s, 120s, 5, clock.fn());
    for (int i = 0; i < 4; ++i) {
        book.record_failure("198.51.100.1");  // blocked below, stays
    }
    book.record_failure("198.51.100.1");
    for (int n = 0; n < 1023; ++n) {
        book.record_failure("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
    }
    EXPECT_EQ(book.size(), 1024u);
    clock.now += 120s;  // the horizon: the longer of window and block
    book.record_failure("203.0.113.9");
    // The 1023 old single failures go; the blocked entry's block has just ended,
    // so it goes too; the newest stays.
    EXPECT_EQ(book.size(), 1u);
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
            auto begun = book.begin("192.0.2.50", [&] {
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
    auth::Attempts book(60s, 3600s, 1);
    auto first = book.begin("192.0.2.60", [] {});
    ASSERT_TRUE(std::holds_alternative<auth::Attempts::Try>(first));
    std::vector<int> woken;
    auto second = book.begin("192.0.2.60", [&] { woken.push_back(2); });
    auto third = book.begin("192.0.2.60", [&] { woken.push_back(3); });
    const auto ticket2 = std::get<auth::Attempts::Wait>(second).ticket;
    const auto ticket3 = std::get<auth::Attempts::Wait>(third).ticket;
    // A newcomer queues behind them.
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Wait>(book.begin("192.0.2.60", [] {})));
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

TEST(Attempts, ABlockTellsEveryQueuedCheck) {
    auth::Attempts book(60s, 3600s, 1);
    auto first = book.begin("192.0.2.61", [] {});
    int woken = 0;
    auto second = book.begin("192.0.2.61", [&] { ++woken; });
    auto third = book.begin("192.0.2.61", [&] { ++woken; });
    std::get<auth::Attempts::Try>(first).failed();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Blocked>(
        book.claim("192.0.2.61", std::get<auth::Attempts::Wait>(second).ticket)));
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Blocked>(
        book.claim("192.0.2.61", std::get<auth::Attempts::Wait>(third).ticket)));
}

TEST_F(AttemptsBook, AQueuedCheckThatAsksAfterTheBlockEndedGetsItsTry) {
    auth::Attempts short_block(60s, 10s, 1, clock.fn());
    auto first = short_block.begin(ip, [] {});
    auto second = short_block.begin(ip, [] {});
    const auto ticket = std::get<auth::Attempts::Wait>(second).ticket;
    std::get<auth::Attempts::Try>(first).failed();
    // The woken check asks only once the block is over: nothing runs any more
    // that could hand it a try, so asking must.
    clock.now += 10s;
    EXPECT_TRUE(std::holds_alternative<auth::Attempts::Try>(short_block.claim(ip, ticket)));
}

TEST(CheckLogin, AcceptedRejectedAndBanned) {
    const auth::Credentials credentials("admin", *auth::hash_password("good-password"));
    auth::Attempts book(60s, 3600s, 2);
    EXPECT_EQ(auth::check_login(credentials, book, "192.0.2.70", "admin", "good-password"),
              auth::LoginOutcome::accepted);
    EXPECT_EQ(auth::check_login(credentials, book, "192.0.2.70", "admin", "bad"), auth::LoginOutcome::rejected);
    EXPECT_EQ(auth::check_login(credentials, book, "192.0.2.70", "admin", "bad"), auth::LoginOutcome::rejected);
    EXPECT_EQ(auth::check_login(credentials, book, "192.0.2.70", "admin", "good-password"), auth::LoginOutcome::banned);
}

TEST(CheckLogin, WaitsForTheTriesOfRunningChecksAndIsBannedWhenTheyFail) {
    const auth::Credentials credentials("admin", *auth::hash_password("good-password"));
    auth::Attempts book(60s, 3600s, 2);
    // Two checks of the address are running (Basic requests, say).
    auto first = book.begin("192.0.2.71", [] {});
    auto second = book.begin("192.0.2.71", [] {});
    auto login = std::async(std::launch::async, [&] {
        return auth::check_login(credentials, book, "192.0.2.71", "admin", "good-password");
    });
    EXPECT_EQ(login.wait_for(300ms), std::future_status::timeout);
    std::get<auth::Attempts::Try>(first).failed();
    std::get<auth::Attempts::Try>(second).failed();
    ASSERT_EQ(login.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(login.get(), auth::LoginOutcome::banned);
}

}  // namespace
