// The authentication layer.
#include "webui/server/auth_layer.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/stream_links.hpp"
#include "swarmkeep/base/hex.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/qbt/qbt.hpp"
#include "webui/server/app.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/check_queue.hpp"
#include "webui/server/detail/timer_waker.hpp"
#include "webui/server/detail/tls_context.hpp"

namespace webui::auth {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace links = core::stream_links;

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t n = 0; n < a.size(); ++n) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[n]) != lower(b[n])) {
            return false;
        }
    }
    return true;
}

bool is_hex(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (swarmkeep::base::hex_digit_value(c) < 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> token_of(std::string_view query) {
    std::size_t start = 0;
    for (;;) {
        const auto amp = query.find('&', start);
        const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (pair.starts_with("token=") && is_hex(pair.substr(6))) {
            return pair.substr(6);
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        start = amp + 1;
    }
}

// The header's value when it is present and of visible ASCII.
const std::string* visible_header(const Request& request, std::string_view name) {
    const std::string* value = request.headers.find(name);
    return value != nullptr && is_visible_ascii(*value) ? value : nullptr;
}

// The authority of an absolute-form request target, when it is one.
std::optional<std::string_view> target_authority(const Request& request) {
    const std::string_view target = request.target;
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos || target.starts_with('/')) {
        return std::nullopt;
    }
    const std::string_view rest = target.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The Host header, else the authority of an absolute request target, else empty.
std::string_view request_host(const Request& request) {
    if (const std::string* host = visible_header(request, "Host")) {
        return *host;
    }
    return target_authority(request).value_or(std::string_view());
}

bool is_ip_literal(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

void add_name(std::vector<std::string>& names, std::string name) {
    if (!name.empty() && !is_ip_literal(name) && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
}

// The DNS names of the configuration's certificate: its subject alternative
// names, or its common name when it has none.
void add_certificate_names(std::vector<std::string>& names, const tls::ServerConfigPtr& config) {
    if (!config) {
        return;
    }
    X509* cert = SSL_CTX_get0_certificate(config->context.native_handle());
    if (cert == nullptr) {
        return;
    }
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (alt != nullptr) {
        for (int n = 0; n < sk_GENERAL_NAME_num(alt); ++n) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt, n);
            if (entry->type == GEN_DNS) {
                const ASN1_IA5STRING* dns = entry->d.dNSName;
                add_name(names, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                            static_cast<std::size_t>(ASN1_STRING_length(dns))));
            }
        }
        GENERAL_NAMES_free(alt);
        return;
    }
    char common[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common, sizeof common) > 0) {
        add_name(names, common);
    }
}

}  // namespace

