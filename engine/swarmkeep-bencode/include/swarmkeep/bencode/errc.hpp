// What went wrong in bencode reading or writing, carried as the code() of a
// swarmkeep::base::Error of kind protocol.
#pragma once

#include "swarmkeep/base/error.hpp"

namespace swarmkeep_bencode {

enum class Errc : int {
    none = 0,
    truncated = 1,     // the input ends inside a value; more bytes may complete it
    unexpected_byte,   // a byte that cannot begin a value
    invalid_integer,   // an integer that is empty, has a stray byte or a lone sign
    leading_zero,      // an integer or string length written with a leading zero
    negative_zero,     // the integer "-0"
    integer_overflow,  // an integer outside the signed 64-bit range
    invalid_length,    // a string length with a stray byte or out of range
    key_not_string,    // a dictionary key that is not a byte string
    duplicate_key,     // a dictionary key given twice
    too_deep,          // lists and dictionaries nested deeper than the limit
    trailing_bytes,    // bytes after the one value the whole buffer must hold
    wrong_type,        // a value of another type than the caller asked for
    missing_key,       // a dictionary key the caller requires is absent
    buffer_full,       // the writer's fixed output range is too small
    writer_misuse,     // keys out of order, unbalanced containers, a value without key
    invalid_metainfo,  // a .torrent or info dictionary that breaks a metainfo rule
    invalid_magnet,    // a magnet link that cannot be read
    invalid_hash,      // a hex or base32 info hash that cannot be read
};

// The bencode code of an error (Errc::none when it carries none).
[[nodiscard]] inline Errc errc_of(const swarmkeep::base::Error& error) noexcept {
    const swarmkeep::base::Error* e = error.find(swarmkeep::base::ErrorKind::protocol);
    return e == nullptr ? Errc::none : static_cast<Errc>(e->code());
}

// Whether the reader stopped only because the input ended early, so that the same
// bytes followed by more might decode.
[[nodiscard]] inline bool is_truncated(const swarmkeep::base::Error& error) noexcept {
    return errc_of(error) == Errc::truncated;
}

[[nodiscard]] inline swarmkeep::base::Error make_error(Errc code, std::string message) {
    return swarmkeep::base::Error(std::move(message), swarmkeep::base::ErrorKind::protocol, static_cast<int>(code));
}

}  // namespace swarmkeep_bencode
