// IP allow and block lists: ranges of IPv4 and IPv6 addresses, queried for every
// peer address. Read-only once built, so many tasks may query one at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep::ip_ranges {

using IpAddr = swarmkeep_dualstack_sockets::IpAddr;

// From first to last inclusive, both of one family; a last below the first covers
// nothing.
struct IpRange {
    IpAddr first;
    IpAddr last;

    friend bool operator==(const IpRange&, const IpRange&) = default;
};

class IpRanges {
public:
    IpRanges() = default;
    // Ranges of mixed families are sorted into their own family; overlapping and
    // repeated ranges are kept as given.
    explicit IpRanges(std::vector<IpRange> ranges);

    // Whether a range of the address's own family covers it (an IPv4-mapped IPv6
    // address is looked up among the IPv6 ranges).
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
