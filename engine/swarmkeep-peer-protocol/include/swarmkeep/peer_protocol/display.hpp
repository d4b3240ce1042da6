// fmt support for the codec's types: each formats as its to_string().
#pragma once

#include <fmt/core.h>

namespace swarmkeep_peer_protocol::detail {

struct ToStringFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class T, class Ctx>
    auto format(const T& value, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", value.to_string());
    }
};

}  // namespace swarmkeep_peer_protocol::detail
