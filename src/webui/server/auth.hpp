// The web interface's one account and the book of failed logins: passwords are
// kept only as salted Argon2 hashes in PHC form, checked in constant time; a
// pair that checked out is remembered for a few minutes, for the client that
// sent it, as a keyed hash, so a client that sends its credentials with every
// request pays Argon2 once; and an
// address or a user name that keeps guessing waits longer and longer between
// tries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// The single web account. The name and hash never change once built; the only
// mutable part is the short memory of verified pairs, behind its own lock, so
// every member may run on many threads at once.
class Credentials {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // How long a verified pair is remembered, counted from its verification (a
    // use does not extend it).
    static constexpr std::chrono::seconds k_remember_for{300};
    // Pairs remembered at most; only matching pairs are, one per client that
    // sent one.
    static constexpr std::size_t k_remembered_max = 64;

    // The clock can be replaced for tests.
    Credentials(std::string username, std::string password_hash, Now now = &Clock::now);

    // Both match. The names are compared without stopping at the first
    // difference, and the Argon2 check runs whether or not they match, so a wrong
    // user name costs as long as a wrong password. The variant, version, costs
    // and salt come from the stored string. False at once (no Argon2 work) when
    // the stored hash is no PHC string.
    [[nodiscard]] bool verify(std::string_view username, std::string_view password) const;
    // verify(), and a matching pair is remembered for `client` (its book_key).
    // What is kept is an HMAC-SHA256 of the stored hash, the name, the password
    // and the client under a key drawn at random once per process, never the
    // password.
    [[nodiscard]] bool verify_and_remember(std::string_view username, std::string_view password,
                                           std::string_view client) const;
    // Whether this very pair was verified for this very client less than
    // k_remember_for ago; another client's verification does not count, so a
    // client that may not try gets no answer that tells a right pair from a
    // wrong one. No Argon2 work: a microsecond.
    [[nodiscard]] bool remembered(std::string_view username, std::string_view password, std::string_view client) const;

    [[nodiscard]] const std::string& username() const noexcept { return m_username; }

private:
    using Digest = std::array<unsigned char, 32>;
    [[nodiscard]] Digest digest(std::string_view username, std::string_view password, std::string_view client) const;

    std::string m_username;
    std::string m_password_hash;
    Now m_now;
    mutable std::mutex m_lock;
    mutable std::vector<std::pair<Digest, Clock::time_point>> m_remembered;
};

// The key under which the book counts an address: every loopback address
// (127.0.0.0/8 and ::1, also in IPv4-mapped form) is the one key "loopback"
// (the server names local clients by their user instead, "local user {uid}",
// which is kept as it is),
// since any program on this machine may pick any of them; an IPv4-mapped
// address counts as its IPv4 address; another IPv6 address by its /64 network
// ("2001:db8:1:2::/64"), since one household or host gets a whole /64 and can
// pick any address in it; any other text as it is.
[[nodiscard]] std::string book_key(const std::string& address);

// The prefixes a book key folds into, the nearest first: for an IPv6 /64 its
// /48 and its /32 ("2001:db8:1::/48", "2001:db8::/32"), for an IPv4 address
// its /24 and its /16; none for any other key.
[[nodiscard]] std::vector<std::string> key_prefixes(std::string_view key);

// Whether a Host header value names this server, so that a page whose own name
// was pointed at this machine (DNS rebinding) is turned away: an empty value;
// an IP literal (IPv6 in brackets), with or without a port; "localhost"; or one
// of `names` (the machine's host name, the certificate's names; an entry
// "*.example.org" stands for one label more). ASCII case and one trailing dot
// are ignored.
[[nodiscard]] bool is_own_host(std::string_view host, const std::vector<std::string>& names);

