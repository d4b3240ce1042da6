// The parser: tokens to the compiled tree (ast.hpp), with variables resolved to
// slots by the resolver as it goes. Enforces the nesting limits, refuses import
// and eval, and links each call to the script function of its name and arity.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "ast.hpp"
#include "rhai/engine.hpp"

namespace rhai::detail {

struct ParseOptions {
    // Text run by eval: it cannot define functions, and its calls reach the
    // functions of the script that runs it.
    const Program* eval_in = nullptr;
    // A module's text: calls of functions it does not define look among the
    // functions of the script that imports it when they run.
    bool module = false;
};

std::expected<std::shared_ptr<Program>, Error> parse_script(std::string_view text, const Limits& limits,
                                                            const ParseOptions& options = {});

// True for the names a variable or function may not take (keywords, reserved
// words and the keyword functions such as print).
bool is_reserved_name(std::string_view name);
// A proper variable name: letters, digits and underscores, the first character
// that is not an underscore being a letter.
bool is_proper_name(std::string_view name);

}  // namespace rhai::detail
