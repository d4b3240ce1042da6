// fmt support for the codec's types: each formats as its to_string().
#pragma once

#include <algorithm>

#include <fmt/core.h>

namespace swarmkeep_peer_protocol::detail {

struct ToStringFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class T, class Ctx>
    auto format(const T& value, Ctx& ctx) const {
        const auto text = value.to_string();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

}  // namespace swarmkeep_peer_protocol::detail
