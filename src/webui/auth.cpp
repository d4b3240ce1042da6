// Argon2 password hashing and checking, and the failed-login book.
#include "webui/auth.hpp"

#include <argon2.h>
#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "swarmkeep/base/log.hpp"
#include "webui/detail/base64.hpp"

namespace webui::auth {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui::auth";

// Argon2id, version 0x13, 19 MiB, 2 passes, 1 lane, 16-byte salt, 32-byte tag.
constexpr std::uint32_t time_cost = 2;
constexpr std::uint32_t memory_kib = 19456;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_length = 16;
constexpr std::size_t tag_length = 32;

bool is_b64_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '.' || c == '-';
}

bool is_id_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool all_of(std::string_view text, bool (*pred)(char) noexcept) {
    for (const char c : text) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return out;
        }
        start = at + 1;
    }
}

bool is_param_list(std::string_view text) {
    for (const std::string_view pair : split(text, ',')) {
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            return false;
        }
        const auto name = pair.substr(0, eq);
        const auto value = pair.substr(eq + 1);
        if (name.empty() || name.size() > 32 || !all_of(name, is_id_char) || value.empty() || value.size() > 64 ||
            !all_of(value, is_b64_char)) {
            return false;
        }
    }
    return true;
}

bool is_decimal(std::string_view text) {
    return !text.empty() && text.size() <= 10 && all_of(text, [](char c) noexcept { return c >= '0' && c <= '9'; });
}

std::optional<argon2_type> argon2_variant(std::string_view stored) {
    if (stored.starts_with("$argon2id$")) {
        return Argon2_id;
    }
    if (stored.starts_with("$argon2i$")) {
        return Argon2_i;
    }
    if (stored.starts_with("$argon2d$")) {
        return Argon2_d;
    }
    return std::nullopt;
}

// Equal lengths are compared byte by byte to the end.
bool same_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[n]) ^ static_cast<unsigned char>(b[n])));
    }
    return diff == 0;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (lower(a[n]) != lower(b[n])) {
            return false;
        }
    }
    return true;
}

// The process-wide lock of the compatibility login.
std::mutex g_login_lock;

}  // namespace

std::string book_key(const std::string& address) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) {
        return address;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) {
        return address;
    }
    return std::string(text) + "/64";
}

core::Result<std::string> hash_password(std::string_view password) {
    std::array<unsigned char, salt_length> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return core::fail(core::AppError("could not draw a random salt").context("failed to hash password"));
    }
    std::string encoded(argon2_encodedlen(time_cost, memory_kib, lanes, salt_length, tag_length, Argon2_id), '\0');
    const int rc = argon2id_hash_encoded(time_cost, memory_kib, lanes, password.data(), password.size(), salt.data(),
                                         salt.size(), tag_length, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        return core::fail(core::AppError(argon2_error_message(rc)).context("failed to hash password"));
    }
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool is_phc_string(std::string_view text) noexcept {
    if (!text.starts_with('$')) {
        return false;
    }
    const auto fields = split(text.substr(1), '$');
    std::size_t n = 0;
    const auto& id = fields[n++];
    if (id.empty() || id.size() > 32 || !all_of(id, is_id_char)) {
        return false;
    }
    if (n < fields.size() && fields[n].starts_with("v=")) {
        if (!is_decimal(fields[n].substr(2))) {
            return false;
        }
        ++n;
    }
    if (n < fields.size() && fields[n].find('=') != std::string_view::npos) {
        if (!is_param_list(fields[n])) {
            return false;
        }
        ++n;
    }
    if (n < fields.size()) {
        const auto& salt = fields[n++];
        if (salt.size() < 4 || salt.size() > 64 || !all_of(salt, is_b64_char)) {
            return false;
        }
    }
    if (n < fields.size()) {
        const auto& hash = fields[n++];
        if (hash.size() < 10 || hash.size() > 86 || !all_of(hash, is_b64_char)) {
            return false;
        }
    }
    return n == fields.size();
}

Credentials::Credentials(std::string username, std::string password_hash)
    : m_username(std::move(username)), m_password_hash(std::move(password_hash)) {}

