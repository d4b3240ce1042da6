// Rhai interpreter: any text either fails to compile with a syntax error or runs
// under small limits to an end (a value or an error) without crashing, hanging or
// growing without bound; errors carry a message. Each function the script defines
// under a few common names is also called as the plugin host calls handlers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rhai/engine.hpp"

namespace {

rhai::Engine& engine() {
    static rhai::Engine e = [] {
        rhai::Engine made;
        rhai::Limits limits;
        limits.max_call_levels = 16;
        limits.max_expr_depth = 32;
        limits.max_function_expr_depth = 16;
        limits.max_operations = 20000;
        limits.max_string_size = 4096;
        limits.max_array_size = 256;
        limits.max_map_size = 256;
        made.set_limits(limits);
        made.on_print([](std::string_view) {});
        made.on_debug([](std::string_view) {});
        return made;
    }();
    return e;
}

void check(const std::expected<rhai::Value, rhai::Error>& r) {
    if (!r && r.error().message.empty()) {
        std::abort();
    }
    if (r) {
        (void)r->to_debug();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto script = engine().compile(text);
    if (!script) {
        if (script.error().kind != rhai::ErrorKind::Syntax || script.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    rhai::Scope scope;
    check(engine().run(*script, scope));
    for (const char* name : {"f", "g", "main", "on_tick"}) {
        if (script->defines_function(name)) {
            check(engine().call_fn(*script, scope, name, {}));
            check(engine().call_fn(*script, scope, name, {rhai::Value(1), rhai::Value("x")}));
        }
    }
    return 0;
}
