// The compatibility API's session ids and replies.
#include "webui/qbt.hpp"

#include <openssl/rand.h>

#include "webui/router.hpp"

namespace webui::qbt {

Sids::Sids(bool secure, std::function<Clock::time_point()> now) : m_secure(secure), m_now(std::move(now)) {}

bool Sids::check(std::string_view id) {
    const std::lock_guard lock(m_lock);
    const auto it = m_ids.find(id);
    if (it == m_ids.end()) {
        return false;
    }
    const auto now = m_now();
    if (now - it->second >= k_lifetime) {
        m_ids.erase(it);
        return false;
    }
    it->second = now;
    return true;
}

std::string Sids::issue() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 0x0f];
    }
    const std::lock_guard lock(m_lock);
    m_ids.insert_or_assign(id, m_now());
    return id;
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

Response text_reply_into_response(const Reply& reply) {
    if (const auto* json = std::get_if<JsonReply>(&reply)) {
        return json_response(200, json->json);
    }
    const auto& text = std::get<TextReply>(reply);
    Response r;
    r.status = text.status;
    r.headers.set("Content-Type", "text/plain; charset=UTF-8");
    r.body = text.text;
    return r;
}

void routes(Router&, const AppEnvironment&) {}

}  // namespace webui::qbt
