// The built-in plugins the program carries as text: the annotated example, the
// RSS reader with its auto-downloader and the media player launcher, each with
// its translations file. The files under builtin/ are compiled in unchanged.
#pragma once

#include <span>
#include <string_view>

namespace plugins {

struct BuiltinPlugin {
    std::string_view name;
    std::string_view script;
    std::string_view translations;
};

// example, rss and player, in this order.
[[nodiscard]] std::span<const BuiltinPlugin> builtin_plugins();

}  // namespace plugins
