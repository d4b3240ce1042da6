// A request body sent with the chunked transfer coding (RFC 9112, 7.1), read
// strictly: every chunk-size line, the end of every chunk's data and every
// trailer line must end in CR LF, so that a bare LF is a malformed body
// answered at once instead of bytes the reader keeps waiting past; a trailer
// line is a field (a token name, a colon, a value), as in a head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webui::detail {

class ChunkedBody {
public:
    enum class Status : std::uint8_t {
        more,       // everything given was taken; the body goes on
        done,       // the last chunk and the trailer section are read
        malformed,  // not the chunked coding
        too_big,    // the data would pass the limit
    };

    // `limit`: the most data bytes the body may carry.
    explicit ChunkedBody(std::size_t limit) : m_limit(limit) {}

    // Reads from `in`, appending the chunks' data to `out`; `used` is how many
    // bytes of `in` it took (all of them on `more`; on `done` the bytes after the
    // body are left). Once it has answered anything but `more` it takes nothing
    // more and answers the same again.
    Status feed(std::string_view in, std::string& out, std::size_t& used);

private:
    enum class State : std::uint8_t {
        size,           // hexadecimal digits of the chunk size
        size_blanks,    // blanks after them, before a ";"
        extension,      // after the size: chunk extensions up to CR
        size_lf,        // the LF after the size line's CR
        data,           // the chunk's data
        data_cr,        // the CR after the data
        data_lf,        // the LF after that
        trailer_start,  // the start of a trailer line, or the final CR
        trailer_name,   // a trailer field's name up to its colon
        trailer,        // a trailer field's value up to CR
        trailer_lf,     // the LF after a trailer line's CR
        final_lf,       // the LF that ends the body
        ended,          // done, malformed or too big: nothing more is taken
    };
    // Lines of chunk extensions and trailers are bounded, so that a client
    // cannot feed a line that never ends.
    static constexpr std::size_t k_line_max = 8 * 1024;

    State m_state = State::size;
    Status m_end = Status::malformed;  // how it ended
    std::size_t m_limit;
    std::uint64_t m_size = 0;    // of the chunk being read
    std::size_t m_digits = 0;    // of its size
    std::size_t m_line = 0;      // bytes of the current extension or trailer line
    std::size_t m_trailers = 0;  // bytes of the trailer section
};

}  // namespace webui::detail
