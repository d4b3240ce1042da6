// Argon2 password hashing and checking, the memory of verified pairs, the Host
// check and the failed-login book.
#include "webui/server/auth.hpp"

#include <argon2.h>
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "webui/server/detail/base64.hpp"

namespace webui::auth {

namespace {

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

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (lower(a[n]) != lower(b[n])) {
            return false;
        }
    }
    return true;
}

// The key of the verified-pair memory: drawn once per process from the
// kernel, never stored. (The kernel rather than OpenSSL's generator: that one
// keeps state per thread, and the first use may be on a server worker.)
const std::array<unsigned char, 32>& memory_key() {
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> bytes{};
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Without randomness nothing may be remembered under a
                // guessable key; an all-zero key is refused by remembered().
                bytes.fill(0);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }();
    return key;
}

bool usable(const std::array<unsigned char, 32>& key) {
    return std::any_of(key.begin(), key.end(), [](unsigned char b) { return b != 0; });
}

void append_field(std::string& out, std::string_view field) {
    const auto size = static_cast<std::uint64_t>(field.size());
    for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((size >> shift) & 0xff);
    }
    out.append(field);
}

constexpr std::string_view k_loopback_key = "loopback";

std::string user_key(std::string_view user) {
    return "user " + std::string(user.substr(0, Attempts::k_user_key_bytes));
}

// The prefix a key folds into when the book is full, and the key's number
// within it: an IPv6 /64 into its /48 (the 16 bits after the /48), a /48 into
// its /32, an IPv4 address into its /24 (the last octet), a /24 into its /16;
// none for the other keys (user names, local users, the loopback).
struct Lineage {
    std::string parent;
    std::uint16_t id = 0;
};

std::optional<Lineage> lineage(std::string_view key) {
    const auto slash = key.find('/');
    const std::string address(key.substr(0, slash));
    const std::string_view bits = slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
    in6_addr v6{};
    in_addr v4{};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        const std::size_t keep = bits == "64" ? 6 : bits == "48" ? 4 : 0;
        if (keep == 0) {
            return std::nullopt;
        }
        const auto id = static_cast<std::uint16_t>((v6.s6_addr[keep] << 8) | v6.s6_addr[keep + 1]);
        std::memset(v6.s6_addr + keep, 0, 16 - keep);
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        return Lineage{std::string(text) + (keep == 6 ? "/48" : "/32"), id};
    }
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        const std::uint32_t host = ntohl(v4.s_addr);
        const int keep = bits.empty() ? 24 : bits == "24" ? 16 : 0;
        if (keep == 0) {
            return std::nullopt;
        }
        const auto id = static_cast<std::uint16_t>((host >> (32 - keep - 8)) & 0xff);
        v4.s_addr = htonl(host & (~std::uint32_t{0} << (32 - keep)));
        inet_ntop(AF_INET, &v4, text, sizeof text);
        return Lineage{std::string(text) + "/" + std::to_string(keep), id};
    }
    return std::nullopt;
}

std::optional<std::string> parent_key(std::string_view key) {
    if (auto up = lineage(key)) {
        return std::move(up->parent);
    }
    return std::nullopt;
}

// The wait after the failure `beyond` failures past the one that reached the
// limit: 1 s, doubling, at most the block time.
Attempts::Clock::duration wait_after(std::uint32_t beyond, std::chrono::seconds block) {
    const std::chrono::seconds wait{std::int64_t{1} << std::min<std::uint32_t>(beyond, 31)};
    return std::min(wait, block);
}

// The stricter of two: the earlier start, the later wait and end, the higher count.
template <class A, class B>
void merge_into(A& into, const B& from) {
    into.first_failure = std::min(into.first_failure, from.first_failure);
    if (from.wait_until) {
        into.wait_until = std::max(into.wait_until.value_or(*from.wait_until), *from.wait_until);
    }
    into.forget_at = std::max(into.forget_at, from.forget_at);
    into.count = std::max(into.count, from.count);
}

}  // namespace

std::string book_key(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127 ? std::string(k_loopback_key) : address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return address;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        return std::string(k_loopback_key);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        if (v6.s6_addr[12] == 127) {
            return std::string(k_loopback_key);
        }
        if (inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text) == nullptr) {
            return address;
        }
        return text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) {
        return address;
    }
    return std::string(text) + "/64";
}