bool Credentials::verify(std::string_view username, std::string_view password) const {
    const bool names_match = same_text(username, m_username);
    if (!is_phc_string(m_password_hash)) {
        return false;
    }
    const auto variant = argon2_variant(m_password_hash);
    if (!variant) {
        return false;
    }
    // libargon2 reads the version, costs and salt from the string and compares
    // the tags in constant time.
    const bool password_ok =
        argon2_verify(m_password_hash.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
    return password_ok && names_match;
}

// --- Attempts

Attempts::Attempts(std::chrono::seconds window, std::chrono::seconds block, std::uint32_t max_failures, Now now)
    : m_window(window), m_block(block), m_max(max_failures), m_now(std::move(now)) {}

std::optional<Attempts::Clock::duration> Attempts::blocked_locked(const std::string& address, Clock::time_point now) {
    const auto it = m_table.find(address);
    if (it == m_table.end()) {
        return std::nullopt;
    }
    Entry& e = it->second;
    if (!e.blocked_until) {
        if (now - e.first_failure >= m_window) {
            m_table.erase(it);
        }
        return std::nullopt;
    }
    const auto left = *e.blocked_until - now;
    if (left <= Clock::duration::zero()) {
        m_table.erase(it);
        return std::nullopt;
    }
    return left;
}

void Attempts::record_locked(const std::string& address, Clock::time_point now) {
    auto [it, inserted] = m_table.try_emplace(address, Entry{now, std::nullopt, 0});
    Entry& e = it->second;
    if (!e.blocked_until && now - e.first_failure >= m_window) {
        e = Entry{now, std::nullopt, 0};
    }
    ++e.count;
    if (e.count >= m_max) {
        e.blocked_until = now + m_block;
    }
    if (m_table.size() > 1024) {
        const auto horizon = std::max(m_window, m_block);
        std::erase_if(m_table, [&](const auto& item) {
            const Entry& x = item.second;
            const bool blocked_now = x.blocked_until && *x.blocked_until > now;
            return !blocked_now && now - x.first_failure >= horizon;
        });
    }
}

std::optional<Attempts::Clock::duration> Attempts::blocked_for(const std::string& address) {
    if (m_max == 0) {
        return std::nullopt;
    }
    const std::lock_guard lock(m_lock);
    return blocked_locked(book_key(address), m_now());
}

void Attempts::record_failure(const std::string& address) {
    if (m_max == 0) {
        return;
    }
    const std::lock_guard lock(m_lock);
    record_locked(book_key(address), m_now());
}

void Attempts::clear(const std::string& address) {
    const std::lock_guard lock(m_lock);
    m_table.erase(book_key(address));
}

std::size_t Attempts::size() const {
    const std::lock_guard lock(m_lock);
    return m_table.size();
}

std::uint32_t Attempts::booked_locked(const std::string& address, Clock::time_point now) const {
    const auto it = m_table.find(address);
    if (it == m_table.end()) {
        return 0;
    }
    if (!it->second.blocked_until && now - it->second.first_failure >= m_window) {
        return 0;  // the next booking starts a new window
    }
    return it->second.count;
}

std::vector<std::function<void()>> Attempts::hand_out_locked(const std::string& address, Clock::time_point now) {
    std::vector<std::function<void()>> wake;
    const auto it = m_pending.find(address);
    if (it == m_pending.end()) {
        return wake;
    }
    Pending& pending = it->second;
    if (blocked_locked(address, now)) {
        for (Waiter& w : pending.queue) {
            if (w.wake) {
                wake.push_back(std::exchange(w.wake, nullptr));
            }
        }
        return wake;
    }
    const std::uint32_t booked = booked_locked(address, now);
    for (Waiter& w : pending.queue) {
        if (booked + pending.running >= m_max) {
            break;
        }
        if (!w.granted) {
            w.granted = true;
            ++pending.running;
            if (w.wake) {
                wake.push_back(std::exchange(w.wake, nullptr));
            }
        }
    }
    return wake;
}

Attempts::Begin Attempts::begin(const std::string& client, std::function<void()> wake) {
    const std::string address = book_key(client);
    if (m_max == 0) {
        return Try(this, address);
    }
    const std::lock_guard lock(m_lock);
    const auto now = m_now();
    if (const auto left = blocked_locked(address, now)) {
        return Blocked{*left};
    }
    Pending& pending = m_pending[address];
    if (pending.queue.empty() && booked_locked(address, now) + pending.running < m_max) {
        ++pending.running;
        return Try(this, address);
    }
    const std::uint64_t ticket = m_next_ticket++;
    pending.queue.push_back(Waiter{ticket, std::move(wake), false});
    return Wait{ticket};
}

Attempts::Begin Attempts::claim(const std::string& client, std::uint64_t ticket) {
    const std::string address = book_key(client);
    Begin result = Wait{ticket};
    std::vector<std::function<void()>> wake;
    {
        const std::lock_guard lock(m_lock);
        const auto now = m_now();
        const auto it = m_pending.find(address);
        if (it == m_pending.end()) {
            return result;
        }
        Pending& pending = it->second;
        const auto find = [&] {
            return std::find_if(pending.queue.begin(), pending.queue.end(),
                                [&](const Waiter& x) { return x.ticket == ticket; });
        };
        if (find() == pending.queue.end()) {
            return result;
        }
        // A block that ended while nothing ran leaves free tries nobody hands
        // out; asking again hands them out, so a waiter never waits for good.
        wake = hand_out_locked(address, now);
        const auto w = find();
        if (const auto left = blocked_locked(address, now)) {
            if (w->granted) {
                --pending.running;
            }
            pending.queue.erase(w);
            result = Blocked{*left};
        } else if (w->granted) {
            pending.queue.erase(w);
            result = Try(this, address);
        }
        if (pending.running == 0 && pending.queue.empty()) {
            m_pending.erase(it);
        }
    }
    for (auto& f : wake) {
        f();
    }
    return result;
}

void Attempts::abandon(const std::string& client, std::uint64_t ticket) {
    const std::string address = book_key(client);
    std::vector<std::function<void()>> wake;
    {
        const std::lock_guard lock(m_lock);
        const auto it = m_pending.find(address);
        if (it == m_pending.end()) {
            return;
        }
        Pending& pending = it->second;
        const auto w = std::find_if(pending.queue.begin(), pending.queue.end(),
                                    [&](const Waiter& x) { return x.ticket == ticket; });
        if (w == pending.queue.end()) {
            return;
        }
        const bool granted = w->granted;
        pending.queue.erase(w);
        if (granted) {
            --pending.running;
            wake = hand_out_locked(address, m_now());
        }
        if (pending.running == 0 && pending.queue.empty()) {
            m_pending.erase(it);
        }
    }
    for (auto& f : wake) {
        f();
    }
}

// outcome: 0 give back, 1 failed, 2 succeeded.
void Attempts::end_try(const std::string& address, int outcome) {
    std::vector<std::function<void()>> wake;
    {
        const std::lock_guard lock(m_lock);
        const auto now = m_now();
        if (outcome == 1 && m_max != 0) {
            record_locked(address, now);
        } else if (outcome == 2) {
            m_table.erase(address);
        }
        if (m_max != 0) {
            const auto it = m_pending.find(address);
            if (it != m_pending.end()) {
                if (it->second.running > 0) {
                    --it->second.running;
                }
                wake = hand_out_locked(address, now);
                if (it->second.running == 0 && it->second.queue.empty()) {
                    m_pending.erase(it);
                }
            }
        }
    }
    for (auto& w : wake) {
        w();
    }
}

Attempts::Try::Try(Try&& other) noexcept
    : m_book(std::exchange(other.m_book, nullptr)), m_address(std::move(other.m_address)) {}

Attempts::Try& Attempts::Try::operator=(Try&& other) noexcept {
    if (this != &other) {
        finish(0);
        m_book = std::exchange(other.m_book, nullptr);
        m_address = std::move(other.m_address);
    }
    return *this;
}

Attempts::Try::~Try() { finish(0); }

void Attempts::Try::failed() { finish(1); }

void Attempts::Try::succeeded() { finish(2); }

void Attempts::Try::finish(int outcome) {
    if (m_book != nullptr) {
        std::exchange(m_book, nullptr)->end_try(m_address, outcome);
    }
}

LoginOutcome check_login(const Credentials& credentials, Attempts& attempts, const std::string& address,
                         std::string_view username, std::string_view password) {
    const std::lock_guard login(g_login_lock);
    // A Basic check of the same address may hold the remaining tries; queue for
    // one. The book may call the waker after this call has returned, so what it
    // touches is shared with it.
    struct Signal {
        std::mutex lock;
        std::condition_variable woken;
        bool wake = false;
    };
    const auto signal = std::make_shared<Signal>();
    auto begun = attempts.begin(address, [signal] {
        const std::lock_guard l(signal->lock);
        signal->wake = true;
        signal->woken.notify_all();
    });
    // The wake-up is only a hint: the place asks again at least once a second.
    while (const auto* queued = std::get_if<Attempts::Wait>(&begun)) {
        const std::uint64_t ticket = queued->ticket;
        {
            std::unique_lock l(signal->lock);
            signal->woken.wait_for(l, std::chrono::seconds(1), [&] { return signal->wake; });
            signal->wake = false;
        }
        begun = attempts.claim(address, ticket);
    }
    if (std::holds_alternative<Attempts::Blocked>(begun)) {
        return LoginOutcome::banned;
    }
    auto& attempt = std::get<Attempts::Try>(begun);
    if (credentials.verify(username, password)) {
        attempt.succeeded();
        return LoginOutcome::accepted;
    }
    attempt.failed();
    log::warn(k_target, "rejected a qBittorrent API login from {}", address);
    return LoginOutcome::rejected;
}

std::optional<BasicCredentials> parse_basic(std::string_view value) {
    if (value.size() < 6 || !equal_ignoring_case(value.substr(0, 6), "basic ")) {
        return std::nullopt;
    }
    std::string_view rest = value.substr(6);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) {
        rest.remove_suffix(1);
    }
    auto decoded = detail::decode_base64(rest);
    if (!decoded) {
        return std::nullopt;
    }
    // Must be UTF-8.
    const std::string& text = *decoded;
    for (std::size_t n = 0; n < text.size();) {
        const auto c = static_cast<unsigned char>(text[n]);
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xc2 && c <= 0xdf) ? 2
                          : (c >= 0xe0 && c <= 0xef) ? 3
                          : (c >= 0xf0 && c <= 0xf4) ? 4
                                                     : 0;
        if (len == 0 || n + len > text.size()) {
            return std::nullopt;
        }
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[n + k]);
            if ((cc & 0xc0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (cc & 0x3fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return std::nullopt;
        }
        n += len;
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return BasicCredentials{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace webui::auth