// The failed-login book, one per running server, shared by every request and
// by the compatibility login. It counts failures under two keys: the client
// (its book_key: a local user, an IPv4 address, an IPv6 /64) and the user name
// that was presented.
//
// The limits: `max_failures` failures of one key within `window` (counted from
// the run's first failure) start its lock-out. From then on the key must wait
// before each further try: 1 s after the failure that reached the limit, twice
// as long after each further one, at most `block`; the lock-out ends when no
// failure came for `block` after its last wait. So a mistyped password costs its
// owner seconds, and a guesser that keeps going ends up at one guess per
// `block`.
//
// Only a client's own lock-out makes it wait (the authentication layer answers
// 429 without checking), also once its key has been folded into a prefix. A
// lock-out of the user name, or of a prefix, never stops the check of a key it
// does not hold, so a guesser elsewhere
// cannot keep the owner out; instead a wrong password under it puts the
// client's own key at the limit at once, so a guesser that spreads its tries
// over many addresses gets one per address before each of them waits. A client
// that logged in with a verified password within the last `block` is spared
// that.
//
// A successful try forgets the failures of its address and user name that were
// booked before the try began, unless a lock-out has started (that runs its
// course); failures booked while it waited or ran stay. Monotonic time; the
// clock can be replaced for tests.
class Attempts {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Keys kept by default. A full book folds the keys of the prefix holding the
    // most into one key of that prefix (IPv6 /64s into their /48, /48s into
    // their /32, IPv4 addresses into their /24, /24s into their /16). The
    // prefix's own count is the strictest of theirs, and it keeps each folded
    // key's count and wait in a small record, so that a folded key waits and
    // counts on exactly as it would have; a /48 or /24 folded into a /32 or /16
    // counts for every network in it. Only when the records pass
    // k_records_per_key times the capacity do the fullest ones fold on into
    // their prefix (the topmost prefix then counts for everything in it); only
    // when nothing folds does the key closest to being forgotten go. So a flood
    // of addresses costs bounded memory and never lowers a count or a wait.
    static constexpr std::size_t k_capacity = 8192;
    static constexpr std::size_t k_records_per_key = 4;
    // User names are counted by their first this many bytes.
    static constexpr std::size_t k_user_key_bytes = 128;

    // max_failures 0 switches the counting off (tries are still taken one at a
    // time per address). `capacity` (at least 2) is for tests.
    Attempts(std::chrono::seconds window, std::chrono::seconds block, std::uint32_t max_failures, Now now = &Clock::now,
             std::size_t capacity = k_capacity);

    // How long the address (its own key) must still wait before its next try;
    // none when it may try now. Entries that have run out are dropped on the way.
    [[nodiscard]] std::optional<Clock::duration> blocked_for(const std::string& address);
    // Books one failure for the address and, when given, the user name; at the
    // address's limit at once when the name or a prefix of the address is
    // locked out (see above).
    void record_failure(const std::string& address, std::optional<std::string_view> user = std::nullopt);

    // --- Checking credentials one at a time per address.
    //
    // A check books its failure only after the (slow) password check, and one
    // address must not fill the password pool. So a check first takes its
    // address's one try: one check per address runs at a time, further ones queue
    // (without a thread) and get the try in arrival order; once the address has
    // to wait, the queued checks learn so.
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
        // Forgets the failures booked before the try began (see above) and gives
        // the try back.
        void succeeded();

    private:
        friend class Attempts;
        struct Mark {
            std::uint64_t life = 0;    // which life of the key's entry
            std::uint64_t booked = 0;  // failures booked in that life
        };
        Try(Attempts* book, std::string address, std::optional<std::string> user, Mark address_mark, Mark user_mark)
            : m_book(book),
              m_address(std::move(address)),
              m_user(std::move(user)),
              m_address_mark(address_mark),
              m_user_mark(user_mark) {}
        enum class Outcome : std::uint8_t { unused, failed, succeeded };
        void finish(Outcome outcome);
        Attempts* m_book = nullptr;
        std::string m_address;              // book key
        std::optional<std::string> m_user;  // user key
        Mark m_address_mark;
        Mark m_user_mark;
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

    // Takes the address's try for a check of the user name (none: a check that
    // has no user name, such as a malformed header), or says how long it must
    // wait, or queues the caller: `wake` is then called once (from the thread
    // that hands the try over or starts a wait; it must not block) and the caller
    // claims.
    [[nodiscard]] Begin begin(const std::string& address, std::optional<std::string_view> user,
                              std::function<void()> wake);
    // The try handed to the queued caller, the wait, or still Wait.
    [[nodiscard]] Begin claim(const std::string& address, std::uint64_t ticket);
    // Leaves the queue (a try already handed over goes to the next in line).
    void abandon(const std::string& address, std::uint64_t ticket);

