// The owned, in-memory bencode value the metainfo writers build: new .torrent
// files, the v1 view of a v2 torrent, the dictionary that wraps an info
// dictionary. Reading never builds this tree (see decode.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_bencode {

class Writer;

class BencodeValue {
public:
    using Int = std::int64_t;
    using Bytes = std::string;  // any bytes, not only text
    using List = std::vector<BencodeValue>;
    // Kept in insertion order; sorted (stably) only when encoded.
    using Dict = std::vector<std::pair<Bytes, BencodeValue>>;

    BencodeValue() = default;                                       // Int 0
    BencodeValue(Int value) : m_data(value) {}                      // NOLINT: implicit by design
    BencodeValue(int value) : m_data(Int{value}) {}                 // NOLINT
    BencodeValue(Bytes value) : m_data(std::move(value)) {}         // NOLINT
    BencodeValue(const char* value) : m_data(Bytes(value)) {}       // NOLINT
    BencodeValue(std::string_view value) : m_data(Bytes(value)) {}  // NOLINT
    BencodeValue(ByteView value) : m_data(to_string(value)) {}      // NOLINT
    BencodeValue(List value) : m_data(std::move(value)) {}          // NOLINT
    BencodeValue(Dict value) : m_data(std::move(value)) {}          // NOLINT

    [[nodiscard]] const std::variant<Int, Bytes, List, Dict>& data() const noexcept { return m_data; }
    [[nodiscard]] std::variant<Int, Bytes, List, Dict>& data() noexcept { return m_data; }

    // The payload when it is of that type, else null.
    [[nodiscard]] const Int* if_int() const noexcept { return std::get_if<Int>(&m_data); }
    [[nodiscard]] const Bytes* if_bytes() const noexcept { return std::get_if<Bytes>(&m_data); }
    [[nodiscard]] const List* if_list() const noexcept { return std::get_if<List>(&m_data); }
    [[nodiscard]] const Dict* if_dict() const noexcept { return std::get_if<Dict>(&m_data); }
    [[nodiscard]] List* if_list() noexcept { return std::get_if<List>(&m_data); }
    [[nodiscard]] Dict* if_dict() noexcept { return std::get_if<Dict>(&m_data); }

    // The entry of a dictionary with that key, or null (also for a non-dictionary).
    [[nodiscard]] const BencodeValue* find(std::string_view key) const noexcept;

    // Appends the BEP 3 encoding to the buffer, each dictionary's keys in ascending
    // byte order. Two equal keys in one dictionary cannot be encoded: that fails
    // with Errc::writer_misuse and leaves the buffer as it was.
    swarmkeep::base::Status encode(ByteBuffer& out) const;
    // The encoding as a new buffer.
    [[nodiscard]] swarmkeep::base::Result<ByteBuffer> encode() const;
    // Writes into a streaming writer (errors stay in the writer).
    void write(Writer& writer) const;

private:
    std::variant<Int, Bytes, List, Dict> m_data;
};

}  // namespace swarmkeep_bencode
