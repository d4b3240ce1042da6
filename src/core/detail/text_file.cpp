// Whole-file UTF-8 reads.
#include "core/detail/text_file.hpp"

#include <fstream>
#include <iterator>

namespace i18n::detail {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace i18n::detail
