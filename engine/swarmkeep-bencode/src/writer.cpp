// The streaming bencode writer. Keys are checked against the previous key of the
// same dictionary in the output itself, so no key is copied.
#include "swarmkeep/bencode/writer.hpp"

#include <cstring>

#include <fmt/core.h>

#include "detail/escape.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/value.hpp"

namespace swarmkeep_bencode {

Writer::Writer(ByteBuffer& out) : m_buffer(&out), m_start(out.size()) {}

Writer::Writer(std::span<std::byte> out) : m_range(out) {}

Writer& Writer::fail(swarmkeep::base::Error error) {
    if (!m_error) {
        m_error = std::move(error);
    }
    return *this;
}

void Writer::put(ByteView bytes) {
    if (m_error || bytes.empty()) {
        return;
    }
    if (m_buffer != nullptr) {
        m_buffer->insert(m_buffer->end(), bytes.begin(), bytes.end());
    } else {
        if (bytes.size() > m_range.size() - m_written) {
            fail(make_error(Errc::buffer_full, "failed to write whole buffer"));
            return;
        }
        std::memcpy(m_range.data() + m_written, bytes.data(), bytes.size());
    }
    m_written += bytes.size();
}

void Writer::put_char(char c) {
    const std::byte b{static_cast<unsigned char>(c)};
    put(ByteView(&b, 1));
}

void Writer::put_decimal(std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
        value /= 10;
        ++n;
    } while (value != 0);
    put(as_bytes(std::string_view(digits + sizeof digits - n, n)));
}

ByteView Writer::written_range(std::size_t offset, std::size_t size) const noexcept {
    if (m_buffer != nullptr) {
        return ByteView(m_buffer->data() + m_start + offset, size);
    }
    return ByteView(m_range.data() + offset, size);
}

bool Writer::before_value() {
    if (m_error) {
        return false;
    }
    if (m_stack.empty()) {
        if (m_top_level != 0) {
            fail(make_error(Errc::writer_misuse, "more than one top-level value"));
            return false;
        }
        ++m_top_level;
        return true;
    }
    Frame& top = m_stack.back();
    if (top.dict) {
        if (!top.expect_value) {
            fail(make_error(Errc::writer_misuse, "dictionary value without a key"));
            return false;
        }
        top.expect_value = false;
    }
    return true;
}

Writer& Writer::integer(std::int64_t value) {
    if (!before_value()) {
        return *this;
    }
    put_char('i');
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        put_char('-');
        magnitude = ~magnitude + 1;  // also right for INT64_MIN
    }
    put_decimal(magnitude);
    put_char('e');
    return *this;
}

Writer& Writer::bytes(ByteView value) {
    if (!before_value()) {
        return *this;
    }
    put_decimal(value.size());
    put_char(':');
    put(value);
    return *this;
}

Writer& Writer::string(std::string_view value) { return bytes(as_bytes(value)); }

Writer& Writer::begin_list() {
    if (!before_value()) {
        return *this;
    }
    put_char('l');
    m_stack.push_back(Frame{});
    return *this;
}

Writer& Writer::begin_dict() {
    if (!before_value()) {
        return *this;
    }
    put_char('d');
    m_stack.push_back(Frame{.dict = true});
    return *this;
}

Writer& Writer::end() {
    if (m_error) {
        return *this;
    }
    if (m_stack.empty()) {
        return fail(make_error(Errc::writer_misuse, "end without an open list or dictionary"));
    }
    if (m_stack.back().expect_value) {
        return fail(make_error(Errc::writer_misuse, "dictionary key without a value"));
    }
    put_char('e');
    m_stack.pop_back();
    return *this;
}

Writer& Writer::key(ByteView key) {
    if (m_error) {
        return *this;
    }
    if (m_stack.empty() || !m_stack.back().dict) {
        return fail(make_error(Errc::writer_misuse, "dictionary key outside a dictionary"));
    }
    Frame& top = m_stack.back();
    if (top.expect_value) {
        return fail(make_error(Errc::writer_misuse, "dictionary key without a value"));
    }
    if (top.has_key) {
        const int c = compare_bytes(key, written_range(top.last_key_offset, top.last_key_size));
        if (c == 0) {
            return fail(make_error(Errc::writer_misuse,
                                   fmt::format("duplicate dictionary key \"{}\"", detail::escape_bytes(key))));
        }
        if (c < 0) {
            return fail(make_error(Errc::writer_misuse,
                                   fmt::format("dictionary key \"{}\" out of order", detail::escape_bytes(key))));
        }
    }
    put_decimal(key.size());
    put_char(':');
    top.last_key_offset = m_written;
    top.last_key_size = key.size();
    top.has_key = true;
    put(key);
    top.expect_value = true;
    return *this;
}

Writer& Writer::key(std::string_view key) { return this->key(as_bytes(key)); }

Writer& Writer::raw(ByteView encoded) {
    if (m_error) {
        return *this;
    }
    if (auto check = decode(encoded); !check) {
        return fail(swarmkeep::base::Error("embedded value is not valid bencode", std::move(check.error())));
    }
    if (!before_value()) {
        return *this;
    }
    put(encoded);
    return *this;
}

Writer& Writer::value(const Value& value) {
    switch (value.type()) {
    case Type::integer:
        return integer(*value.if_integer());
    case Type::bytes:
        return bytes(*value.if_bytes());
    case Type::list:
        begin_list();
        for (const Value& item : *value.if_list()) {
            this->value(item);
        }
        return end();
    case Type::dict:
        begin_dict();
        for (const DictEntry& entry : *value.if_dict()) {
            key(entry.key);
            this->value(entry.value);
        }
        return end();
    }
    return *this;
}

swarmkeep::base::Result<std::size_t> Writer::finish() {
    if (!m_error && !m_stack.empty()) {
        fail(make_error(Errc::writer_misuse, "unclosed list or dictionary"));
    }
    if (!m_error && m_top_level == 0) {
        fail(make_error(Errc::writer_misuse, "nothing written"));
    }
    if (m_error) {
        if (m_buffer != nullptr) {
            m_buffer->resize(m_start);
        }
        return std::unexpected(*m_error);
    }
    return m_written;
}

}  // namespace swarmkeep_bencode
