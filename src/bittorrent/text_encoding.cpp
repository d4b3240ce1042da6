#include "bittorrent/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "bittorrent/detail/text.hpp"

namespace bittorrent::text_encoding {

namespace {

struct Label {
    std::string_view label;
    Encoding encoding;
};

// The label table of the Encoding Standard.
constexpr Label labels[] = {
    {"unicode-1-1-utf-8", Encoding::utf8},
    {"unicode11utf8", Encoding::utf8},
    {"unicode20utf8", Encoding::utf8},
    {"utf-8", Encoding::utf8},
    {"utf8", Encoding::utf8},
    {"x-unicode20utf8", Encoding::utf8},
    {"866", Encoding::ibm866},
    {"cp866", Encoding::ibm866},
    {"csibm866", Encoding::ibm866},
    {"ibm866", Encoding::ibm866},
    {"csisolatin2", Encoding::iso_8859_2},
    {"iso-8859-2", Encoding::iso_8859_2},
    {"iso-ir-101", Encoding::iso_8859_2},
    {"iso8859-2", Encoding::iso_8859_2},
    {"iso88592", Encoding::iso_8859_2},
    {"iso_8859-2", Encoding::iso_8859_2},
    {"iso_8859-2:1987", Encoding::iso_8859_2},
    {"l2", Encoding::iso_8859_2},
    {"latin2", Encoding::iso_8859_2},
    {"csisolatin3", Encoding::iso_8859_3},
    {"iso-8859-3", Encoding::iso_8859_3},
    {"iso-ir-109", Encoding::iso_8859_3},
    {"iso8859-3", Encoding::iso_8859_3},
    {"iso88593", Encoding::iso_8859_3},
    {"iso_8859-3", Encoding::iso_8859_3},
    {"iso_8859-3:1988", Encoding::iso_8859_3},
    {"l3", Encoding::iso_8859_3},
    {"latin3", Encoding::iso_8859_3},
    {"csisolatin4", Encoding::iso_8859_4},
    {"iso-8859-4", Encoding::iso_8859_4},
    {"iso-ir-110", Encoding::iso_8859_4},
    {"iso8859-4", Encoding::iso_8859_4},
    {"iso88594", Encoding::iso_8859_4},
    {"iso_8859-4", Encoding::iso_8859_4},
    {"iso_8859-4:1988", Encoding::iso_8859_4},
    {"l4", Encoding::iso_8859_4},
    {"latin4", Encoding::iso_8859_4},
    {"csisolatincyrillic", Encoding::iso_8859_5},
    {"cyrillic", Encoding::iso_8859_5},
    {"iso-8859-5", Encoding::iso_8859_5},
    {"iso-ir-144", Encoding::iso_8859_5},
    {"iso8859-5", Encoding::iso_8859_5},
    {"iso88595", Encoding::iso_8859_5},
    {"iso_8859-5", Encoding::iso_8859_5},
    {"iso_8859-5:1988", Encoding::iso_8859_5},
    {"arabic", Encoding::iso_8859_6},
    {"asmo-708", Encoding::iso_8859_6},
    {"csiso88596e", Encoding::iso_8859_6},
    {"csiso88596i", Encoding::iso_8859_6},
    {"csisolatinarabic", Encoding::iso_8859_6},
    {"ecma-114", Encoding::iso_8859_6},
    {"iso-8859-6", Encoding::iso_8859_6},
    {"iso-8859-6-e", Encoding::iso_8859_6},
    {"iso-8859-6-i", Encoding::iso_8859_6},
    {"iso-ir-127", Encoding::iso_8859_6},
    {"iso8859-6", Encoding::iso_8859_6},
    {"iso88596", Encoding::iso_8859_6},
    {"iso_8859-6", Encoding::iso_8859_6},
    {"iso_8859-6:1987", Encoding::iso_8859_6},
    {"csisolatingreek", Encoding::iso_8859_7},
    {"ecma-118", Encoding::iso_8859_7},
    {"elot_928", Encoding::iso_8859_7},
    {"greek", Encoding::iso_8859_7},
    {"greek8", Encoding::iso_8859_7},
    {"iso-8859-7", Encoding::iso_8859_7},
    {"iso-ir-126", Encoding::iso_8859_7},
    {"iso8859-7", Encoding::iso_8859_7},
    {"iso88597", Encoding::iso_8859_7},
    {"iso_8859-7", Encoding::iso_8859_7},
    {"iso_8859-7:1987", Encoding::iso_8859_7},
    {"sun_eu_greek", Encoding::iso_8859_7},
    {"csiso88598e", Encoding::iso_8859_8},
    {"csisolatinhebrew", Encoding::iso_8859_8},
    {"hebrew", Encoding::iso_8859_8},
    {"iso-8859-8", Encoding::iso_8859_8},
    {"iso-8859-8-e", Encoding::iso_8859_8},
    {"iso-ir-138", Encoding::iso_8859_8},
    {"iso8859-8", Encoding::iso_8859_8},
    {"iso88598", Encoding::iso_8859_8},
    {"iso_8859-8", Encoding::iso_8859_8},
    {"iso_8859-8:1988", Encoding::iso_8859_8},
    {"visual", Encoding::iso_8859_8},
    {"csiso88598i", Encoding::iso_8859_8_i},
    {"iso-8859-8-i", Encoding::iso_8859_8_i},
    {"logical", Encoding::iso_8859_8_i},
    {"csisolatin6", Encoding::iso_8859_10},
    {"iso-8859-10", Encoding::iso_8859_10},
    {"iso-ir-157", Encoding::iso_8859_10},
    {"iso8859-10", Encoding::iso_8859_10},
    {"iso885910", Encoding::iso_8859_10},
    {"l6", Encoding::iso_8859_10},
    {"latin6", Encoding::iso_8859_10},
    {"iso-8859-13", Encoding::iso_8859_13},
    {"iso8859-13", Encoding::iso_8859_13},
    {"iso885913", Encoding::iso_8859_13},
    {"iso-8859-14", Encoding::iso_8859_14},
    {"iso8859-14", Encoding::iso_8859_14},
    {"iso885914", Encoding::iso_8859_14},
    {"csisolatin9", Encoding::iso_8859_15},
    {"iso-8859-15", Encoding::iso_8859_15},
    {"iso8859-15", Encoding::iso_8859_15},
    {"iso885915", Encoding::iso_8859_15},
    {"iso_8859-15", Encoding::iso_8859_15},
    {"l9", Encoding::iso_8859_15},
    {"iso-8859-16", Encoding::iso_8859_16},
    {"cskoi8r", Encoding::koi8_r},
    {"koi", Encoding::koi8_r},
    {"koi8", Encoding::koi8_r},
    {"koi8-r", Encoding::koi8_r},
    {"koi8_r", Encoding::koi8_r},
    {"koi8-ru", Encoding::koi8_u},
    {"koi8-u", Encoding::koi8_u},
    {"csmacintosh", Encoding::macintosh},
    {"mac", Encoding::macintosh},
    {"macintosh", Encoding::macintosh},
    {"x-mac-roman", Encoding::macintosh},
    {"dos-874", Encoding::windows_874},
    {"iso-8859-11", Encoding::windows_874},
    {"iso8859-11", Encoding::windows_874},
    {"iso885911", Encoding::windows_874},
    {"tis-620", Encoding::windows_874},
    {"windows-874", Encoding::windows_874},
    {"cp1250", Encoding::windows_1250},
    {"windows-1250", Encoding::windows_1250},
    {"x-cp1250", Encoding::windows_1250},
    {"cp1251", Encoding::windows_1251},
    {"windows-1251", Encoding::windows_1251},
    {"x-cp1251", Encoding::windows_1251},
    {"ansi_x3.4-1968", Encoding::windows_1252},
    {"ascii", Encoding::windows_1252},
    {"cp1252", Encoding::windows_1252},
    {"cp819", Encoding::windows_1252},
    {"csisolatin1", Encoding::windows_1252},
    {"ibm819", Encoding::windows_1252},
    {"iso-8859-1", Encoding::windows_1252},
    {"iso-ir-100", Encoding::windows_1252},
    {"iso8859-1", Encoding::windows_1252},
    {"iso88591", Encoding::windows_1252},
    {"iso_8859-1", Encoding::windows_1252},
    {"iso_8859-1:1987", Encoding::windows_1252},
    {"l1", Encoding::windows_1252},
    {"latin1", Encoding::windows_1252},
    {"us-ascii", Encoding::windows_1252},
    {"windows-1252", Encoding::windows_1252},
    {"x-cp1252", Encoding::windows_1252},
    {"cp1253", Encoding::windows_1253},
    {"windows-1253", Encoding::windows_1253},
    {"x-cp1253", Encoding::windows_1253},
    {"cp1254", Encoding::windows_1254},
    {"csisolatin5", Encoding::windows_1254},
    {"iso-8859-9", Encoding::windows_1254},
    {"iso-ir-148", Encoding::windows_1254},
    {"iso8859-9", Encoding::windows_1254},
    {"iso88599", Encoding::windows_1254},
    {"iso_8859-9", Encoding::windows_1254},
    {"iso_8859-9:1989", Encoding::windows_1254},
    {"l5", Encoding::windows_1254},
    {"latin5", Encoding::windows_1254},
    {"windows-1254", Encoding::windows_1254},
    {"x-cp1254", Encoding::windows_1254},
    {"cp1255", Encoding::windows_1255},
    {"windows-1255", Encoding::windows_1255},
    {"x-cp1255", Encoding::windows_1255},
    {"cp1256", Encoding::windows_1256},
    {"windows-1256", Encoding::windows_1256},
    {"x-cp1256", Encoding::windows_1256},
    {"cp1257", Encoding::windows_1257},
    {"windows-1257", Encoding::windows_1257},
    {"x-cp1257", Encoding::windows_1257},
    {"cp1258", Encoding::windows_1258},
    {"windows-1258", Encoding::windows_1258},
    {"x-cp1258", Encoding::windows_1258},
    {"x-mac-cyrillic", Encoding::x_mac_cyrillic},
    {"x-mac-ukrainian", Encoding::x_mac_cyrillic},
    {"chinese", Encoding::gbk},
    {"csgb2312", Encoding::gbk},
    {"csiso58gb231280", Encoding::gbk},
    {"gb2312", Encoding::gbk},
    {"gb_2312", Encoding::gbk},
    {"gb_2312-80", Encoding::gbk},
    {"gbk", Encoding::gbk},
    {"iso-ir-58", Encoding::gbk},
    {"x-gbk", Encoding::gbk},
    {"gb18030", Encoding::gb18030},
    {"big5", Encoding::big5},
    {"big5-hkscs", Encoding::big5},
    {"cn-big5", Encoding::big5},
    {"csbig5", Encoding::big5},
    {"x-x-big5", Encoding::big5},
    {"cseucpkdfmtjapanese", Encoding::euc_jp},
    {"euc-jp", Encoding::euc_jp},
    {"x-euc-jp", Encoding::euc_jp},
    {"csiso2022jp", Encoding::iso_2022_jp},
    {"iso-2022-jp", Encoding::iso_2022_jp},
    {"csshiftjis", Encoding::shift_jis},
    {"ms932", Encoding::shift_jis},
    {"ms_kanji", Encoding::shift_jis},
    {"shift-jis", Encoding::shift_jis},
    {"shift_jis", Encoding::shift_jis},
    {"sjis", Encoding::shift_jis},
    {"windows-31j", Encoding::shift_jis},
    {"x-sjis", Encoding::shift_jis},
    {"cseuckr", Encoding::euc_kr},
    {"csksc56011987", Encoding::euc_kr},
    {"euc-kr", Encoding::euc_kr},
    {"iso-ir-149", Encoding::euc_kr},
    {"korean", Encoding::euc_kr},
    {"ks_c_5601-1987", Encoding::euc_kr},
    {"ks_c_5601-1989", Encoding::euc_kr},
    {"ksc5601", Encoding::euc_kr},
    {"ksc_5601", Encoding::euc_kr},
    {"windows-949", Encoding::euc_kr},
    {"csiso2022kr", Encoding::replacement},
    {"hz-gb-2312", Encoding::replacement},
    {"iso-2022-cn", Encoding::replacement},
    {"iso-2022-cn-ext", Encoding::replacement},
    {"iso-2022-kr", Encoding::replacement},
    {"replacement", Encoding::replacement},
    {"unicodefffe", Encoding::utf16be},
    {"utf-16be", Encoding::utf16be},
    {"csunicode", Encoding::utf16le},
    {"iso-10646-ucs-2", Encoding::utf16le},
    {"ucs-2", Encoding::utf16le},
    {"unicode", Encoding::utf16le},
    {"unicodefeff", Encoding::utf16le},
    {"utf-16", Encoding::utf16le},
    {"utf-16le", Encoding::utf16le},
    {"x-user-defined", Encoding::x_user_defined},
};

struct Info {
    std::string_view name;
    const char* icu;  // ICU converter, null when decoded here
    bool single_byte;
};

constexpr Info info_of(Encoding e) noexcept {
    switch (e) {
    case Encoding::utf8:
        return {"UTF-8", nullptr, false};
    case Encoding::ibm866:
        return {"IBM866", "IBM866", true};
    case Encoding::iso_8859_2:
        return {"ISO-8859-2", "ISO-8859-2", true};
    case Encoding::iso_8859_3:
        return {"ISO-8859-3", "ISO-8859-3", true};
    case Encoding::iso_8859_4:
        return {"ISO-8859-4", "ISO-8859-4", true};
    case Encoding::iso_8859_5:
        return {"ISO-8859-5", "ISO-8859-5", true};
    case Encoding::iso_8859_6:
        return {"ISO-8859-6", "ISO-8859-6", true};
    case Encoding::iso_8859_7:
        return {"ISO-8859-7", "ISO-8859-7", true};
    case Encoding::iso_8859_8:
        return {"ISO-8859-8", "ISO-8859-8", true};
    case Encoding::iso_8859_8_i:
        return {"ISO-8859-8-I", "ISO-8859-8", true};
    case Encoding::iso_8859_10:
        return {"ISO-8859-10", "ISO-8859-10", true};
    case Encoding::iso_8859_13:
        return {"ISO-8859-13", "ISO-8859-13", true};
    case Encoding::iso_8859_14:
        return {"ISO-8859-14", "ISO-8859-14", true};
    case Encoding::iso_8859_15:
        return {"ISO-8859-15", "ISO-8859-15", true};
    case Encoding::iso_8859_16:
        return {"ISO-8859-16", nullptr, true};
    case Encoding::koi8_r:
        return {"KOI8-R", "KOI8-R", true};
    case Encoding::koi8_u:
        return {"KOI8-U", "KOI8-U", true};
    case Encoding::macintosh:
        return {"macintosh", "macintosh", true};
    case Encoding::windows_874:
        return {"windows-874", "windows-874", true};
    case Encoding::windows_1250:
        return {"windows-1250", "windows-1250", true};
    case Encoding::windows_1251:
        return {"windows-1251", "windows-1251", true};
    case Encoding::windows_1252:
        return {"windows-1252", "windows-1252", true};
    case Encoding::windows_1253:
        return {"windows-1253", "windows-1253", true};
    case Encoding::windows_1254:
        return {"windows-1254", "windows-1254", true};
    case Encoding::windows_1255:
        return {"windows-1255", "windows-1255", true};
    case Encoding::windows_1256:
        return {"windows-1256", "windows-1256", true};
    case Encoding::windows_1257:
        return {"windows-1257", "windows-1257", true};
    case Encoding::windows_1258:
        return {"windows-1258", "windows-1258", true};
    case Encoding::x_mac_cyrillic:
        return {"x-mac-cyrillic", "x-mac-cyrillic", true};
    // The standard's GBK decoder is its gb18030 decoder.
    case Encoding::gbk:
        return {"GBK", "gb18030", false};
    case Encoding::gb18030:
        return {"gb18030", "gb18030", false};
    case Encoding::big5:
        return {"Big5", "Big5-HKSCS", false};
    case Encoding::euc_jp:
        return {"EUC-JP", "EUC-JP", false};
    case Encoding::iso_2022_jp:
        return {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", false};
    case Encoding::shift_jis:
        return {"Shift_JIS", "windows-31j", false};
    case Encoding::euc_kr:
        return {"EUC-KR", "windows-949", false};
    case Encoding::replacement:
        return {"replacement", nullptr, false};
    case Encoding::utf16be:
        return {"UTF-16BE", nullptr, false};
    case Encoding::utf16le:
        return {"UTF-16LE", nullptr, false};
    case Encoding::x_user_defined:
        return {"x-user-defined", nullptr, false};
    }
    return {"UTF-8", nullptr, false};
}

bool is_ascii_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ICU substitutes some unmapped single bytes with U+001A; the standard wants
// U+FFFD for every byte sequence that does not decode.
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                     UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    *err = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

std::vector<UChar> icu_to_utf16(const char* converter_name, swarmkeep_bencode::ByteView bytes) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converter_name, &err));
    if (U_FAILURE(err) || !cnv) {
        return std::vector<UChar>(bytes.empty() ? 0 : 1, 0xFFFD);
    }
    ucnv_setToUCallBack(cnv.get(), substitute_fffd, nullptr, nullptr, nullptr, &err);
    const auto* src = reinterpret_cast<const char*>(bytes.data());
    const auto len = static_cast<int32_t>(bytes.size());
    std::vector<UChar> out(bytes.size() * 2 + 16);
    err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()), src, len, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(n) + 1);
        err = U_ZERO_ERROR;
        ucnv_reset(cnv.get());
        n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()), src, len, &err);
    }
    if (U_FAILURE(err)) {
        return std::vector<UChar>(1, 0xFFFD);
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// UTF-16 code units (from ICU or a byte pair reader) to UTF-8, unpaired
// surrogates as U+FFFD.
void append_utf16(std::string& out, const std::vector<char16_t>& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            const std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                                     (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
            detail::append_utf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            detail::append_utf8(out, 0xFFFD);
        } else {
            detail::append_utf8(out, u);
        }
    }
}

