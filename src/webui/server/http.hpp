// The web interface's requests and answers as plain values, so that the
// authentication layer, the router and the handlers are functions from a
// request to an answer that tests can call without a socket. The server turns
// these into HTTP/1.1 on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_error.hpp"

namespace webui {

// Header fields in the order received or set; names compare without ASCII case.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    void add(std::string_view name, std::string_view value);
    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // The first field of that name.
    [[nodiscard]] const std::string* find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Every field of that name, in order.
    [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
    [[nodiscard]] const std::vector<Field>& fields() const noexcept { return m_fields; }

private:
    std::vector<Field> m_fields;
};

// Whether the text holds only visible ASCII (0x21..0x7e), blanks and tabs: the
// header values the authentication layer will look at.
[[nodiscard]] bool is_visible_ascii(std::string_view text) noexcept;

// How much of a request's body the server read before the handler ran.
enum class BodyState : std::uint8_t {
    complete,          // the whole body is in `body` (empty when there was none)
    declared_too_big,  // Content-Length over the server's limit: nothing was read
    grew_too_big,      // a chunked body passed the limit while it was read
    read_failed,       // the connection failed while the body was read
};

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // the request target as sent
    std::string path;    // the target up to "?"
    std::string query;   // after the first "?", without it; empty when none
    Headers headers;
    std::string body;
    BodyState body_state = BodyState::complete;
    std::optional<std::uint64_t> declared_length;  // Content-Length, when sent
    std::string body_error;                        // read_failed: what went wrong
    // The transport peer's IP address; none when the connection has none.
    std::optional<std::string> peer;
    // The client the connection belongs to (server::client_key: a local user, an
    // IPv4 address, an IPv6 /64); none when the server did not say. The
    // failed-login book counts under it.
    std::optional<std::string> client;
    // Set by the authentication layer when the request carried a valid session,
    // stream token or password (or by a login that succeeded): the server keeps
    // the connections of such clients, and lets the others go first.
    bool authenticated = false;

    // Splits `target` into `path` and `query`.
    void set_target(std::string_view request_target);
};

// A body sent in chunks as they come: the file streams and the event stream.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next chunk; none at the normal end. An error breaks the answer off: the
    // connection is closed without a proper end, so the client sees it as cut.
    virtual boost::asio::awaitable<core::Result<std::optional<std::string>>> next() = 0;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed from here (chunked, unless the headers
    // carry a Content-Length) and `body` is ignored.
    std::shared_ptr<BodySource> stream;
};

inline constexpr std::string_view k_text_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view k_application_json = "application/json";

// The message as the whole plain-text body.
[[nodiscard]] Response text_response(unsigned status, std::string text);
// A JSON document as the body.
[[nodiscard]] Response json_response(unsigned status, std::string json);
// No body and no Content-Type.
[[nodiscard]] Response empty_response(unsigned status);

// The query's value of the first pair named exactly `name` ("a=1&b=2"),
// percent-decoded ("+" as a blank); none when there is no such pair.
[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Percent-decodes the text; none when an escape is broken.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// An unsigned decimal with at most one leading "+", as path indexes and byte
// ranges are written; none for a lone sign, another character or an overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace webui
