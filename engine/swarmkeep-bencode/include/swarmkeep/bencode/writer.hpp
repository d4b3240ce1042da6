// A streaming bencode writer (BEP 3) into a growing buffer or a fixed output
// range. Errors are sticky: after the first one every call is a no-op and
// finish() reports it, so a record can be written as one chain of calls.
//
//   ByteBuffer out;
//   Writer w(out);
//   w.begin_dict().key("a").integer(1).key("b").string("x").end();
//   auto written = w.finish();   // "d1:ai1e1:b1:xe"
//
// Dictionary keys must be given in strictly ascending byte order (the order
// BEP 3 requires); a key out of order or repeated is Errc::writer_misuse. The
// owned tree BencodeValue sorts for you.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_bencode {

class Value;

class Writer {
public:
    // Appends to the buffer. If finish() fails, the buffer is cut back to its
    // size at construction, so nothing partial is left.
    explicit Writer(ByteBuffer& out);
    // Writes into the range; running out of room fails with Errc::buffer_full
    // ("failed to write whole buffer"), after which the range's content is undefined.
    explicit Writer(std::span<std::byte> out);

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& integer(std::int64_t value);
    Writer& bytes(ByteView value);
    Writer& string(std::string_view value);
    Writer& begin_list();
    Writer& begin_dict();
    // Closes the innermost open list or dictionary.
    Writer& end();
    Writer& key(ByteView key);
    Writer& key(std::string_view key);
    // Embeds one complete, already encoded value verbatim (an "info" dictionary
    // kept as received). Bytes that are not exactly one valid value are refused.
    Writer& raw(ByteView encoded);
    // Writes a decoded value back, dictionary keys in ascending order.
    Writer& value(const Value& value);

    // Records a failure of the caller's own (for instance a required field that is
    // absent); the first error wins.
    Writer& fail(swarmkeep::base::Error error);

    // Bytes written by this writer so far.
    [[nodiscard]] std::size_t size() const noexcept { return m_written; }
    [[nodiscard]] bool ok() const noexcept { return !m_error.has_value(); }

    // The number of bytes written, or the first error; also an error when a list
    // or dictionary is still open or nothing was written.
    [[nodiscard]] swarmkeep::base::Result<std::size_t> finish();

private:
    struct Frame {
        bool dict = false;
        bool expect_value = false;        // dict: a key was written, its value is due
        bool has_key = false;             // dict: m_last_key_* are set
        std::size_t last_key_offset = 0;  // of the last key's bytes in the output
        std::size_t last_key_size = 0;
    };

    bool before_value();
    void put(ByteView bytes);
    void put_char(char c);
    void put_decimal(std::uint64_t value);
    [[nodiscard]] ByteView written_range(std::size_t offset, std::size_t size) const noexcept;

    ByteBuffer* m_buffer = nullptr;
    std::span<std::byte> m_range;
    std::size_t m_start = 0;    // buffer size at construction
    std::size_t m_written = 0;  // bytes written by this writer
    std::size_t m_top_level = 0;
    std::vector<Frame> m_stack;
    std::optional<swarmkeep::base::Error> m_error;
};

}  // namespace swarmkeep_bencode