    // For tests: the keys in the book.
    [[nodiscard]] std::size_t size() const;

private:
    using Mark = Try::Mark;
    struct Entry {
        Clock::time_point first_failure;
        Clock::time_point last_failure;
        std::optional<Clock::time_point> wait_until;  // set once the run reached the limit
        std::uint32_t count = 0;                      // failures of the current run
        std::uint64_t life = 0;
        std::uint64_t booked = 0;
        Clock::time_point forget_at;
    };
    using Table = std::map<std::string, Entry, std::less<>>;
    // A key folded into a prefix, as it stood.
    struct Folded {
        Clock::time_point first_failure;
        std::optional<Clock::time_point> wait_until;
        Clock::time_point forget_at;
        std::uint32_t count = 0;
    };
    // What a prefix built by folding keeps of its keys, by their number within
    // the prefix; `whole`: the prefix's own count stands for everything in it.
    struct FoldedKeys {
        std::map<std::uint16_t, Folded> keys;
        bool whole = false;
    };
    struct Waiter {
        std::uint64_t ticket;
        std::function<void()> wake;
        std::optional<std::string> user;
        Mark address_mark;
        Mark user_mark;
        bool granted = false;
    };
    struct Pending {
        bool running = false;  // the try is out (handed to a waiter included)
        std::deque<Waiter> queue;
    };

    // All with m_lock held.
    [[nodiscard]] Entry* live_locked(const std::string& key, Clock::time_point now);
    [[nodiscard]] std::optional<Clock::duration> wait_locked(const std::string& key, Clock::time_point now);
    [[nodiscard]] std::optional<Clock::duration> waits_locked(const std::string& address, Clock::time_point now);
    [[nodiscard]] bool shared_lock_out_locked(const std::string& address, const std::optional<std::string>& user,
                                              Clock::time_point now);
    void book_locked(const std::string& address, const std::optional<std::string>& user, Clock::time_point now);
    // The strictest of what the prefixes above the key keep of it; none when
    // nothing does (or the key logged in lately, for what stands for a whole
    // prefix).
    [[nodiscard]] std::optional<Folded> folded_locked(const std::string& key, Clock::time_point now);
    // Takes the key's own record out of its prefix (it gets an entry again).
    [[nodiscard]] std::optional<Folded> unfold_locked(const std::string& key, Clock::time_point now);
    void make_room_locked(Clock::time_point now);
    void fold_locked(const std::string& parent);
    void shrink_records_locked(Clock::time_point now);
    [[nodiscard]] Mark mark_locked(const std::string& key) const;
    [[nodiscard]] bool logged_in_locked(const std::string& address, Clock::time_point now) const;
    void record_locked(const std::string& key, Clock::time_point now, bool at_limit);
    void forgive_locked(const std::string& key, Mark mark);
    void note_login_locked(const std::string& address, Clock::time_point now);
    void erase_locked(Table::iterator it);
    Table::iterator insert_locked(const std::string& key, const Entry& entry);
    // Hands the free try to the first in the queue, or wakes everyone when the
    // address has to wait; the wakers to call once the lock is released.
    [[nodiscard]] std::vector<std::function<void()>> hand_out_locked(const std::string& address, Clock::time_point now);
    void end_try(Try& attempt, Try::Outcome outcome);

    std::chrono::seconds m_window;
    std::chrono::seconds m_block;
    std::uint32_t m_max;
    std::size_t m_capacity;
    Now m_now;
    mutable std::mutex m_lock;
    Table m_table;
    // The table's keys by the instant they may be forgotten, for pruning and
    // eviction in logarithmic time.
    std::set<std::pair<Clock::time_point, const std::string*>> m_by_expiry;
    // The keys in the book by the prefix they fold into.
    std::map<std::string, std::set<std::string>, std::less<>> m_children;
    // The folded keys of the prefixes in the table, and how many in all.
    std::map<std::string, FoldedKeys, std::less<>> m_folded;
    std::size_t m_folded_count = 0;
    // Address keys and their last login with a verified password.
    std::map<std::string, Clock::time_point, std::less<>> m_logged_in;
    std::map<std::string, Pending, std::less<>> m_pending;
    std::uint64_t m_next_ticket = 1;
    std::uint64_t m_lives = 0;
};

enum class LoginOutcome : std::uint8_t { accepted, rejected, banned };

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
