// The one error value of the program and the engine: a message, what kind of
// failure it is, and the error it was caused by. Printed as a chain of messages
// joined by ": " ("announce: TLS handshake: cert expired").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace swarmkeep::base {

enum class ErrorKind : unsigned char {
    message,   // a plain message or a context wrapped around a cause
    system,    // an operating-system error; code() is the errno value
    sqlite,    // an SQLite failure; code() is the (extended) result code
    http,      // an HTTP client failure; code() is the client's code
    protocol,  // a peer, tracker or file-format failure
};

class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::message, int code = 0);
    Error(std::string context, Error cause);

    // The text of an operating-system error number (strerror).
    static Error system(int errno_value);
    static Error system(const std::error_code& ec);
    // errno as it stands after a failed system call.
    static Error last_system();
    static Error sqlite(int result_code, std::string message);

    // Short form: the outermost message only.
    [[nodiscard]] const std::string& message() const noexcept { return m_message; }
    // One-line chain form: every message from the outermost inwards, joined by ": ".
    [[nodiscard]] std::string chain() const;
    [[nodiscard]] const Error* cause() const noexcept { return m_cause.get(); }
    [[nodiscard]] ErrorKind kind() const noexcept { return m_kind; }
    [[nodiscard]] int code() const noexcept { return m_code; }
    // The first error of the chain (this one included) of the given kind, or null.
    [[nodiscard]] const Error* find(ErrorKind kind) const noexcept;
    // The innermost error of the chain.
    [[nodiscard]] const Error& root() const noexcept;

    // Wraps this error as the cause of a new one carrying the context message.
    [[nodiscard]] Error context(std::string context) const&;
    [[nodiscard]] Error context(std::string context) &&;

private:
    ErrorKind m_kind;
    int m_code;
    std::string m_message;
    std::shared_ptr<const Error> m_cause;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Puts a context message in front of a failure; a success passes through and the
// message is never built (make_context is only called on failure).
template <class T, class F>
[[nodiscard]] Result<T> with_context(Result<T> result, F&& make_context) {
    if (result) {
        return result;
    }
    return std::unexpected<Error>(std::move(result.error()).context(std::forward<F>(make_context)()));
}

}  // namespace swarmkeep::base
