// The language documents compiled into the program (generated at build time
// from the files of the lang folder).
#pragma once

#include <span>
#include <string_view>

namespace i18n::detail {

struct BuiltinDocument {
    std::string_view code;
    std::string_view (*text)() noexcept;
};

// Every compiled-in document, in locale code order.
std::span<const BuiltinDocument> builtin_documents() noexcept;

}  // namespace i18n::detail
