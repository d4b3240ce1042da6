// Rhai interpreter: any text either fails to compile with a syntax error or runs
// under small limits to an end (a value or an error) without crashing, hanging or
// growing without bound; errors carry a message. Each function the script defines
// under a few common names is also called as the plugin host calls handlers.
// Modules come from memory (one named "m", one that imports itself), never from
// disk, and sleep is bounded to a moment.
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
        limits.max_sleep_seconds = 0.001;
        made.set_limits(limits);
        made.set_module_resolver(
            [](std::string_view path, std::string_view) -> std::expected<rhai::ModuleSource, std::string> {
                if (path == "m") {
                    return rhai::ModuleSource{"m", "fn f(x) { x + 1 } let v = [1, 2]; export v;"};
                }
                if (path == "self") {
                    return rhai::ModuleSource{"self", "import \"self\" as again;"};
                }
                return std::unexpected(std::string("Module not found"));
            });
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