std::string decode_utf16(swarmkeep_bencode::ByteView bytes, bool big_endian) {
    std::vector<char16_t> units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<char16_t>(bytes[i]);
        const auto b = static_cast<char16_t>(bytes[i + 1]);
        units.push_back(big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a));
    }
    std::string out;
    append_utf16(out, units);
    if (bytes.size() % 2 != 0) {
        detail::append_utf8(out, 0xFFFD);
    }
    return out;
}

// The upper half of ISO-8859-16 (ICU's data lacks it).
constexpr std::array<char16_t, 96> iso_8859_16_high = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

using ByteTable = std::array<char16_t, 128>;  // bytes 0x80..0xFF

bool is_windows_code_page(Encoding e) noexcept {
    return e == Encoding::windows_874 || (e >= Encoding::windows_1250 && e <= Encoding::windows_1258);
}

ByteTable build_table(Encoding e) {
    ByteTable table{};
    if (e == Encoding::iso_8859_16) {
        for (std::size_t i = 0; i < 32; ++i) {
            table[i] = static_cast<char16_t>(0x80 + i);
        }
        std::copy(iso_8859_16_high.begin(), iso_8859_16_high.end(), table.begin() + 32);
        return table;
    }
    for (std::size_t i = 0; i < 128; ++i) {
        const std::byte b{static_cast<unsigned char>(0x80 + i)};
        const auto units = icu_to_utf16(info_of(e).icu, swarmkeep_bencode::ByteView(&b, 1));
        char16_t u = units.size() == 1 ? static_cast<char16_t>(units[0]) : char16_t{0xFFFD};
        if (u == 0x1A) {
            u = 0xFFFD;
        }
        // The standard's Windows code pages decode their unassigned C1 bytes as the
        // C1 controls of the same number, as Windows itself does.
        if (u == 0xFFFD && i < 32 && is_windows_code_page(e)) {
            u = static_cast<char16_t>(0x80 + i);
        }
        table[i] = u;
    }
    if (e == Encoding::koi8_u) {
        // The standard's KOI8-U is KOI8-RU: the Belarusian short U in both cases.
        table[0xAE - 0x80] = 0x045E;
        table[0xBE - 0x80] = 0x040E;
    }
    return table;
}

