// IP allow and block lists: ranges of IPv4 and IPv6 addresses, queried for every
// peer address. Read-only once built, so many tasks may query one at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_http {
class HttpClient;
}

namespace swarmkeep::ip_ranges {

using IpAddr = swarmkeep_dualstack_sockets::IpAddr;

// From first to last inclusive, both of one family; a last below the first covers
// nothing.
struct IpRange {
    IpAddr first;
    IpAddr last;

    friend bool operator==(const IpRange&, const IpRange&) = default;
};

// A source of bytes read front to back: read() fills some of the buffer and returns
// how much, 0 at the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual base::Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// Bodies of lists fetched over HTTP longer than this are refused.
inline constexpr std::size_t k_max_http_list_bytes = 64u << 20;

class IpRanges {
public:
    IpRanges() = default;
    // Ranges of mixed families are sorted into their own family; overlapping and
    // repeated ranges are kept as given.
    explicit IpRanges(std::vector<IpRange> ranges);

    // Loads a list from a "file" URL (host empty or "localhost") or over HTTP(S)
    // through the client, plain or gzip. Errors: "failed to parse URL", "failed to
    // convert file URL to path", the file system's error, "error fetching list" (with
    // the client's error, a body over k_max_http_list_bytes included), "error
    // fetching list: HTTP 404 Not Found", and those of read(). Files are read on the
    // calling thread; an HTTP body is held whole, up to max_http_body bytes.
    static boost::asio::awaitable<base::Result<IpRanges>> load_from_url(
        std::string_view url, const swarmkeep_http::HttpClient& client,
        std::size_t max_http_body = k_max_http_list_bytes);

    // Detects gzip from the first read (at least 2 bytes: "content too short: not
    // enough data to determine compression"), then parses the lines.
    static base::Result<IpRanges> read(ByteSource& source);

    // Line by line (ends at LF); a line that is not valid UTF-8, or a read error,
    // fails the whole load; lines that are not ranges are logged and skipped.
    static base::Result<IpRanges> parse_lines(ByteSource& source);

    // Whether a range of the address's family covers it. An IPv4-mapped IPv6 address
    // (::ffff:a.b.c.d) is the IPv4 peer it stands for and is looked up among the
    // IPv4 ranges, so that a dual-stack socket cannot slip a listed peer past.
    [[nodiscard]] bool contains(const IpAddr& address) const noexcept;

    [[nodiscard]] std::size_t v4_len() const noexcept { return m_v4.starts.size(); }
    [[nodiscard]] std::size_t v6_len() const noexcept { return m_v6.starts.size(); }
    [[nodiscard]] std::size_t len() const noexcept { return v4_len() + v6_len(); }

private:
    // Ranges sorted by first address, with the largest last address seen up to each
    // position: a point query is one binary search.
    struct Family {
        std::vector<IpAddr> starts;
        std::vector<IpAddr> max_last;
        [[nodiscard]] bool contains(const IpAddr& address) const noexcept;
    };
    static Family build(std::vector<IpRange> ranges);

    Family m_v4;
    Family m_v6;
};

// One line of a P2P-format list ("description:first-last"): trimmed of white space;
// blank lines and "#" comments give none. With more than two colons the range
// follows the first one (IPv6), else the last one. Both addresses must parse whole
// and be of one family.
[[nodiscard]] std::optional<IpRange> parse_line(std::string_view line);

}  // namespace swarmkeep::ip_ranges
