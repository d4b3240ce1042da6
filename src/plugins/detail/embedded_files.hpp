// The files of the builtin folder as the build compiles them in: the name is the
// file name without its last extension.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace plugins::detail {

struct EmbeddedFile {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

// "example", "player", "rss" (the *.rhai files), sorted by name.
std::span<const EmbeddedFile> embedded_scripts();
// "example_translations", ... (the *_translations.json files), sorted by name.
std::span<const EmbeddedFile> embedded_translations();

}  // namespace plugins::detail