const ByteTable& table_for(Encoding e) {
    static std::mutex mutex;
    static std::array<std::unique_ptr<ByteTable>, 64> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[static_cast<std::size_t>(e)];
    if (!slot) {
        slot = std::make_unique<ByteTable>(build_table(e));
    }
    return *slot;
}

}  // namespace

std::optional<Encoding> for_label(std::string_view label) noexcept {
    while (!label.empty() && is_ascii_space(label.front())) {
        label.remove_prefix(1);
    }
    while (!label.empty() && is_ascii_space(label.back())) {
        label.remove_suffix(1);
    }
    for (const Label& l : labels) {
        if (l.label.size() != label.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < label.size() && same; ++i) {
            same = ascii_lower(label[i]) == l.label[i];
        }
        if (same) {
            return l.encoding;
        }
    }
    return std::nullopt;
}

std::string_view name(Encoding encoding) noexcept { return info_of(encoding).name; }

std::string decode(Encoding encoding, swarmkeep_bencode::ByteView bytes) {
    const Info info = info_of(encoding);
    switch (encoding) {
    case Encoding::utf8:
        return detail::utf8_lossy(bytes);
    case Encoding::replacement:
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Encoding::utf16be:
        return decode_utf16(bytes, true);
    case Encoding::utf16le:
        return decode_utf16(bytes, false);
    case Encoding::x_user_defined: {
        std::string out;
        for (const std::byte b : bytes) {
            const auto v = static_cast<std::uint8_t>(b);
            detail::append_utf8(out, v < 0x80 ? v : 0xF780u + v - 0x80u);
        }
        return out;
    }
    default:
        break;
    }
    std::string out;
    if (info.single_byte) {
        const ByteTable& table = table_for(encoding);
        for (const std::byte b : bytes) {
            const auto v = static_cast<std::uint8_t>(b);
            detail::append_utf8(out, v < 0x80 ? v : table[v - 0x80]);
        }
        return out;
    }
    const auto units = icu_to_utf16(info.icu, bytes);
    append_utf16(out, std::vector<char16_t>(units.begin(), units.end()));
    return out;
}

}  // namespace bittorrent::text_encoding
