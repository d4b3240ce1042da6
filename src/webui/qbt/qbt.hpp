// What the web server itself needs of the compatibility Web API (under
// "/api/v2"): its table of session ids, the SID cookie, the reply record its
// handlers return, and the place where its routes join the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "webui/server/http.hpp"

namespace webui {
class Router;
struct AppEnvironment;
}  // namespace webui

namespace webui::qbt {

// The compatibility API's session ids, each with its login, its last use and
// the client address it was issued to (its book key); built empty at every
// server start when the API is on. `secure` (the server uses TLS) adds
// "; Secure" to the session cookie.
class Sids {
public:
    using Clock = std::chrono::steady_clock;
    // A session unused this long ends.
    static constexpr std::chrono::seconds k_lifetime{3600};
    // However often it is used, a session ends this long after its login; the
    // client logs in again.
    static constexpr std::chrono::hours k_absolute_lifetime{24};
    // Ids kept at most.
    static constexpr std::size_t k_capacity = 256;
    // Ids one client address holds at most: its next login replaces its own
    // least recently used one.
    static constexpr std::size_t k_per_owner = 32;

    explicit Sids(bool secure, std::function<Clock::time_point()> now = &Clock::now);

    // True when the id is known, was last used less than an hour ago and issued
    // less than k_absolute_lifetime ago (its last use becomes now); a dead id is
    // dropped.
    [[nodiscard]] bool check(std::string_view id);
    // A new id of 32 random bytes in hexadecimal, last used now, for a client of
    // the owner address. Dead ids are dropped first; then, when the owner holds
    // k_per_owner ids, its least recently used one goes, else when the table is
    // full, the least recently used one of the owner holding the most. Empty
    // when the system's random source fails.
    [[nodiscard]] std::string issue(std::string_view owner);
    // Forgets the id (nothing happens for an unknown one).
    void remove(std::string_view id);
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool secure() const noexcept { return m_secure; }

private:
    struct Entry {
        Clock::time_point issued;
        Clock::time_point last_use;
        std::string owner;
    };
    static bool dead(const Entry& entry, Clock::time_point now);

    bool m_secure;
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_lock;
    std::map<std::string, Entry, std::less<>> m_ids;
};

// The session id of one Cookie piece: the piece trimmed of white space, when it
// begins with "SID=" (upper case), is the rest of it (possibly empty).
[[nodiscard]] std::optional<std::string> cookie_sid_value(std::string_view piece);
// The first SID among the request's Cookie headers, each split at ";".
[[nodiscard]] std::optional<std::string> sid_cookie(const Headers& headers);

// What a compatibility handler returns.
struct JsonReply {
    std::string json;  // a compact JSON text
};
struct TextReply {
    std::uint16_t status = 200;
    std::string text;
};
using Reply = std::variant<JsonReply, TextReply>;

// Json: 200 with Content-Type "application/json". Text: the status with
// Content-Type "text/plain; charset=UTF-8" and the text as body.
[[nodiscard]] Response text_reply_into_response(Reply reply);

// Adds the compatibility API's routes (the scope "/api/v2") to the router of an
// application whose environment carries session ids. The endpoints themselves
// are the compatibility API's; the server only provides this place for them.
void routes(Router& router, const AppEnvironment& env);

}  // namespace webui::qbt
