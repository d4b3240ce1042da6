// A small writer of MaxMind DB files for the geo-IP tests, written from the
// published format: a binary search tree over the address bits (24-bit records),
// the 16-byte separator, the data section, and the metadata map after its marker.
// Networks must not overlap. Also a gzip compressor for the downloads.
#pragma once

#include <arpa/inet.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mmdb_test {

// A value of the data section: text, unsigned integer, map or array.
struct Value {
    enum class Kind { text, u16, u32, u64, map, array };
    Kind kind = Kind::text;
    std::string text;
    std::uint64_t number = 0;
    std::vector<std::string> keys;  // map keys, in order
    std::vector<Value> items;       // map values (beside keys) or array items
};

inline Value text(std::string s) {
    Value v;
    v.text = std::move(s);
    return v;
}

inline Value number(Value::Kind kind, std::uint64_t n) {
    Value v;
    v.kind = kind;
    v.number = n;
    return v;
}

inline Value map(std::initializer_list<std::pair<std::string, Value>> entries) {
    Value v;
    v.kind = Value::Kind::map;
    for (const auto& [k, item] : entries) {
        v.keys.push_back(k);
        v.items.push_back(item);
    }
    return v;
}

inline Value array(std::initializer_list<Value> items) {
    Value v;
    v.kind = Value::Kind::array;
    v.items = items;
    return v;
}

// A GeoIP2 Country record; an empty text leaves that entry out.
inline Value country(const std::string& iso_code, const std::string& english_name) {
    Value c = map({});
    if (!iso_code.empty()) {
        c.keys.emplace_back("iso_code");
        c.items.push_back(text(iso_code));
    }
    if (!english_name.empty()) {
        c.keys.emplace_back("names");
        c.items.push_back(map({{"en", text(english_name)}}));
    }
    return map({{"country", c}});
}

namespace detail {

// Control byte (type in the top three bits, extended types after it) and size.
inline void control(std::string& out, int type, std::size_t size) {
    const int stored_type = type <= 7 ? type : 0;
    std::string extra;
    unsigned size_bits = 0;
    if (size < 29) {
        size_bits = static_cast<unsigned>(size);
    } else if (size < 29 + 256) {
        size_bits = 29;
        extra.push_back(static_cast<char>(size - 29));
    } else if (size < 285 + 65536) {
        size_bits = 30;
        const std::size_t s = size - 285;
        extra.push_back(static_cast<char>(s >> 8));
        extra.push_back(static_cast<char>(s & 0xff));
    } else {
        size_bits = 31;
        const std::size_t s = size - 65821;
        extra.push_back(static_cast<char>(s >> 16));
        extra.push_back(static_cast<char>((s >> 8) & 0xff));
        extra.push_back(static_cast<char>(s & 0xff));
    }
    out.push_back(static_cast<char>((stored_type << 5) | static_cast<int>(size_bits)));
    if (type > 7) {
        out.push_back(static_cast<char>(type - 7));
    }
    out += extra;
}

inline void encode(std::string& out, const Value& v) {
    switch (v.kind) {
    case Value::Kind::text:
        control(out, 2, v.text.size());
        out += v.text;
        return;
    case Value::Kind::u16:
    case Value::Kind::u32:
    case Value::Kind::u64: {
        const int type = v.kind == Value::Kind::u16 ? 5 : v.kind == Value::Kind::u32 ? 6 : 9;
        std::string be;
        for (std::uint64_t n = v.number; n != 0; n >>= 8) {
            be.insert(be.begin(), static_cast<char>(n & 0xff));
        }
        control(out, type, be.size());
        out += be;
        return;
    }
    case Value::Kind::map:
        control(out, 7, v.keys.size());
        for (std::size_t i = 0; i < v.keys.size(); ++i) {
            encode(out, text(v.keys[i]));
            encode(out, v.items[i]);
        }
        return;
    case Value::Kind::array:
        control(out, 11, v.items.size());
        for (const auto& item : v.items) {
            encode(out, item);
        }
        return;
    }
}

struct Record {
    enum class Kind { empty, node, data } kind = Kind::empty;
    std::uint32_t index = 0;  // node number, or data offset
};

}  // namespace detail