bool names_this_server(const Request& request, const std::vector<std::string>& names) {
    for (const std::string_view host : request.headers.all("Host")) {
        if (!is_visible_ascii(host) || !is_own_host(host, names)) {
            return false;
        }
    }
    if (const auto authority = target_authority(request)) {
        // The user-information part of an authority is no part of the host.
        const std::string_view host = authority->substr(authority->find('@') + 1);
        if (!is_own_host(host, names)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> own_host_names(const tls::ServerConfigPtr& tls, std::string_view listen_address) {
    std::vector<std::string> names;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        const std::string full = host;
        add_name(names, full);
        add_name(names, full.substr(0, full.find('.')));
    }
    // "name:port", "[v6]:port" or "v6:port": the part before the last colon.
    std::string_view bound = listen_address.substr(0, listen_address.rfind(':'));
    if (bound.starts_with('[') && bound.ends_with(']')) {
        bound = bound.substr(1, bound.size() - 2);
    }
    add_name(names, std::string(bound));
    add_certificate_names(names, tls);
    return names;
}

bool stream_token_allows(const Request& request, const AppState* state) {
    if (request.method != "GET" && request.method != "HEAD") {
        return false;
    }
    constexpr std::string_view prefix = "/api/torrents/";
    std::string_view path = request.path;
    if (!path.starts_with(prefix)) {
        return false;
    }
    path.remove_prefix(prefix.size());
    const auto hash_end = path.find('/');
    if (hash_end == std::string_view::npos) {
        return false;
    }
    const std::string_view hash = path.substr(0, hash_end);
    path.remove_prefix(hash_end);
    if (!path.starts_with("/files/")) {
        return false;
    }
    path.remove_prefix(7);
    const auto index_end = path.find('/');
    if (index_end == std::string_view::npos || path.substr(index_end) != "/stream") {
        return false;
    }
    const auto index = parse_unsigned(path.substr(0, index_end));
    if (!index || state == nullptr || !state->stream_tokens) {
        return false;
    }
    const auto token = token_of(request.query);
    if (!token) {
        return false;
    }
    const auto target = links::parse_target(hash, *index);
    if (!target) {
        return false;
    }
    links::TokenStore& store = *state->stream_tokens;
    const std::lock_guard lock(store.mutex);
    const auto it = store.tokens.find(std::string(*token));
    if (it == store.tokens.end()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (links::expired(it->second, now)) {
        store.tokens.erase(it);
        return false;
    }
    if (it->second.target != *target) {
        return false;
    }
    it->second.created = now;
    return true;
}

bool is_cross_site(const Request& request) {
    const std::string& method = request.method;
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") {
        return false;
    }
    const std::string_view host = request_host(request);
    if (const std::string* origin = visible_header(request, "Origin")) {
        if (equal_ignoring_case(*origin, "null")) {
            return true;
        }
        const auto scheme = origin->find("://");
        const std::string_view origin_host =
            scheme == std::string::npos ? std::string_view(*origin) : std::string_view(*origin).substr(scheme + 3);
        return !equal_ignoring_case(origin_host, host);
    }
    // Clients that leave out Origin still say where a form was sent from.
    if (const std::string* referer = visible_header(request, "Referer")) {
        const std::string_view text = *referer;
        const auto scheme = text.find("://");
        if (scheme == std::string_view::npos) {
            return true;
        }
        const std::string_view rest = text.substr(scheme + 3);
        return !equal_ignoring_case(rest.substr(0, rest.find_first_of("/?#")), host);
    }
    return false;
}

std::string client_address(const Request& request) { return request.peer.value_or("unknown"); }

std::string client_of(const Request& request) { return request.client.value_or(client_address(request)); }

Response challenge() {
    Response r;
    r.status = 401;
    r.headers.set("WWW-Authenticate", "Basic realm=\"Ferrowisp\"");
    return r;
}

Response cross_site_refusal() {
    Response r;
    r.status = 403;
    r.body = "cross-site requests cannot change anything here";
    return r;
}

Response too_many_attempts(std::chrono::seconds left) {
    Response r;
    r.status = 429;
    r.headers.set("Retry-After", std::to_string(std::max<std::int64_t>(left.count(), 1)));
    r.body = "too many failed attempts";
    return r;
}

Response misdirected() {
    return text_response(421,
                         "this server does not answer to that host name: open it by its IP address, as localhost, by "
                         "the machine's name or by a name of its certificate");
}

namespace {

Response locked_out(const std::string& address, Attempts::Clock::duration left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    log::warn(k_auth_target, "locked out {} for another {}s", address, seconds.count());
    // Rounded up: a client that comes back after the whole seconds it is told
    // must find the wait over.
    return too_many_attempts(std::chrono::ceil<std::chrono::seconds>(left));
}

Response rejected(const Request& request, const std::string& address) {
    log::warn(k_auth_target, "rejected web request to {} from {}", request.path, address);
    return challenge();
}

// Leaves the queue of tries when the waiting check ends without its try (the
// connection went away, the server stopped).
class QueuePlace {
public:
    QueuePlace(Attempts& attempts, const std::string& address, std::uint64_t ticket)
        : m_attempts(attempts), m_address(address), m_ticket(ticket) {}
    ~QueuePlace() {
        if (m_ticket != 0) {
            m_attempts.abandon(m_address, m_ticket);
        }
    }
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    void settled() { m_ticket = 0; }

private:
    Attempts& m_attempts;
    const std::string& m_address;
    std::uint64_t m_ticket;
};

// Waits for a try for the address (or its block), in the order of arrival. The
// book calls the waker from whichever thread hands the try over (a password
// check's, say), so it only posts a cancel to this coroutine's timer; the
// timer's own expiry is a fallback that asks again anyway.
asio::awaitable<Attempts::Begin> take_try(Attempts& attempts, const std::string& address,
                                          std::optional<std::string_view> user) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto begun = attempts.begin(address, user, detail::timer_waker(timer));
    const auto* queued = std::get_if<Attempts::Wait>(&begun);
    if (queued == nullptr) {
        co_return begun;
    }
    const std::uint64_t ticket = queued->ticket;
    QueuePlace place(attempts, address, ticket);
    for (;;) {
        timer->expires_after(std::chrono::seconds(1));
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        auto claimed = attempts.claim(address, ticket);
        if (!std::holds_alternative<Attempts::Wait>(claimed)) {
            place.settled();
            co_return claimed;
        }
    }
}

enum class Verdict : std::uint8_t { accepted, rejected, locked_out };
struct Checked {
    Verdict verdict;
    Attempts::Clock::duration wait{};
};

// One password check, the same for Basic and the compatibility login; `pair`
// null for a header that did not parse (a failure of the address alone). The
// memory of verified pairs comes first, for the client that verified the pair
// only: the owner's remembered pair passes whatever others did, while a client
// that must wait is refused before any comparison, so its answer never tells a
// right pair from a wrong one. A lock-out of the user name or of a prefix
// never stops the check (the book makes a wrong password under it cost the
// client its own lock-out at once).
asio::awaitable<Checked> check_pair(const AppEnvironment& env, const std::string& client,
                                    const BasicCredentials* pair) {
    Attempts& attempts = *env.attempts;
    const std::optional<std::string_view> user =
        pair != nullptr ? std::optional<std::string_view>(pair->username) : std::nullopt;
    const Credentials& credentials = *env.credentials;
    const std::string key = book_key(client);
    if (pair != nullptr && credentials.remembered(pair->username, pair->password, key)) {
        co_return Checked{Verdict::accepted};
    }
    if (const auto left = attempts.blocked_for(client)) {
        co_return Checked{Verdict::locked_out, *left};
    }
    auto begun = co_await take_try(attempts, client, user);
    if (const auto* blocked = std::get_if<Attempts::Blocked>(&begun)) {
        co_return Checked{Verdict::locked_out, blocked->remaining};
    }
    auto& attempt = std::get<Attempts::Try>(begun);
    if (pair == nullptr) {
        attempt.failed();
        co_return Checked{Verdict::rejected};
    }
    // The same pair may have been verified for this client while the check
    // waited for its try; the try then goes back unbooked.
    if (credentials.remembered(pair->username, pair->password, key)) {
        co_return Checked{Verdict::accepted};
    }
    // The check books its own outcome, so that a caller that goes away (its
    // connection closed to make room) leaves the book as the check found it.
    // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
    auto check = [shared = env.credentials, username = pair->username, password = pair->password, key,
                  booked = std::make_shared<Attempts::Try>(std::move(attempt))] {
        const bool accepted = shared->verify_and_remember(username, password, key);
        if (accepted) {
            booked->succeeded();
        } else {
            booked->failed();
        }
        return accepted;
    };
    const bool accepted = co_await env.checks->run(key, std::move(check));
    co_return Checked{accepted ? Verdict::accepted : Verdict::rejected};
}

}  // namespace

asio::awaitable<LoginOutcome> check_login(const AppEnvironment& env, std::string address, std::string client,
                                          std::string username, std::string password) {
    const BasicCredentials pair{std::move(username), std::move(password)};
    const Checked checked = co_await check_pair(env, client, &pair);
    switch (checked.verdict) {
    case Verdict::accepted:
        co_return LoginOutcome::accepted;
    case Verdict::locked_out:
        co_return LoginOutcome::banned;
    case Verdict::rejected:
        break;
    }
    log::warn(k_auth_target, "rejected a qBittorrent API login from {}", address);
    co_return LoginOutcome::rejected;
}

asio::awaitable<std::optional<Response>> middleware(Request& request, const AppEnvironment& env) {
    // Before anything else: a page whose own name was pointed at this machine
    // must not get as far as booking failures or using cached credentials.
    if (!names_this_server(request, env.host_names)) {
        const std::string* host = request.headers.find("Host");
        log::warn(k_auth_target, "refused a request for the unknown host {}",
                  host != nullptr && is_visible_ascii(*host) ? host->substr(0, 100) : std::string("(unreadable)"));
        co_return misdirected();
    }
    if (!env.credentials || !env.attempts || !env.checks) {
        log::error(k_auth_target, "auth middleware is missing its app data - denying");
        co_return challenge();
    }
    if (stream_token_allows(request, env.state.get())) {
        request.authenticated = true;
        co_return std::nullopt;
    }
    if (is_cross_site(request)) {
        log::warn(k_auth_target, "refused a cross-site {} to {}", request.method, request.path);
        co_return cross_site_refusal();
    }
    if (env.session_ids && request.path.starts_with("/api/v2/")) {
        if (const auto sid = qbt::sid_cookie(request.headers); sid && env.session_ids->check(*sid)) {
            request.authenticated = true;
            co_return std::nullopt;
        }
        if (request.path == "/api/v2/auth/login") {
            co_return std::nullopt;
        }
        if (!request.headers.contains("Authorization")) {
            Response forbidden;
            forbidden.status = 403;
            forbidden.body = "Forbidden";
            co_return forbidden;
        }
    }
    const std::string address = client_address(request);
    const std::string client = client_of(request);
    const std::string* header = visible_header(request, "Authorization");
    const auto pair = header != nullptr ? parse_basic(*header) : std::nullopt;
    if (header == nullptr) {
        if (const auto left = env.attempts->blocked_for(client)) {
            co_return locked_out(address, *left);
        }
        co_return rejected(request, address);
    }
    // Malformed credentials count as a failure too, so they take a try as well.
    const Checked checked = co_await check_pair(env, client, pair ? &*pair : nullptr);
    switch (checked.verdict) {
    case Verdict::accepted:
        request.authenticated = true;
        co_return std::nullopt;
    case Verdict::locked_out:
        co_return locked_out(address, checked.wait);
    case Verdict::rejected:
        break;
    }
    co_return rejected(request, address);
}

}  // namespace webui::auth
