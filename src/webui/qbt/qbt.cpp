// The compatibility API's session ids and replies.
#include "webui/qbt/qbt.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "swarmkeep/runtime/runtime.hpp"
#include "webui/qbt/qbt_api.hpp"
#include "webui/qbt/qbt_tags.hpp"
#include "webui/server/app.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/auth_layer.hpp"
#include "webui/server/router.hpp"

namespace webui::qbt {

Sids::Sids(bool secure, std::function<Clock::time_point()> now) : m_secure(secure), m_now(std::move(now)) {}

bool Sids::dead(const Entry& entry, Clock::time_point now) {
    return now - entry.last_use >= k_lifetime || now - entry.issued >= k_absolute_lifetime;
}

bool Sids::check(std::string_view id) {
    const std::lock_guard lock(m_lock);
    const auto it = m_ids.find(id);
    if (it == m_ids.end()) {
        return false;
    }
    const auto now = m_now();
    if (dead(it->second, now)) {
        m_ids.erase(it);
        return false;
    }
    it->second.last_use = now;
    return true;
}

std::string Sids::issue(std::string_view owner) {
    // The kernel's random source; a short read is repeated, and a failure
    // gives no id at all rather than a guessable one.
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 0x0f];
    }
    const std::lock_guard lock(m_lock);
    const auto now = m_now();
    std::erase_if(m_ids, [&](const auto& entry) { return dead(entry.second, now); });
    std::map<std::string_view, std::size_t> held;
    for (const auto& [key, entry] : m_ids) {
        ++held[entry.owner];
    }
    // Whose session makes room: the owner's own when it holds its share, else
    // one of whoever holds the most, so that one client's logins never push
    // out the sessions of the others; of those, the one used longest ago.
    std::size_t most = 0;
    for (const auto& [who, count] : held) {
        most = std::max(most, count);
    }
    const bool own = held[owner] >= k_per_owner;
    if (own || m_ids.size() >= k_capacity) {
        auto oldest = m_ids.end();
        for (auto it = m_ids.begin(); it != m_ids.end(); ++it) {
            const bool candidate = own ? it->second.owner == owner : held[it->second.owner] == most;
            if (candidate && (oldest == m_ids.end() || it->second.last_use < oldest->second.last_use)) {
                oldest = it;
            }
        }
        if (oldest != m_ids.end()) {
            m_ids.erase(oldest);
        }
    }
    m_ids.insert_or_assign(id, Entry{now, now, std::string(owner)});
    return id;
}

void Sids::remove(std::string_view id) {
    const std::lock_guard lock(m_lock);
    if (const auto it = m_ids.find(id); it != m_ids.end()) {
        m_ids.erase(it);
    }
}

std::size_t Sids::size() const {
    const std::lock_guard lock(m_lock);
    return m_ids.size();
}

std::optional<std::string> cookie_sid_value(std::string_view piece) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!piece.empty() && blank(piece.front())) {
        piece.remove_prefix(1);
    }
    while (!piece.empty() && blank(piece.back())) {
        piece.remove_suffix(1);
    }
    if (!piece.starts_with("SID=")) {
        return std::nullopt;
    }
    return std::string(piece.substr(4));
}

std::optional<std::string> sid_cookie(const Headers& headers) {
    for (const std::string_view value : headers.all("Cookie")) {
        if (!std::all_of(value.begin(), value.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return c == '\t' || (u >= 32 && u <= 126);
            })) {
            continue;
        }
        std::size_t start = 0;
        for (;;) {
            const auto semi = value.find(';', start);
            if (auto sid =
                    cookie_sid_value(value.substr(start, semi == std::string_view::npos ? semi : semi - start))) {
                return sid;
            }
            if (semi == std::string_view::npos) {
                break;
            }
            start = semi + 1;
        }
    }
    return std::nullopt;
}

Response text_reply_into_response(Reply reply) {
    if (auto* json = std::get_if<JsonReply>(&reply)) {
        return json_response(200, std::move(json->json));
    }
    auto& text = std::get<TextReply>(reply);
    Response r;
    r.status = text.status;
    r.headers.set("Content-Type", "text/plain; charset=UTF-8");
    r.body = std::move(text.text);
    return r;
}

