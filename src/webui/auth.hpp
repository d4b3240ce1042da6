// The web interface's one account and the book of failed logins: passwords are
// kept only as salted Argon2 hashes in PHC form, checked in constant time, and
// an address that keeps guessing is refused for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.hpp"

namespace webui::auth {

// The PHC text "$argon2id$v=19$m=19456,t=2,p=1$" + 22 salt characters + "$" +
// 43 hash characters of an Argon2id hash of the password with a fresh random
// salt of 16 bytes. Error: "failed to hash password: " + the cause.
core::Result<std::string> hash_password(std::string_view password);

// Whether the text has the PHC string form: "$" id, an optional "$v=" version,
// optional "$" parameters (name=value, comma-separated), then an optional salt
// and an optional hash, each in unpadded base64.
[[nodiscard]] bool is_phc_string(std::string_view text) noexcept;

// The single web account. Immutable once built; verify may run on many threads.
class Credentials {
public:
    Credentials(std::string username, std::string password_hash);

    // Both match. The names are compared without stopping at the first
    // difference, and the Argon2 check runs whether or not they match, so a wrong
    // user name costs as long as a wrong password. The variant, version, costs
    // and salt come from the stored string. False at once (no Argon2 work) when
    // the stored hash is no PHC string.
    [[nodiscard]] bool verify(std::string_view username, std::string_view password) const;

    [[nodiscard]] const std::string& username() const noexcept { return m_username; }

private:
    std::string m_username;
    std::string m_password_hash;
};

// The key under which the book counts an address: an IPv6 address (other than
// an IPv4-mapped one) by its /64 network ("2001:db8:1:2::/64"), since one
// household or host gets a whole /64 and can pick any address in it; any other
// text as it is.
[[nodiscard]] std::string book_key(const std::string& address);

// The failed-login book, one per running server, shared by every request and
// by the compatibility login. Monotonic time; the clock can be replaced for
// tests. Addresses are counted by their book_key.
class Attempts {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // max_failures 0 switches the book off.
    Attempts(std::chrono::seconds window, std::chrono::seconds block, std::uint32_t max_failures,
             Now now = &Clock::now);

    // How long the address stays refused; none when it is not blocked (an entry
    // whose window or block has passed is dropped on the way).
    [[nodiscard]] std::optional<Clock::duration> blocked_for(const std::string& address);
    // Books one failure; the failure that reaches the limit blocks the address.
    void record_failure(const std::string& address);
    // Forgets the address (after a successful login).
    void clear(const std::string& address);

    // --- Checking credentials without racing other checks of the same address.
    //
    // A check books its failure only after the (slow) password check. So that
    // guesses sent in parallel cannot all pass the limit before the first one is
    // booked, a check first takes one of the address's remaining tries: at most
    // (limit - failures booked) checks of one address run at once. A further one
    // queues; tries are handed to the queue in arrival order as they come back,
    // and once the address is blocked every queued check learns so.
    class Try {
    public:
        Try() = default;
        Try(Try&& other) noexcept;
        Try& operator=(Try&& other) noexcept;
        Try(const Try&) = delete;
        Try& operator=(const Try&) = delete;
        // Gives the try back unbooked when neither failed() nor succeeded() ran.
        ~Try();

        // Books the failure and gives the try back, in one step.
        void failed();
        // Forgets the address and gives the try back.
        void succeeded();

    private:
        friend class Attempts;
        Try(Attempts* book, std::string address) : m_book(book), m_address(std::move(address)) {}
        void finish(int outcome);
        Attempts* m_book = nullptr;
        std::string m_address;
    };
    struct Blocked {
        Clock::duration remaining;
    };
    // A place in the address's queue. Its holder asks again with claim() when
    // woken (or whenever it likes) and gives the place up with abandon() when it
    // stops waiting.
    struct Wait {
        std::uint64_t ticket = 0;
    };
    using Begin = std::variant<Try, Blocked, Wait>;

    // Takes a try for the address, or says it is blocked, or queues the caller:
    // `wake` is then called once (from the thread that hands the try over or
    // blocks the address; it must not block) and the caller claims.
    [[nodiscard]] Begin begin(const std::string& address, std::function<void()> wake);
    // The try handed to the queued caller, the block, or still Wait.
    [[nodiscard]] Begin claim(const std::string& address, std::uint64_t ticket);
    // Leaves the queue (a try already handed over goes to the next in line).
    void abandon(const std::string& address, std::uint64_t ticket);

    // For tests: the entries in the book.
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        Clock::time_point first_failure;
        std::optional<Clock::time_point> blocked_until;
        std::uint32_t count = 0;
    };
    struct Waiter {
        std::uint64_t ticket;
        std::function<void()> wake;
        bool granted = false;
    };
    struct Pending {
        std::uint32_t running = 0;  // tries out, those handed to waiters included
        std::deque<Waiter> queue;
    };

    // Both with m_lock held.
    std::optional<Clock::duration> blocked_locked(const std::string& address, Clock::time_point now);
    void record_locked(const std::string& address, Clock::time_point now);
    void end_try(const std::string& address, int outcome);
    // Failures booked in the address's current window.
    [[nodiscard]] std::uint32_t booked_locked(const std::string& address, Clock::time_point now) const;
    // Hands free tries to the queue in order, or wakes everyone when blocked;
    // the wakers to call once the lock is released.
    [[nodiscard]] std::vector<std::function<void()>> hand_out_locked(const std::string& address, Clock::time_point now);

    std::chrono::seconds m_window;
    std::chrono::seconds m_block;
    std::uint32_t m_max;
    Now m_now;
    mutable std::mutex m_lock;
    std::map<std::string, Entry, std::less<>> m_table;
    std::map<std::string, Pending, std::less<>> m_pending;
    std::uint64_t m_next_ticket = 1;
};

enum class LoginOutcome : std::uint8_t { accepted, rejected, banned };

// The compatibility login's whole check, for a blocking thread: under the
// process-wide login lock, a blocked address is banned; otherwise the pair is
// verified and the address cleared (accepted) or a failure booked and logged as
// "rejected a qBittorrent API login from {}" (rejected).
LoginOutcome check_login(const Credentials& credentials, Attempts& attempts, const std::string& address,
                         std::string_view username, std::string_view password);

struct BasicCredentials {
    std::string username;
    std::string password;
    friend bool operator==(const BasicCredentials&, const BasicCredentials&) = default;
};

// An Authorization value of the scheme "Basic" in any letter case (RFC 7235:
// schemes are case-insensitive), one or more blanks, then canonical padded
// base64 of UTF-8 "user:password" (split at the first colon); none for anything
// else.
[[nodiscard]] std::optional<BasicCredentials> parse_basic(std::string_view value);

}  // namespace webui::auth