struct Network {
    std::string cidr;  // "192.0.2.0/24" or "2001:db8::/32"
    Value data;
};

// The bytes of an MMDB file holding the networks. ip_version 6 places IPv4
// networks at ::a.b.c.d (the IPv4 subtree); ip_version 4 takes IPv4 only.
inline std::string build(const std::vector<Network>& networks, int ip_version = 6) {
    using detail::Record;
    const int bits = ip_version == 6 ? 128 : 32;
    std::vector<std::array<Record, 2>> nodes(1);
    std::string data;

    for (const auto& net : networks) {
        const auto slash = net.cidr.find('/');
        const std::string host = net.cidr.substr(0, slash);
        int length = std::stoi(net.cidr.substr(slash + 1));
        std::array<std::uint8_t, 16> addr{};
        if (host.find(':') != std::string::npos) {
            if (ip_version != 6 || ::inet_pton(AF_INET6, host.c_str(), addr.data()) != 1) {
                throw std::invalid_argument(net.cidr);
            }
        } else {
            std::array<std::uint8_t, 4> v4{};
            if (::inet_pton(AF_INET, host.c_str(), v4.data()) != 1) {
                throw std::invalid_argument(net.cidr);
            }
            const std::size_t at = ip_version == 6 ? 12 : 0;
            std::copy(v4.begin(), v4.end(), addr.begin() + static_cast<long>(at));
            length += ip_version == 6 ? 96 : 0;
        }
        if (length < 1 || length > bits) {
            throw std::invalid_argument(net.cidr);
        }
        const auto offset = static_cast<std::uint32_t>(data.size());
        detail::encode(data, net.data);

        std::uint32_t node = 0;
        for (int i = 0; i < length; ++i) {
            const int bit = (addr[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
            Record& rec = nodes[node][static_cast<std::size_t>(bit)];
            if (i == length - 1) {
                if (rec.kind != Record::Kind::empty) {
                    throw std::invalid_argument("overlapping network " + net.cidr);
                }
                rec = Record{Record::Kind::data, offset};
                break;
            }
            if (rec.kind == Record::Kind::data) {
                throw std::invalid_argument("overlapping network " + net.cidr);
            }
            if (rec.kind == Record::Kind::empty) {
                nodes.push_back({});
                // `rec` may dangle after the push_back.
                nodes[node][static_cast<std::size_t>(bit)] =
                    Record{Record::Kind::node, static_cast<std::uint32_t>(nodes.size() - 1)};
            }
            node = nodes[node][static_cast<std::size_t>(bit)].index;
        }
    }

    const auto node_count = static_cast<std::uint32_t>(nodes.size());
    std::string out;
    for (const auto& node : nodes) {
        for (const Record& rec : node) {
            std::uint32_t value = node_count;
            if (rec.kind == Record::Kind::node) {
                value = rec.index;
            } else if (rec.kind == Record::Kind::data) {
                value = node_count + 16 + rec.index;
            }
            out.push_back(static_cast<char>((value >> 16) & 0xff));
            out.push_back(static_cast<char>((value >> 8) & 0xff));
            out.push_back(static_cast<char>(value & 0xff));
        }
    }
    out.append(16, '\0');
    out += data;
    out += "\xAB\xCD\xEFMaxMind.com";  // 'M' is no hex digit, so the escape ends before it
    using K = Value::Kind;
    detail::encode(out, map({
                            {"binary_format_major_version", number(K::u16, 2)},
                            {"binary_format_minor_version", number(K::u16, 0)},
                            {"build_epoch", number(K::u64, 1'773'100'800)},
                            {"database_type", text("Ferrowisp-Test-Country")},
                            {"description", map({{"en", text("test networks")}})},
                            {"ip_version", number(K::u16, static_cast<std::uint64_t>(ip_version))},
                            {"languages", array({text("en")})},
                            {"node_count", number(K::u32, node_count)},
                            {"record_size", number(K::u16, 24)},
                        }));
    return out;
}

// A gzip stream of the bytes.
inline std::string gzip(std::string_view bytes) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

}  // namespace mmdb_test
