// Error values and their chain rendering.
#include "swarmkeep/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace swarmkeep::base {

Error::Error(std::string message, ErrorKind kind, int code)
    : m_kind(kind), m_code(code), m_message(std::move(message)) {}

Error::Error(std::string context, Error cause)
    : m_kind(ErrorKind::message),
      m_code(0),
      m_message(std::move(context)),
      m_cause(std::make_shared<const Error>(std::move(cause))) {}

Error Error::system(int errno_value) {
    // strerror_r in its GNU form returns the text rather than filling the buffer.
    char buffer[256];
    const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
    return Error(std::string(text) + " (os error " + std::to_string(errno_value) + ")", ErrorKind::system, errno_value);
}

Error Error::system(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return system(ec.value());
    }
    return Error(ec.message(), ErrorKind::system, ec.value());
}

Error Error::last_system() { return system(errno); }

Error Error::sqlite(int result_code, std::string message) {
    return Error(std::move(message), ErrorKind::sqlite, result_code);
}

std::string Error::chain() const {
    std::string out = m_message;
    for (const Error* e = m_cause.get(); e != nullptr; e = e->m_cause.get()) {
        out += ": ";
        out += e->m_message;
    }
    return out;
}

const Error* Error::find(ErrorKind kind) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->m_cause.get()) {
        if (e->m_kind == kind) {
            return e;
        }
    }
    return nullptr;
}

const Error& Error::root() const noexcept {
    const Error* e = this;
    while (e->m_cause) {
        e = e->m_cause.get();
    }
    return *e;
}

Error Error::context(std::string context) const& { return Error(std::move(context), *this); }

Error Error::context(std::string context) && { return Error(std::move(context), std::move(*this)); }

}  // namespace swarmkeep::base
