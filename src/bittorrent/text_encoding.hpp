// The text encodings of the WHATWG Encoding Standard, found by label and used to
// decode the names of torrents made by older clients that declare an
// "encoding". Decoding never fails: malformed input becomes U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent::text_encoding {

enum class Encoding : std::uint8_t {
    utf8,
    ibm866,
    iso_8859_2,
    iso_8859_3,
    iso_8859_4,
    iso_8859_5,
    iso_8859_6,
    iso_8859_7,
    iso_8859_8,
    iso_8859_8_i,
    iso_8859_10,
    iso_8859_13,
    iso_8859_14,
    iso_8859_15,
    iso_8859_16,
    koi8_r,
    koi8_u,
    macintosh,
    windows_874,
    windows_1250,
    windows_1251,
    windows_1252,
    windows_1253,
    windows_1254,
    windows_1255,
    windows_1256,
    windows_1257,
    windows_1258,
    x_mac_cyrillic,
    gbk,
    gb18030,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    replacement,
    utf16be,
    utf16le,
    x_user_defined,
};

// The encoding a label names (ASCII white space around it ignored, letters in
// any case), or nothing for an unknown label.
[[nodiscard]] std::optional<Encoding> for_label(std::string_view label) noexcept;

// The standard's name ("UTF-8", "windows-1252", "Shift_JIS", ...).
[[nodiscard]] std::string_view name(Encoding encoding) noexcept;

// The bytes decoded to UTF-8 text; a byte-order mark is not looked at here.
[[nodiscard]] std::string decode(Encoding encoding, swarmkeep_bencode::ByteView bytes);

}  // namespace bittorrent::text_encoding