std::vector<std::string> key_prefixes(std::string_view key) {
    std::vector<std::string> out;
    for (auto up = parent_key(key); up; up = parent_key(*up)) {
        out.push_back(*up);
    }
    return out;
}

bool is_own_host(std::string_view host, const std::vector<std::string>& names) {
    if (host.empty()) {
        return true;
    }
    std::string_view name;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string literal(host.substr(1, close - 1));
        const std::string_view rest = host.substr(close + 1);
        in6_addr v6{};
        const bool port_ok =
            rest.empty() || (rest.starts_with(':') &&
                             std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }));
        return port_ok && inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
    }
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(':') != colon) {
        // Several colons without brackets: only a bare IPv6 literal may look so.
        in6_addr v6{};
        return inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1;
    }
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return false;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1 || equal_ignoring_case(name, "localhost")) {
        return true;
    }
    for (std::string_view known : names) {
        if (known.ends_with('.')) {
            known.remove_suffix(1);
        }
        if (known.starts_with("*.")) {
            // One label more than the domain after "*.".
            const auto dot = name.find('.');
            if (dot != std::string_view::npos && dot > 0 &&
                equal_ignoring_case(name.substr(dot + 1), known.substr(2))) {
                return true;
            }
        } else if (!known.empty() && equal_ignoring_case(name, known)) {
            return true;
        }
    }
    return false;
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

Credentials::Credentials(std::string username, std::string password_hash, Now now)
    : m_username(std::move(username)), m_password_hash(std::move(password_hash)), m_now(std::move(now)) {}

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

Credentials::Digest Credentials::digest(std::string_view username, std::string_view password,
                                        std::string_view client) const {
    // Each field with its length first, so that no two pairs give one input.
    std::string input;
    input.reserve(32 + m_password_hash.size() + username.size() + password.size() + client.size());
    append_field(input, m_password_hash);
    append_field(input, username);
    append_field(input, password);
    append_field(input, client);
    Digest out{};
    unsigned int length = 0;
    const auto& key = memory_key();
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out.data(), &length);
    OPENSSL_cleanse(input.data(), input.size());
    return out;
}

