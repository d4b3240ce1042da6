// The table of built-in plugins over the compiled-in files.
#include "plugins/builtins.hpp"

#include <array>
#include <string>

#include "plugins/detail/embedded_files.hpp"

namespace plugins {

namespace {

std::string_view text_of(std::span<const detail::EmbeddedFile> files, std::string_view name) {
    for (const auto& f : files) {
        if (f.name == name) {
            return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
        }
    }
    return {};
}

BuiltinPlugin entry(std::string_view name, std::string_view translations) {
    return {name, text_of(detail::embedded_scripts(), name), text_of(detail::embedded_translations(), translations)};
}

}  // namespace

std::span<const BuiltinPlugin> builtin_plugins() {
    static const std::array<BuiltinPlugin, 3> table = {
        entry("example", "example_translations"),
        entry("rss", "rss_translations"),
        entry("player", "player_translations"),
    };
    return table;
}

}  // namespace plugins
