// The strict reader of chunked request bodies.
#include "webui/server/detail/chunked_body.hpp"

#include <algorithm>

#include "swarmkeep/base/hex.hpp"

namespace webui::detail {

namespace {

// A character of a field name (RFC 9110, 5.6.2 "tchar").
bool is_token_char(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

ChunkedBody::Status ChunkedBody::feed(std::string_view in, std::string& out, std::size_t& used) {
    used = 0;
    const auto fail = [this](Status status) {
        m_state = State::ended;
        m_end = status;
        return status;
    };
    if (m_state == State::ended) {
        return m_end;
    }
    while (used < in.size()) {
        const char c = in[used];
        switch (m_state) {
        case State::size:
            if (const int digit = swarmkeep::base::hex_digit_value(c); digit >= 0) {
                // 16 digits hold any 64-bit size; more would overflow.
                if (++m_digits > 16) {
                    return fail(Status::malformed);
                }
                m_size = m_size * 16 + static_cast<std::uint64_t>(digit);
            } else if (m_digits == 0) {
                return fail(Status::malformed);
            } else if (c == '\r') {
                m_state = State::size_lf;
            } else if (c == ';') {
                m_state = State::extension;
                m_line = 1;
            } else if (c == ' ' || c == '\t') {
                m_state = State::size_blanks;
                m_line = 1;
            } else {
                return fail(Status::malformed);
            }
            ++used;
            break;
        case State::size_blanks:
            // Blanks after the size only before an extension.
            if (c == ';') {
                m_state = State::extension;
            } else if ((c != ' ' && c != '\t') || ++m_line > k_line_max) {
                return fail(Status::malformed);
            }
            ++used;
            break;
        case State::extension:
            if (c == '\r') {
                m_state = State::size_lf;
            } else if (c == '\n' || ++m_line > k_line_max) {
                return fail(Status::malformed);
            }
            ++used;
            break;
        case State::size_lf:
            if (c != '\n') {
                return fail(Status::malformed);
            }
            ++used;
            if (m_size == 0) {
                m_state = State::trailer_start;
            } else if (m_size > m_limit - std::min(m_limit, out.size())) {
                return fail(Status::too_big);
            } else {
                m_state = State::data;
            }
            break;
        case State::data: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(m_size, in.size() - used));
            out.append(in.substr(used, take));
            used += take;
            m_size -= take;
            if (m_size == 0) {
                m_state = State::data_cr;
            }
            break;
        }
        case State::data_cr:
            if (c != '\r') {
                return fail(Status::malformed);
            }
            m_state = State::data_lf;
            ++used;
            break;
        case State::data_lf:
            if (c != '\n') {
                return fail(Status::malformed);
            }
            m_state = State::size;
            m_digits = 0;
            ++used;
            break;
        case State::trailer_start:
            if (c == '\r') {
                m_state = State::final_lf;
            } else if (!is_token_char(c)) {
                // A bare LF, a nameless field or a folded line.
                return fail(Status::malformed);
            } else {
                m_state = State::trailer_name;
                m_line = 1;
                ++m_trailers;
            }
            ++used;
            break;
        case State::trailer_name:
            // A line without a colon is no field: the body's end is not where
            // the client thinks, so what follows cannot be trusted as the next request.
            if (c == ':') {
                m_state = State::trailer;
            } else if (!is_token_char(c)) {
                return fail(Status::malformed);
            }
            if (++m_line > k_line_max || ++m_trailers > k_line_max) {
                return fail(Status::malformed);
            }
            ++used;
            break;
        case State::trailer:
            if (c == '\r') {
                m_state = State::trailer_lf;
            } else if (c == '\n' || ++m_line > k_line_max || ++m_trailers > k_line_max) {
                return fail(Status::malformed);
            }
            ++used;
            break;
        case State::trailer_lf:
            if (c != '\n') {
                return fail(Status::malformed);
            }
            m_state = State::trailer_start;
            ++used;
            break;
        case State::final_lf:
            if (c != '\n') {
                return fail(Status::malformed);
            }
            ++used;
            return fail(Status::done);
        case State::ended:
            return m_end;
        }
    }
    return Status::more;
}

}  // namespace webui::detail