namespace {

Response empty_500() {
    Response r;
    r.status = 500;
    return r;
}

boost::asio::awaitable<Response> login(RequestContext& ctx) {
    const AppEnvironment& env = ctx.env();
    if (const auto sid = sid_cookie(ctx.request().headers); sid && env.session_ids->check(*sid)) {
        ctx.request().authenticated = true;
        co_return text_reply_into_response(TextReply{200, "Ok."});
    }
    // Credentials come from the body only: a query string ends up in logs and
    // browser histories.
    auto params = parse_multipart(ctx.request(), Sources::body_only);
    if (!params) {
        co_return text_reply_into_response(TextReply{400, "Bad Request"});
    }
    if (!env.credentials || !env.attempts || !env.checks) {
        co_return empty_500();
    }
    const std::string address = auth::client_address(ctx.request());
    const std::string client = auth::client_of(ctx.request());
    std::optional<auth::LoginOutcome> outcome;
    try {
        // Waits for the address's try without holding a thread or a lock, as a
        // Basic check does.
        outcome = co_await auth::check_login(env, address, client, params->get("username"), params->get("password"));
    } catch (...) {
        outcome.reset();
    }
    if (!outcome) {
        co_return empty_500();
    }
    switch (*outcome) {
    case auth::LoginOutcome::accepted: {
        ctx.request().authenticated = true;
        const std::string sid = env.session_ids->issue(auth::book_key(client));
        if (sid.empty()) {
            co_return empty_500();
        }
        Response r = text_reply_into_response(TextReply{200, "Ok."});
        std::string cookie = "SID=" + sid + "; HttpOnly; Path=/; SameSite=Strict";
        if (env.session_ids->secure()) {
            cookie += "; Secure";
        }
        r.headers.set("Set-Cookie", cookie);
        co_return r;
    }
    case auth::LoginOutcome::rejected:
        co_return text_reply_into_response(TextReply{200, "Fails."});
    case auth::LoginOutcome::banned:
        break;
    }
    co_return text_reply_into_response(
        TextReply{403, "Your IP address has been banned after too many failed authentication attempts."});
}

boost::asio::awaitable<Response> logout(RequestContext& ctx) {
    if (const auto sid = sid_cookie(ctx.request().headers)) {
        ctx.env().session_ids->remove(*sid);
    }
    Response r;
    r.status = 200;
    r.headers.set("Set-Cookie", "SID=; HttpOnly; Path=/; Max-Age=0");
    co_return r;
}

boost::asio::awaitable<Response> handle(RequestContext& ctx) {
    const std::string& method = ctx.request().method;
    if (method != "GET" && method != "HEAD" && method != "POST") {
        co_return text_reply_into_response(TextReply{405, "Method Not Allowed"});
    }
    // A body over the limit is refused as the web remote refuses one, before
    // any part of it is read as parameters.
    if (const BodyState read = ctx.request().body_state;
        read == BodyState::declared_too_big || read == BodyState::grew_too_big) {
        co_return text_reply_into_response(
            TextReply{413, "Request body is larger than " + std::to_string(ctx.env().json_limit) + " bytes"});
    }
    auto params = ctx.request().body_state == BodyState::complete ? parse_multipart(ctx.request()) : std::nullopt;
    if (!params) {
        co_return text_reply_into_response(TextReply{400, "Bad Request"});
    }
    if (method == "POST" && ctx.param("scope") == "torrents" && ctx.param("action") == "add") {
        auto added = co_await add_torrents(ctx, std::move(*params));
        co_return added ? text_reply_into_response(std::move(*added)) : empty_500();
    }
    auto job = [state = ctx.env().state, scope = std::string(ctx.param("scope")),
                action = std::string(ctx.param("action")), post = method == "POST",
                params = std::move(*params)]() -> std::variant<Reply, AwaitedReply> {
        Answer answer = dispatch(*state, scope, action, params);
        if (std::holds_alternative<NotHandled>(answer)) {
            if (!post) {
                return Reply(TextReply{405, "Method Not Allowed"});
            }
            answer = torrent_actions(*state, scope, action, params);
            if (std::holds_alternative<NotHandled>(answer)) {
                return Reply(TextReply{404, "Not Found"});
            }
        }
        if (auto* json = std::get_if<JsonReply>(&answer)) {
            return Reply(std::move(*json));
        }
        if (auto* later = std::get_if<AwaitedReply>(&answer)) {
            return std::move(*later);
        }
        return Reply(std::get<TextReply>(std::move(answer)));
    };
    auto reply = co_await ctx.blocking(std::move(job));
    if (!reply) {
        co_return empty_500();
    }
    if (auto* later = std::get_if<AwaitedReply>(&*reply)) {
        // The engine's part, awaited here rather than on a thread of the job pool.
        auto work = (*later)();
        co_return text_reply_into_response(co_await std::move(work));
    }
    co_return text_reply_into_response(std::get<Reply>(std::move(*reply)));
}

}  // namespace

void routes(Router& router, const AppEnvironment& env) {
    if (!env.session_ids) {
        return;
    }
    auto scope = router.scope("/api/v2");
    // The authentication layer lets the login path through for every method.
    scope.limit_body("/auth/login", k_login_body_limit);
    scope.add("POST", "/auth/login", &login);
    scope.add("POST", "/auth/logout", &logout);
    for (const std::string_view method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        scope.add(method, "/{scope}/{action}", &handle);
    }
}

}  // namespace webui::qbt
