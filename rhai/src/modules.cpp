// Modules: `import` through the engine's resolver (each module evaluated once
// per engine), the variables and functions of imported modules (`m::x`,
// `m::f()`), and the standard file resolver.
#include <fstream>
#include <sstream>

#include "interp.hpp"
#include "parser.hpp"

namespace rhai {

ModuleResolver file_module_resolver(std::filesystem::path base) {
    return [base = std::move(base)](std::string_view path,
                                    std::string_view from) -> std::expected<ModuleSource, std::string> {
        std::filesystem::path file(std::string(path) + ".rhai");
        if (file.is_relative()) {
            // Relative to the base folder, or to the folder of the importing module.
            const std::filesystem::path root = !base.empty()  ? base
                                               : from.empty() ? std::filesystem::path()
                                                              : std::filesystem::path(std::string(from)).parent_path();
            file = root / file;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return std::unexpected("Module not found: " + std::string(path));
        }
        std::ostringstream text;
        text << in.rdbuf();
        std::error_code ec;
        const auto canonical = std::filesystem::weakly_canonical(file, ec);
        return ModuleSource{ec ? file.string() : canonical.string(), text.str()};
    };
}

}  // namespace rhai

namespace rhai::detail {

std::vector<std::pair<std::string, std::shared_ptr<const Module>>> Interp::global_imports() const {
    std::vector<std::pair<std::string, std::shared_ptr<const Module>>> out;
    for (const ImportEntry& e : m_imports) {
        if (e.global && e.context == nullptr) {
            out.emplace_back(e.name, e.module);
        }
    }
    return out;
}

Flow Interp::exec_import(const ImportStmt* s, Frame& f) {
    const Value path = eval(s->path.get(), f);
    if (path.raw_type() != Type::String) {
        raise_at(ErrorKind::TypeMismatch, "A module path must be a string, not " + std::string(type_name_of(path)),
                 s->path->pos);
    }
    m_pos = s->pos;
    auto module = load_module(str_view(path), s->pos);
    if (!s->alias.empty()) {
        m_imports.push_back({s->alias, std::move(module), m_depth, s->global, m_module});
    }
    return Flow::Normal;
}

std::shared_ptr<const Module> Interp::load_module(std::string_view path, Pos pos) {
    if (++m_modules_loaded > m_engine.limits.max_modules) {
        raise_at(ErrorKind::TooManyModules,
                 "Too many modules: a run may load " + std::to_string(m_engine.limits.max_modules), pos);
    }
    if (!m_engine.resolver) {
        raise_at(ErrorKind::ModuleNotFound, "Module not found: " + std::string(path), pos);
    }
    const std::string_view from = m_module != nullptr ? std::string_view(m_module->key) : std::string_view(m_loading);
    auto source = m_engine.resolver(path, from);
    if (!source) {
        raise_at(ErrorKind::ModuleNotFound, source.error(), pos);
    }
    if (const auto it = m_engine.modules.find(source->key); it != m_engine.modules.end()) {
        return it->second;
    }
    ParseOptions options;
    options.module = true;
    auto program = parse_script(source->text, m_engine.limits, options);
    if (!program) {
        Error e = program.error();
        e.message = "Error in module " + source->key + ": " + e.message;
        throw ScriptError{std::move(e)};
    }
    // The module's outermost block runs once, in a scope of its own, as one more
    // call level of this run and within its operations and sleep.
    if (m_depth + 1 > m_max_depth) {
        raise_at(ErrorKind::StackOverflow, "Stack overflow", pos);
    }
    auto module = std::make_shared<Module>();
    module->key = source->key;
    module->program = std::move(*program);
    Scope scope;
    {
        Interp inner(m_engine, module->program, scope);
        inner.m_budget = m_budget;
        inner.m_reserve = m_reserve;
        inner.m_depth = m_depth + 1;
        inner.m_nest = m_nest;
        inner.m_slept = m_slept;
        inner.m_modules_loaded = m_modules_loaded;
        inner.m_loading = module->key;
        struct Share {
            Interp& outer;
            Interp& inner;
            ~Share() {
                outer.m_budget = inner.m_budget;
                outer.m_reserve = inner.m_reserve;
                outer.m_slept = inner.m_slept;
                outer.m_modules_loaded = inner.m_modules_loaded;
            }
        } share{*this, inner};
        (void)inner.run_top(true);
        module->modules = inner.global_imports();
    }
    // What it exports, as constants; what it does not is gone with its scope.
    for (const auto& [name, as] : module->program->exports) {
        if (const std::optional<Value> v = scope.get(name)) {
            module->variables.emplace_back(as, *v);
        }
    }
    m_engine.modules.emplace(module->key, module);
    return module;
}

const Module* Interp::find_module(const std::vector<std::string>& path, Pos pos) const {
    const Module* module = nullptr;
    const std::string& first = path.front();
    for (auto it = m_imports.rbegin(); it != m_imports.rend() && module == nullptr; ++it) {
        if (it->name == first && it->context == m_module && (it->global || it->depth == m_depth)) {
            module = it->module.get();
        }
    }
    // In a module's function, the modules that module imported.
    if (module == nullptr && m_module != nullptr) {
        for (auto it = m_module->modules.rbegin(); it != m_module->modules.rend(); ++it) {
            if (it->first == first) {
                module = it->second.get();
                break;
            }
        }
    }
    std::string name = first;
    for (std::size_t i = 1; i < path.size() && module != nullptr; ++i) {
        name += "::" + path[i];
        const Module* sub = nullptr;
        for (auto it = module->modules.rbegin(); it != module->modules.rend(); ++it) {
            if (it->first == path[i]) {
                sub = it->second.get();
                break;
            }
        }
        module = sub;
    }
    if (module == nullptr) {
        raise_at(ErrorKind::ModuleNotFound, "Module not found: " + name, pos);
    }
    return module;
}

Value Interp::eval_namespace(const NamespaceExpr* e) {
    const Module* module = find_module(e->modules, e->pos);
    for (auto it = module->variables.rbegin(); it != module->variables.rend(); ++it) {
        if (it->first == e->name) {
            return it->second;
        }
    }
    std::string name;
    for (const std::string& m : e->modules) {
        name += m + "::";
    }
    raise_at(ErrorKind::VariableNotFound, "Variable not found: " + name + e->name, e->pos);
}

Value Interp::call_namespaced(const CallExpr* c, Frame& f) {
    const Module* module = find_module(c->modules, c->pos);
    const std::size_t n = c->args.size();
    std::vector<Value> args;
    args.reserve(n);
    for (const ExprPtr& a : c->args) {
        args.push_back(eval(a.get(), f));
    }
    const FnDef* def = module->program->find(c->name, n);
    if (def == nullptr || def->is_private) {
        std::vector<Value*> argv;
        for (Value& a : args) {
            argv.push_back(&a);
        }
        std::string name;
        for (const std::string& m : c->modules) {
            name += m + "::";
        }
        function_not_found(name + c->name, argv.data(), n, c->pos);
    }
    // The module's own functions come first while its function runs.
    const Module* outer = m_module;
    struct Restore {
        const Module*& current;
        const Module* outer;
        ~Restore() { current = outer; }
    } restore{m_module, outer};
    m_module = module;
    return call_script(def, args.data(), n, nullptr, false, c->pos);
}

const FnDef* Interp::find_script_fn(std::string_view name, std::size_t arity) const {
    if (m_module != nullptr) {
        if (const FnDef* def = m_module->program->find(name, arity)) {
            return def;
        }
    }
    return m_program->find(name, arity);
}

}  // namespace rhai::detail