bool Credentials::verify_and_remember(std::string_view username, std::string_view password,
                                      std::string_view client) const {
    if (!verify(username, password)) {
        return false;
    }
    if (!usable(memory_key())) {
        return true;
    }
    const Digest d = digest(username, password, client);
    const auto now = m_now();
    const std::lock_guard lock(m_lock);
    std::erase_if(m_remembered, [&](const auto& entry) { return now - entry.second >= k_remember_for; });
    for (auto& [known, verified] : m_remembered) {
        if (CRYPTO_memcmp(known.data(), d.data(), d.size()) == 0) {
            verified = now;  // verified again: remembered from now
            return true;
        }
    }
    if (m_remembered.size() >= k_remembered_max) {
        m_remembered.erase(std::min_element(m_remembered.begin(), m_remembered.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    m_remembered.emplace_back(d, now);
    return true;
}

bool Credentials::remembered(std::string_view username, std::string_view password, std::string_view client) const {
    if (!usable(memory_key())) {
        return false;
    }
    const Digest d = digest(username, password, client);
    const auto now = m_now();
    const std::lock_guard lock(m_lock);
    bool found = false;
    for (const auto& [known, verified] : m_remembered) {
        if (CRYPTO_memcmp(known.data(), d.data(), d.size()) == 0 && now - verified < k_remember_for) {
            found = true;
        }
    }
    return found;
}

// --- Attempts

Attempts::Attempts(std::chrono::seconds window, std::chrono::seconds block, std::uint32_t max_failures, Now now,
                   std::size_t capacity)
    : m_window(window),
      m_block(block),
      m_max(max_failures),
      m_capacity(std::max<std::size_t>(capacity, 2)),
      m_now(std::move(now)) {}

void Attempts::erase_locked(Table::iterator it) {
    m_by_expiry.erase({it->second.forget_at, &it->first});
    if (const auto parent = parent_key(it->first)) {
        const auto children = m_children.find(*parent);
        if (children != m_children.end()) {
            children->second.erase(it->first);
            if (children->second.empty()) {
                m_children.erase(children);
            }
        }
    }
    if (const auto folded = m_folded.find(it->first); folded != m_folded.end()) {
        m_folded_count -= folded->second.keys.size();
        m_folded.erase(folded);
    }
    m_table.erase(it);
}

Attempts::Table::iterator Attempts::insert_locked(const std::string& key, const Entry& entry) {
    const auto [it, inserted] = m_table.try_emplace(key, entry);
    if (inserted) {
        if (const auto parent = parent_key(key)) {
            m_children[*parent].insert(key);
        }
    }
    return it;
}

Attempts::Entry* Attempts::live_locked(const std::string& key, Clock::time_point now) {
    const auto it = m_table.find(key);
    if (it == m_table.end()) {
        return nullptr;
    }
    if (now >= it->second.forget_at) {
        erase_locked(it);
        return nullptr;
    }
    return &it->second;
}

std::optional<Attempts::Clock::duration> Attempts::wait_locked(const std::string& key, Clock::time_point now) {
    const Entry* e = live_locked(key, now);
    if (e == nullptr || !e->wait_until || *e->wait_until <= now) {
        return std::nullopt;
    }
    return *e->wait_until - now;
}

bool Attempts::logged_in_locked(const std::string& address, Clock::time_point now) const {
    const auto it = m_logged_in.find(address);
    return it != m_logged_in.end() && now - it->second < m_block;
}

std::optional<Attempts::Folded> Attempts::folded_locked(const std::string& key, Clock::time_point now) {
    std::optional<Folded> out;
    const auto add = [&](const Folded& f) {
        if (f.forget_at <= now) {
            return;
        }
        if (out) {
            merge_into(*out, f);
        } else {
            out = f;
        }
    };
    const bool exempt = logged_in_locked(key, now);
    // The first prefix keeps the key itself; the ones above keep a prefix of it,
    // which stands for everything in it.
    bool whole_prefix = false;
    std::string current = key;
    for (auto up = lineage(current); up; up = lineage(current)) {
        if (const Entry* prefix = live_locked(up->parent, now)) {
            if (const auto kept = m_folded.find(up->parent); kept != m_folded.end()) {
                if (kept->second.whole) {
                    if (!exempt) {
                        add(Folded{prefix->first_failure, prefix->wait_until, prefix->forget_at, prefix->count});
                    }
                } else if (const auto it = kept->second.keys.find(up->id); it != kept->second.keys.end()) {
                    if (!whole_prefix || !exempt) {
                        add(it->second);
                    }
                }
            }
        }
        whole_prefix = true;
        current = std::move(up->parent);
    }
    return out;
}

std::optional<Attempts::Folded> Attempts::unfold_locked(const std::string& key, Clock::time_point now) {
    const auto up = lineage(key);
    if (!up) {
        return std::nullopt;
    }
    const auto kept = m_folded.find(up->parent);
    if (kept == m_folded.end()) {
        return std::nullopt;
    }
    const auto it = kept->second.keys.find(up->id);
    if (it == kept->second.keys.end()) {
        return std::nullopt;
    }
    const Folded f = it->second;
    kept->second.keys.erase(it);
    --m_folded_count;
    return f.forget_at > now ? std::optional(f) : std::nullopt;
}

std::optional<Attempts::Clock::duration> Attempts::waits_locked(const std::string& address, Clock::time_point now) {
    auto own = wait_locked(address, now);
    if (const auto folded = folded_locked(address, now); folded && folded->wait_until && *folded->wait_until > now) {
        const auto left = *folded->wait_until - now;
        own = own ? std::max(*own, left) : left;
    }
    return own;
}

bool Attempts::shared_lock_out_locked(const std::string& address, const std::optional<std::string>& user,
                                      Clock::time_point now) {
    if (logged_in_locked(address, now)) {
        return false;
    }
    if (user && wait_locked(*user, now)) {
        return true;
    }
    for (auto prefix = parent_key(address); prefix; prefix = parent_key(*prefix)) {
        if (wait_locked(*prefix, now)) {
            return true;
        }
    }
    return false;
}

Attempts::Mark Attempts::mark_locked(const std::string& key) const {
    const auto it = m_table.find(key);
    return it == m_table.end() ? Mark{} : Mark{it->second.life, it->second.booked};
}

void Attempts::record_locked(const std::string& key, Clock::time_point now, bool at_limit) {
    // What the prefixes above keep of the key goes on counting in its entry,
    // so a fold never lowers a count or a wait.
    std::optional<Folded> kept = unfold_locked(key, now);
    if (const auto covered = folded_locked(key, now)) {
        if (kept) {
            merge_into(*kept, *covered);
        } else {
            kept = covered;
        }
    }
    const bool inserted = !m_table.contains(key);
    if (inserted) {
        make_room_locked(now);
    }
    const auto it = inserted ? insert_locked(key, Entry{}) : m_table.find(key);
    Entry& e = it->second;
    if (inserted) {
        e.life = ++m_lives;
        e.first_failure = now;
        e.forget_at = now;
        if (kept) {
            e.first_failure = kept->first_failure;
            e.wait_until = kept->wait_until;
            e.forget_at = kept->forget_at;
            e.count = kept->count;
        }
    } else {
        m_by_expiry.erase({e.forget_at, &it->first});
        if (kept) {
            merge_into(e, *kept);
        }
    }
    if (now >= e.forget_at) {
        e.first_failure = now;
        e.count = 0;
        e.wait_until.reset();
    }
    ++e.count;
    ++e.booked;
    if (at_limit) {
        e.count = std::max(e.count, m_max);
    }
    e.last_failure = now;
    if (e.count >= m_max) {
        e.wait_until = now + wait_after(e.count - m_max, m_block);
        e.forget_at = *e.wait_until + m_block;
    } else {
        e.forget_at = e.first_failure + m_window;
    }
    m_by_expiry.emplace(e.forget_at, &it->first);
}

void Attempts::make_room_locked(Clock::time_point now) {
    while (!m_by_expiry.empty() && m_by_expiry.begin()->first <= now) {
        erase_locked(m_table.find(*m_by_expiry.begin()->second));
    }
    // Full: the keys of the prefix that holds the most fold into it (see the
    // class comment). Evicting instead would let a flood of lock-outs push out
    // a guesser's own count for good; folded, each key waits on as it would
    // have, and a wrong password from elsewhere in the flood's prefix locks its
    // sender out at once (shared_lock_out_locked).
    while (m_table.size() >= m_capacity) {
        const std::string* best = nullptr;
        std::size_t most = 0;
        for (const auto& [parent, children] : m_children) {
            // Folding frees one key fewer than it folds, unless the prefix is
            // already in the book.
            const std::size_t gain = m_table.contains(parent) ? children.size() : children.size() - 1;
            if (gain > most) {
                most = gain;
                best = &parent;
            }
        }
        if (best == nullptr) {
            // Nothing folds (a flood of user names, local users or /32s): the
            // keys closest to being forgotten go, a sixteenth of the book at
            // once; lock-outs, kept longest, stay longest.
            const std::size_t target = m_capacity - std::max<std::size_t>(m_capacity / 16, 1);
            while (m_table.size() > target && !m_by_expiry.empty()) {
                erase_locked(m_table.find(*m_by_expiry.begin()->second));
            }
            continue;
        }
        fold_locked(std::string(*best));
    }
    shrink_records_locked(now);
}

void Attempts::fold_locked(const std::string& parent) {
    auto it = m_table.find(parent);
    std::optional<Entry> merged;
    if (it != m_table.end()) {
        m_by_expiry.erase({it->second.forget_at, &it->first});
        merged = it->second;
    }
    FoldedKeys& kept = m_folded[parent];
    const auto children = m_children.find(parent);
    if (children != m_children.end()) {
        const std::set<std::string> keys = children->second;
        for (const std::string& key : keys) {
            const auto child = m_table.find(key);
            const auto up = lineage(key);
            if (child == m_table.end() || !up) {
                continue;
            }
            const Entry& e = child->second;
            // A prefix folded on is kept by its own count, the strictest of its
            // keys', which then stands for everything in it.
            const Folded f{e.first_failure, e.wait_until, e.forget_at, e.count};
            if (const auto [at, fresh] = kept.keys.try_emplace(up->id, f); fresh) {
                ++m_folded_count;
            } else {
                merge_into(at->second, f);
            }
            if (merged) {
                merge_into(*merged, e);
                merged->last_failure = std::max(merged->last_failure, e.last_failure);
            } else {
                merged = e;
            }
            erase_locked(child);
        }
    }
    if (!merged) {
        m_folded.erase(parent);
        return;
    }
    merged->life = ++m_lives;
    merged->booked = 0;
    it = m_table.find(parent);
    if (it == m_table.end()) {
        it = insert_locked(parent, *merged);
    } else {
        it->second = *merged;
    }
    m_by_expiry.emplace(it->second.forget_at, &it->first);
}

void Attempts::shrink_records_locked(Clock::time_point now) {
    const std::size_t limit = m_capacity * k_records_per_key;
    if (m_folded_count <= limit) {
        return;
    }
    for (auto& [prefix, kept] : m_folded) {
        m_folded_count -= std::erase_if(kept.keys, [now](const auto& k) { return k.second.forget_at <= now; });
    }
    // Still too many: the prefix keeping the most folds on into its own prefix,
    // or, at the top, counts as a whole from now on. Stricter, never laxer.
    while (m_folded_count > limit) {
        const std::string* fullest = nullptr;
        std::size_t most = 0;
        for (const auto& [prefix, kept] : m_folded) {
            if (kept.keys.size() > most) {
                most = kept.keys.size();
                fullest = &prefix;
            }
        }
        if (fullest == nullptr) {
            return;
        }
        if (auto up = lineage(*fullest)) {
            fold_locked(up->parent);
        } else {
            FoldedKeys& kept = m_folded[*fullest];
            m_folded_count -= kept.keys.size();
            kept.keys.clear();
            kept.whole = true;
        }
    }
}

void Attempts::forgive_locked(const std::string& key, Mark mark) {
    const auto it = m_table.find(key);
    if (it == m_table.end()) {
        // Folded away: forgotten with its record, unless a lock-out has started.
        if (const auto up = lineage(key)) {
            if (const auto kept = m_folded.find(up->parent); kept != m_folded.end()) {
                if (const auto k = kept->second.keys.find(up->id);
                    k != kept->second.keys.end() && k->second.count < m_max) {
                    kept->second.keys.erase(k);
                    --m_folded_count;
                }
            }
        }
        return;
    }
    Entry& e = it->second;
    if (e.count >= m_max) {
        return;  // a lock-out runs its course
    }
    // Failures booked since the try began (all of them when the entry began
    // a new life after it), and never more than the run holds.
    const std::uint64_t since = e.life == mark.life ? e.booked - mark.booked : e.booked;
    const auto kept = static_cast<std::uint32_t>(std::min<std::uint64_t>(since, e.count));
    if (kept == 0) {
        erase_locked(it);
    } else {
        e.count = kept;
    }
}

void Attempts::note_login_locked(const std::string& address, Clock::time_point now) {
    constexpr std::size_t k_logins_kept = 256;
    if (!m_logged_in.contains(address) && m_logged_in.size() >= k_logins_kept) {
        m_logged_in.erase(std::min_element(m_logged_in.begin(), m_logged_in.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    m_logged_in.insert_or_assign(address, now);
}

std::optional<Attempts::Clock::duration> Attempts::blocked_for(const std::string& address) {
    if (m_max == 0) {
        return std::nullopt;
    }
    const std::lock_guard lock(m_lock);
    return waits_locked(book_key(address), m_now());
}

void Attempts::record_failure(const std::string& address, std::optional<std::string_view> user) {
    if (m_max == 0) {
        return;
    }
    const std::lock_guard lock(m_lock);
    const auto now = m_now();
    const std::string key = book_key(address);
    std::optional<std::string> name;
    if (user) {
        name = user_key(*user);
    }
    book_locked(key, name, now);
}

void Attempts::book_locked(const std::string& address, const std::optional<std::string>& user, Clock::time_point now) {
    // Asked before this failure is booked: a guesser's own count does not make
    // its own next failure count double.
    const bool shared = shared_lock_out_locked(address, user, now);
    record_locked(address, now, shared);
    if (user) {
        record_locked(*user, now, false);
    }
}

std::size_t Attempts::size() const {
    const std::lock_guard lock(m_lock);
    return m_table.size();
}

std::vector<std::function<void()>> Attempts::hand_out_locked(const std::string& address, Clock::time_point now) {
    std::vector<std::function<void()>> wake;
    const auto it = m_pending.find(address);
    if (it == m_pending.end()) {
        return wake;
    }
    Pending& pending = it->second;
    if (m_max != 0 && waits_locked(address, now)) {
        for (Waiter& w : pending.queue) {
            if (w.wake) {
                wake.push_back(std::exchange(w.wake, nullptr));
            }
        }
        return wake;
    }
    if (!pending.running && !pending.queue.empty()) {
        Waiter& first = pending.queue.front();
        first.granted = true;
        pending.running = true;
        if (first.wake) {
            wake.push_back(std::exchange(first.wake, nullptr));
        }
    }
    return wake;
}

Attempts::Begin Attempts::begin(const std::string& client, std::optional<std::string_view> user,
                                std::function<void()> wake) {
    const std::string address = book_key(client);
    std::optional<std::string> key;
    if (user) {
        key = user_key(*user);
    }
    const std::lock_guard lock(m_lock);
    const auto now = m_now();
    if (m_max != 0) {
        if (const auto left = waits_locked(address, now)) {
            return Blocked{*left};
        }
    }
    const Mark address_mark = mark_locked(address);
    const Mark user_mark = key ? mark_locked(*key) : Mark{};
    Pending& pending = m_pending[address];
    if (!pending.running && pending.queue.empty()) {
        pending.running = true;
        return Try(this, address, std::move(key), address_mark, user_mark);
    }
    const std::uint64_t ticket = m_next_ticket++;
    pending.queue.push_back(Waiter{ticket, std::move(wake), std::move(key), address_mark, user_mark, false});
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
        // A wait that ended while nothing ran leaves a free try nobody hands
        // out; asking again hands it out, so a waiter never waits for good.
        wake = hand_out_locked(address, now);
        const auto w = find();
        const auto left = m_max != 0 ? waits_locked(address, now) : std::nullopt;
        if (left) {
            const bool granted = w->granted;
            pending.queue.erase(w);
            if (granted) {
                pending.running = false;
                auto next = hand_out_locked(address, now);
                wake.insert(wake.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
            }
            result = Blocked{*left};
        } else if (w->granted) {
            result = Try(this, address, std::move(w->user), w->address_mark, w->user_mark);
            pending.queue.erase(w);
        }
        if (!pending.running && pending.queue.empty()) {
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
            pending.running = false;
            wake = hand_out_locked(address, m_now());
        }
        if (!pending.running && pending.queue.empty()) {
            m_pending.erase(it);
        }
    }
    for (auto& f : wake) {
        f();
    }
}

void Attempts::end_try(Try& attempt, Try::Outcome outcome) {
    std::vector<std::function<void()>> wake;
    {
        const std::lock_guard lock(m_lock);
        const auto now = m_now();
        if (m_max != 0 && outcome == Try::Outcome::failed) {
            book_locked(attempt.m_address, attempt.m_user, now);
        } else if (m_max != 0 && outcome == Try::Outcome::succeeded) {
            forgive_locked(attempt.m_address, attempt.m_address_mark);
            if (attempt.m_user) {
                forgive_locked(*attempt.m_user, attempt.m_user_mark);
            }
            note_login_locked(attempt.m_address, now);
        }
        const auto it = m_pending.find(attempt.m_address);
        if (it != m_pending.end()) {
            it->second.running = false;
            wake = hand_out_locked(attempt.m_address, now);
            if (!it->second.running && it->second.queue.empty()) {
                m_pending.erase(it);
            }
        }
    }
    for (auto& w : wake) {
        w();
    }
}

Attempts::Try::Try(Try&& other) noexcept
    : m_book(std::exchange(other.m_book, nullptr)),
      m_address(std::move(other.m_address)),
      m_user(std::move(other.m_user)),
      m_address_mark(other.m_address_mark),
      m_user_mark(other.m_user_mark) {}

Attempts::Try& Attempts::Try::operator=(Try&& other) noexcept {
    if (this != &other) {
        finish(Outcome::unused);
        m_book = std::exchange(other.m_book, nullptr);
        m_address = std::move(other.m_address);
        m_user = std::move(other.m_user);
        m_address_mark = other.m_address_mark;
        m_user_mark = other.m_user_mark;
    }
    return *this;
}

Attempts::Try::~Try() { finish(Outcome::unused); }

void Attempts::Try::failed() { finish(Outcome::failed); }

void Attempts::Try::succeeded() { finish(Outcome::succeeded); }

void Attempts::Try::finish(Outcome outcome) {
    if (m_book != nullptr) {
        std::exchange(m_book, nullptr)->end_try(*this, outcome);
    }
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
