// The evaluator: function calls, method calls, function pointers and the keyword
// functions (Fn, call, curry, type_of, print, debug, is_def_fn, is_def_var,
// is_shared).
#include <algorithm>
#include <array>
#include <utility>

#include "interp.hpp"
#include "parser.hpp"
#include "stdlib.hpp"

namespace rhai::detail {

namespace {

// Arguments of one call: a few inline, more on the heap. Only the values asked
// for are made; the pointers are written before they are read.
class ArgBuffer {
public:
    explicit ArgBuffer(std::size_t count) : m_values(count) {
        if (count > k_inline) {
            m_ptrs_heap.resize(count + 1);
        }
    }
    Value* values() { return m_values.data(); }
    // Room for the receiver plus the arguments.
    Value** pointers() { return m_values.size() > k_inline ? m_ptrs_heap.data() : m_ptrs; }

private:
    static constexpr std::size_t k_inline = 6;
    Buffer<Value, k_inline> m_values;
    Value* m_ptrs[k_inline + 1];
    std::vector<Value*> m_ptrs_heap;
};

struct DepthGuard {
    std::uint32_t& depth;
    ~DepthGuard() { --depth; }
};

struct SlotGuard {
    SlotStack& stack;
    std::size_t count;
    ~SlotGuard() { stack.pop(count); }
};

// A variable (or `this`) followed by indexes and properties, none of them `?.`.
bool is_place(const Expr* e) {
    while (true) {
        switch (e->kind) {
        case Expr::K::Local:
        case Expr::K::Captured:
        case Expr::K::ScopeVar:
        case Expr::K::This:
            return true;
        case Expr::K::Index: {
            const auto* x = static_cast<const IndexExpr*>(e);
            if (x->elvis) {
                return false;
            }
            e = x->base.get();
            break;
        }
        case Expr::K::Prop: {
            const auto* p = static_cast<const PropExpr*>(e);
            if (p->elvis) {
                return false;
            }
            e = p->base.get();
            break;
        }
        default:
            return false;
        }
    }
}

bool is_constant_root(const Expr* e) {
    return (e->kind == Expr::K::Local || e->kind == Expr::K::Captured) && static_cast<const LocalExpr*>(e)->constant;
}

std::string types_text(Value** argv, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "" : ", ";
        text += type_name_of(*argv[i]);
    }
    return text;
}

}  // namespace

// --- finding and calling functions ----------------------------------------------------

void Interp::function_not_found(std::string_view name, Value** argv, std::size_t count, Pos pos) const {
    raise_at(ErrorKind::FunctionNotFound,
             "Function not found: " + std::string(name) + " (" + types_text(argv, count) + ")", pos);
}

const NativeEntry* Interp::find_native_uncached(std::string_view name, Value** argv, std::size_t count,
                                                CallCache* cache) const {
    Type types[16];
    std::vector<Type> many;
    Type* t = types;
    if (count > 16) {
        many.resize(count);
        t = many.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        t[i] = flat(*argv[i]).raw_type();
    }
    const std::uint64_t sig = signature_of(t, count);
    const std::uint64_t gen = (m_engine.id << 40) ^ m_engine.natives.generation();
    if (cache != nullptr && cache->entry != nullptr && sig != 0 && cache->signature == sig &&
        cache->generation == gen) {
        return cache->entry;
    }
    const NativeEntry* entry = m_engine.natives.find(name, t, count);
    if (cache != nullptr && entry != nullptr && sig != 0) {
        cache->entry = entry;
        cache->signature = sig;
        cache->generation = gen;
    }
    return entry;
}

namespace {

// The run whose host native this thread is calling, for rhai::native.
thread_local Interp* t_host_caller = nullptr;

}  // namespace

Value Interp::call_host(const NativeEntry* entry, Value** argv, std::size_t count, Pos pos) {
    Buffer<Value, 8> args(count);
    for (std::size_t i = 0; i < count; ++i) {
        args[i] = flat(*argv[i]);
    }
    struct Caller {
        Interp* previous;
        explicit Caller(Interp* in) : previous(std::exchange(t_host_caller, in)) {}
        ~Caller() { t_host_caller = previous; }
        Caller(const Caller&) = delete;
        Caller& operator=(const Caller&) = delete;
    } caller(this);
    NativeResult r = entry->host(std::span<const Value>(args.data(), count));
    if (!r) {
        raise_at(ErrorKind::Runtime, std::move(r.error()), pos);
    }
    return std::move(*r);
}

Value Interp::call_script(const FnDef* def, Value* args, std::size_t count, Value* this_ptr, bool sees_scope, Pos pos,
                          Frame* caller, const CallExpr* site) {
    if (count != def->param_count) {
        std::vector<Value*> argv;
        for (std::size_t i = 0; i < count; ++i) {
            argv.push_back(&args[i]);
        }
        function_not_found(def->name, argv.data(), count, pos);
    }
    if (++m_depth > m_engine.limits.max_call_levels) {
        --m_depth;
        raise_at(ErrorKind::StackOverflow, "Stack overflow", pos);
    }
    DepthGuard depth{m_depth};
    check_parameters(def, pos);
    Value* slots = m_stack.push(def->slot_count);
    SlotGuard guard{m_stack, def->slot_count};
    for (std::size_t i = 0; i < count; ++i) {
        slots[i] = std::move(args[i]);
    }
    Frame frame;
    frame.slots = slots;
    frame.this_ptr = this_ptr;
    frame.sees_scope = sees_scope;
    frame.parent = caller;
    frame.site = site;
    Value out;
    Flow flow = Flow::Normal;
    try {
        // As a linked call runs its body (the call is the nesting level).
        flow = exec_body(def->body.get(), frame, &out);
    } catch (const ControlTransfer& ct) {
        flow = ct.flow;
    }
    if (flow == Flow::Return) {
        out = std::move(frame.carry);
    }
    return out;
}

Value Interp::call_fnptr(const FnObj* fn, Value* args, std::size_t count, Value* this_ptr, Pos pos, Frame* caller,
                         const CallExpr* site) {
    const std::size_t total = fn->curried.size() + count;
    ArgBuffer buffer(total);
    Value* all = buffer.values();
    for (std::size_t i = 0; i < fn->curried.size(); ++i) {
        all[i] = fn->curried[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
        all[fn->curried.size() + i] = std::move(args[i]);
    }
    if (fn->def != nullptr) {
        return call_script(fn->def, all, total, this_ptr, false, pos, caller, site);
    }
    if (const FnDef* def = find_script_fn(fn->name, total)) {
        return call_script(def, all, total, this_ptr, false, pos, caller, site);
    }
    // A native: `this` becomes the first argument.
    std::vector<Value*> argv;
    if (this_ptr != nullptr) {
        argv.push_back(this_ptr);
    }
    for (std::size_t i = 0; i < total; ++i) {
        all[i] = Value(flat(all[i]));
        argv.push_back(&all[i]);
    }
    const NativeEntry* entry = find_native(fn->name, argv.data(), argv.size(), nullptr);
    if (entry == nullptr) {
        function_not_found(fn->name, argv.data(), argv.size(), pos);
    }
    return call_native(entry, argv.data(), argv.size(), pos);
}

Value Interp::call_value(const Value& callable_raw, Value* args, std::size_t count, Value* this_ptr) {
    // A call from a native function (map, filter, sort, ...) is one operation,
    // as a call written in the script is.
    tick();
    const Value& callable = flat(callable_raw);
    const Pos pos = m_pos;
    if (callable.raw_type() == Type::FnPtr) {
        // The pointer stays alive for the call even if the script drops it.
        const Value keep = callable;
        Value result = call_fnptr(fn_obj(keep), args, count, this_ptr, pos);
        m_pos = pos;
        return result;
    }
    if (callable.raw_type() == Type::String) {
        const Value fp = make_fn(std::string(str_view(callable)));
        Value result = call_fnptr(fn_obj(fp), args, count, this_ptr, pos);
        m_pos = pos;
        return result;
    }
    raise(ErrorKind::TypeMismatch,
          "Expecting a function pointer or a function name, not " + std::string(type_name_of(callable.raw_type())));
}

int Interp::callable_arity(const Value& callable_raw) const {
    const Value& callable = flat(callable_raw);
    if (callable.raw_type() == Type::String) {
        // A function's name: known when one script function has it.
        const auto it = m_program->by_name.find(str_view(callable));
        return it == m_program->by_name.end() || it->second.size() != 1
                   ? -1
                   : static_cast<int>(it->second.front()->param_count);
    }
    if (callable.raw_type() != Type::FnPtr) {
        return -1;
    }
    const FnObj* fn = fn_obj(callable);
    if (fn->def != nullptr) {
        return static_cast<int>(fn->def->param_count) - static_cast<int>(fn->curried.size());
    }
    const auto it = m_program->by_name.find(fn->name);
    if (it == m_program->by_name.end() || it->second.size() != 1) {
        return -1;
    }
    return static_cast<int>(it->second.front()->param_count) - static_cast<int>(fn->curried.size());
}

// --- function-call style ------------------------------------------------------------

Value Interp::eval_call(const CallExpr* c, Frame& f) {
    if (c->special != Special::None) {
        return eval_special(c, f);
    }
    if (!c->modules.empty()) {
        return call_namespaced(c, f);
    }
    const std::size_t n = c->args.size();
    if (c->script == nullptr && c->global_fallback) {
        // A module's function calling a function the module does not define: the
        // importing script's, which runs as the script's own code.
        if (const FnDef* def = m_program->find(c->name, n)) {
            std::vector<Value> args;
            args.reserve(n);
            for (const ExprPtr& a : c->args) {
                args.push_back(eval(a.get(), f));
            }
            const Module* outer = m_module;
            struct Restore {
                const Module*& current;
                const Module* outer;
                ~Restore() { current = outer; }
            } restore{m_module, outer};
            m_module = nullptr;
            return call_script(def, args.data(), n, nullptr, false, c->pos);
        }
    }
    if (c->script != nullptr) {
        return eval_script_call(c, f);
    }
    ArgBuffer buffer(n);
    Value* vals = buffer.values();
    Value** argv = buffer.pointers();
    // A variable as the first argument is passed by reference, as Rhai does for
    // native functions, so that push(list, x) changes list.
    const Expr* first = n > 0 ? c->args[0].get() : nullptr;
    const bool first_by_ref =
        first != nullptr &&
        (first->kind == Expr::K::Local || first->kind == Expr::K::Captured || first->kind == Expr::K::ScopeVar) &&
        !is_constant_root(first);
    for (std::size_t i = first_by_ref ? 1 : 0; i < n; ++i) {
        vals[i] = eval(c->args[i].get(), f);
        argv[i] = &vals[i];
    }
    if (first_by_ref) {
        tick();
        Value* ref = nullptr;
        bool constant = false;
        if (first->kind == Expr::K::Local) {
            ref = &flat(f.slots[static_cast<const LocalExpr*>(first)->slot]);
        } else if (first->kind == Expr::K::Captured) {
            ref = captured_ref(static_cast<const LocalExpr*>(first), f);
        } else {
            const auto* v = static_cast<const ScopeVarExpr*>(first);
            ref = find_var(v->name, f, constant);
            if (ref == nullptr) {
                // Not a variable: a function's name, or an error.
                vals[0] = eval(first, f);
                ref = &vals[0];
                ++m_budget;
            }
        }
        if (constant) {
            vals[0] = flat(*ref);
            ref = &vals[0];
        }
        argv[0] = &flat(*ref);
    }
    const NativeEntry* entry = find_native(c->name, argv, n, &c->cache);
    if (entry == nullptr) {
        function_not_found(c->name, argv, n, c->pos);
    }
    Value result = call_native(entry, argv, n, c->pos);
    // The variable passed by reference is checked as a method's receiver is.
    if (first_by_ref) {
        check_data(*argv[0]);
    }
    return result;
}

Value Interp::eval_script_call(const CallExpr* c, Frame& f) {
    const std::size_t n = c->args.size();
    const FnDef* def = c->script;
    {
        // Arguments go straight into the new frame.
        if (++m_depth > m_max_depth) {
            --m_depth;
            raise_at(ErrorKind::StackOverflow, "Stack overflow", c->pos);
        }
        DepthGuard depth{m_depth};
        check_parameters(def, c->pos);
        Value* slots = m_stack.push(def->slot_count);
        SlotGuard guard{m_stack, def->slot_count};
        for (std::size_t i = 0; i < n; ++i) {
            slots[i] = script_argument(c->args[i].get(), f);
        }
        Frame frame;
        frame.slots = slots;
        if (c->parent_scope) {
            frame.parent = &f;
            frame.site = c;
        }
        Value out;
        Flow flow = Flow::Normal;
        try {
            flow = exec_body(def->body.get(), frame, &out);
        } catch (const ControlTransfer& ct) {
            flow = ct.flow;
        }
        if (flow == Flow::Return) {
            out = std::move(frame.carry);
        }
        return out;
    }
}

Value Interp::eval_special(const CallExpr* c, Frame& f) {
    const std::size_t n = c->args.size();
    auto arg_count = [&](std::size_t want) {
        if (n != want) {
            std::vector<Value> vals;
            std::vector<Value*> argv;
            vals.reserve(n);
            for (const ExprPtr& a : c->args) {
                vals.push_back(eval(a.get(), f));
            }
            for (Value& v : vals) {
                argv.push_back(&v);
            }
            function_not_found(c->name, argv.data(), n, c->pos);
        }
    };
    switch (c->special) {
    case Special::Fn: {
        arg_count(1);
        const Value name = eval(c->args[0].get(), f);
        if (name.raw_type() != Type::String) {
            raise_at(ErrorKind::TypeMismatch, "Fn needs the function name as a string", c->pos);
        }
        if (!is_proper_name(str_view(name)) || is_reserved_name(str_view(name))) {
            raise_at(ErrorKind::Runtime, "Invalid function name: " + std::string(str_view(name)), c->pos);
        }
        return make_fn(std::string(str_view(name)));
    }
    case Special::Call:
    case Special::Curry: {
        if (n == 0) {
            arg_count(1);
        }
        ArgBuffer buffer(n);
        Value* vals = buffer.values();
        for (std::size_t i = 0; i < n; ++i) {
            vals[i] = eval(c->args[i].get(), f);
        }
        if (vals[0].raw_type() != Type::FnPtr) {
            raise_at(ErrorKind::TypeMismatch,
                     std::string(c->special == Special::Call ? "call" : "curry") + " needs a function pointer, not " +
                         std::string(type_name_of(vals[0].raw_type())),
                     c->pos);
        }
        const Value fp = vals[0];
        if (c->special == Special::Call) {
            m_pos = c->pos;
            if (c->parent_scope) {
                return call_fnptr(fn_obj(fp), vals + 1, n - 1, nullptr, c->pos, &f, c);
            }
            return call_fnptr(fn_obj(fp), vals + 1, n - 1, nullptr, c->pos);
        }
        auto* curried = new FnObj(*fn_obj(fp));
        curried->refs = 1;
        for (std::size_t i = 1; i < n; ++i) {
            curried->curried.push_back(std::move(vals[i]));
        }
        Value result = Value::adopt(Type::FnPtr, curried);
        charge_fn(curried);
        return result;
    }
    case Special::TypeOf: {
        arg_count(1);
        return make_string(std::string(type_name_of(eval(c->args[0].get(), f))));
    }
    case Special::Print:
    case Special::Debug: {
        arg_count(1);
        const Value v = eval(c->args[0].get(), f);
        if (c->special == Special::Print) {
            print(v.to_string());
        } else {
            debug(v.to_debug());
        }
        return {};
    }
    case Special::IsDefFn: {
        // is_def_fn(name, arity), or is_def_fn(type, name, arity) for a method
        // declared on a type (`fn "type".name()`).
        arg_count(n == 3 ? 3 : 2);
        Value vals[3];
        Value* argv[3];
        for (std::size_t i = 0; i < n; ++i) {
            vals[i] = eval(c->args[i].get(), f);
            argv[i] = &vals[i];
        }
        const Value* type = n == 3 ? &vals[0] : nullptr;
        const Value& name = vals[n - 2];
        const Value& arity = vals[n - 1];
        if ((type != nullptr && type->raw_type() != Type::String) || name.raw_type() != Type::String ||
            arity.raw_type() != Type::Int) {
            function_not_found(c->name, argv, n, c->pos);
        }
        if (arity.raw_int() < 0) {
            return Value(false);
        }
        const auto count = static_cast<std::size_t>(arity.raw_int());
        if (type != nullptr) {
            return Value(m_program->find_typed(str_view(name), count, str_view(*type)) != nullptr);
        }
        return Value(find_script_fn(str_view(name), count) != nullptr);
    }
    case Special::IsDefVar: {
        arg_count(1);
        const Value name = eval(c->args[0].get(), f);
        if (name.raw_type() != Type::String) {
            Value a = name;
            Value* argv[1] = {&a};
            function_not_found(c->name, argv, 1, c->pos);
        }
        const std::string_view wanted = str_view(name);
        for (const VisibleLocal& v : c->visible) {
            if (v.name == wanted) {
                return Value(true);
            }
        }
        bool constant = false;
        return Value(find_var(wanted, f, constant) != nullptr);
    }
    case Special::Eval: {
        arg_count(1);
        const Value text = eval(c->args[0].get(), f);
        if (text.raw_type() != Type::String) {
            Value a = text;
            Value* argv[1] = {&a};
            function_not_found(c->name, argv, 1, c->pos);
        }
        return eval_text(c, f, str_view(text));
    }
    case Special::IsShared: {
        arg_count(1);
        const Expr* a = c->args[0].get();
        if (a->kind == Expr::K::Local || a->kind == Expr::K::Captured) {
            return Value(f.slots[static_cast<const LocalExpr*>(a)->slot].raw_type() == Type::Shared);
        }
        if (a->kind == Expr::K::ScopeVar) {
            return Value(scope_ref(static_cast<const ScopeVarExpr*>(a), f, false)->raw_type() == Type::Shared);
        }
        (void)eval(a, f);
        return Value(false);
    }
    case Special::None:
        break;
    }
    return {};
}

// The text runs as if written where eval is called: it sees and changes the
// variables visible there, and what its outermost block declares stays in the
// caller's scope afterwards. It runs as one more call level.
Value Interp::eval_text(const CallExpr* c, Frame& f, std::string_view text) {
    try {
        return run_text(c, f, text);
    } catch (ScriptError& e) {
        // As Rhai wraps an error of an eval text in its call: the message tells where
        // in the text it happened and the call it came through, the place is the call's.
        // A thrown value stays what `catch` gives. Past a few levels of eval in eval
        // the chain stops growing, so that deep nesting cannot build a huge message.
        static constexpr std::string_view k_link = "\nin call to function 'eval'";
        std::size_t links = 0;
        for (std::size_t at = e.error.message.find(k_link); at != std::string::npos && links < k_max_eval_links;
             at = e.error.message.find(k_link, at + k_link.size())) {
            ++links;
        }
        if (links < k_max_eval_links) {
            e.error.message = e.error.to_string();
            e.error.message += k_link;
            e.error.line = c->pos.line;
            e.error.position = c->pos.col;
        }
        throw;
    }
}

Value Interp::run_text(const CallExpr* c, Frame& f, std::string_view text) {
    ParseOptions options;
    options.eval_in = m_program.get();
    // Compiling is work on the whole text, counted as a native's work is.
    charge_bytes(text.size());
    auto parsed = parse_script(text, m_engine.limits, options);
    if (!parsed) {
        Error e = parsed.error();
        // A text past the token budget is no syntax error.
        if (e.kind == ErrorKind::Syntax) {
            e.message = "Syntax error: " + e.message;
        }
        throw ScriptError{std::move(e)};
    }
    const std::shared_ptr<const Program> program = std::move(*parsed);
    if (++m_depth > m_max_depth) {
        --m_depth;
        raise_at(ErrorKind::StackOverflow, "Stack overflow", c->pos);
    }
    DepthGuard depth{m_depth};
    Value* slots = m_stack.push(program->top_slots);
    SlotGuard guard{m_stack, program->top_slots};
    std::size_t declared = 0;
    Frame frame;
    frame.slots = slots;
    frame.this_ptr = f.this_ptr;
    frame.parent = &f;
    frame.site = c;
    frame.declared = &declared;
    Value out;
    Flow flow = Flow::Normal;
    try {
        flow = exec_block(program->top.get(), frame, &out);
    } catch (const ControlTransfer& ct) {
        flow = ct.flow;
    }
    if (flow == Flow::Return) {
        out = std::move(frame.carry);
    }
    // Keep what the outermost block declared beside the caller's variables, hiding
    // those of the same name (constants too) until the caller's block ends.
    // Constants declared by an eval at the script's outermost block are its
    // globals too (global:: in its functions), as the script's own are.
    const bool globals = c->outermost && f.declared == &m_top_declared;
    const std::size_t ran = std::min(declared, program->top_decls.size());
    for (std::size_t i = 0; i < ran; ++i) {
        const TopDecl& d = program->top_decls[i];
        Value v = std::move(slots[d.slot]);
        if (globals && d.constant) {
            m_globals.emplace_back(d.name, v);
        }
        if (!f.dynamic) {
            f.dynamic = std::make_unique<std::vector<Scope::Entry>>();
        }
        f.dynamic->push_back({d.name, std::move(v), d.constant});
    }
    return out;
}

// A shared (captured) variable bound as `this` to a function that captured the
// same variable is a data race in Rhai, which the script cannot go on from.
void Interp::check_data_race(const MethodExpr* m, Frame& f, const FnObj* fn) const {
    const Expr* r = m->receiver.get();
    if (r->kind != Expr::K::Local && r->kind != Expr::K::Captured) {
        return;
    }
    const Value& slot = f.slots[static_cast<const LocalExpr*>(r)->slot];
    if (slot.raw_type() != Type::Shared) {
        return;
    }
    for (const Value& c : fn->curried) {
        if (c.raw_type() == Type::Shared && c.object() == slot.object()) {
            raise_at(ErrorKind::Runtime, "Data race detected on " + static_cast<const LocalExpr*>(r)->name, m->pos);
        }
    }
}

// --- method-call style ----------------------------------------------------------------

namespace {

// Holds an element taken out of its container for a call that may run script
// code, and puts it back (if the place still exists) when the call ends.
class TakenOut {
public:
    using Rewalk = std::function<Value*()>;
    TakenOut(Value* place, Rewalk rewalk) : m_value(std::move(*place)), m_rewalk(std::move(rewalk)) {}
    ~TakenOut() {
        try {
            if (Value* place = m_rewalk()) {
                *place = std::move(m_value);
            }
        } catch (...) {
            // The container no longer has that place: the element is gone with it.
        }
    }
    TakenOut(const TakenOut&) = delete;
    TakenOut& operator=(const TakenOut&) = delete;
    Value* get() { return &m_value; }

private:
    Value m_value;
    Rewalk m_rewalk;
};

}  // namespace

// Appends an argument to the array it is called on (`push` of the standard
// library), as that native does, without the call.
inline void Interp::push_in_place(Value& array, Value& item) {
    if (m_check_data) {
        check_array_size(arr_obj(array)->items.size() + 1);
    }
    push_item(array, std::move(item));
}

template <std::size_t N>
Value Interp::method_of_local(const MethodExpr* m, Frame& f) {
    std::array<Value, N> vals = method_args(m, f, std::make_index_sequence<N>());
    Value& recv = flat(f.slots[m->native_root->slot]);
    // A map's property may be a function pointer called as its method.
    if (recv.raw_type() == Type::Map) {
        return eval_method_general(m, f, vals.data());
    }
    Value* argv[N + 1];
    argv[0] = &recv;
    for (std::size_t i = 0; i < N; ++i) {
        argv[i + 1] = &vals[i];
    }
    const NativeEntry* entry = method_native<N>(m, argv);
    // The receiver, as a place.
    tick();
    if (m->elvis && recv.raw_type() == Type::Unit) {
        throw ShortCircuit{};
    }
    if (entry == nullptr) {
        function_not_found(m->name, argv, N + 1, m->pos);
    }
    if constexpr (N == 1) {
        if (entry->builtin == &lib::array_push) {
            m_pos = m->pos;
            push_in_place(recv, vals[0]);
            if (m_check_data) {
                const ArrObj* a = arr_obj(recv);
                if (a->sized) {
                    check_sizes(a->sizes);
                } else {
                    check_object_data(recv);
                }
            }
            return {};
        }
    }
    Value result = call_native(entry, argv, N + 1, m->pos);
    check_data(recv);
    return result;
}

// A script function called as a method of a variable, as the general way calls
// it when the variable holds no function pointer of that name as a property.
Value Interp::script_method_of_local(const MethodExpr* m, Frame& f) {
    const std::size_t n = m->args.size();
    ArgBuffer buffer(n);
    Value* vals = buffer.values();
    for (std::size_t i = 0; i < n; ++i) {
        vals[i] = eval(m->args[i].get(), f);
    }
    Value& recv = flat(f.slots[m->native_root->slot]);
    if (recv.raw_type() == Type::Map) {
        const Value* prop = map_obj(recv)->items.get(m->name);
        if (prop != nullptr && flat(*prop).raw_type() == Type::FnPtr) {
            return eval_method_general(m, f, vals);
        }
    }
    // The receiver, as a place.
    tick();
    if (m->elvis && recv.raw_type() == Type::Unit) {
        throw ShortCircuit{};
    }
    return call_script(m->script, vals, n, &recv, false, m->pos);
}

// The receiver is reached from a variable through map properties, each found
// where the property found it last while its map keeps its layout. The path is
// walked once: when every map on it is unshared, the receiver is changed where it
// is and the sizes the maps remember are brought up to date without counting
// them again; otherwise (and for functions that call back into the script) the
// general way copies and takes out what it must.
template <std::size_t N>
Value Interp::method_on_path(const MethodExpr* m, Frame& f) {
    std::array<Value, N> vals = method_args(m, f, std::make_index_sequence<N>());
    const std::size_t links = m->native_props.size();
    // The maps on the path, outermost first, as the general way's walk sees them.
    Value* path[MethodExpr::k_max_native_props];
    Value* p = &flat(f.slots[m->native_root->slot]);
    bool unique = true;
    for (std::size_t i = 0; i < links; ++i) {
        path[i] = p;
        const Value& b = flat(*p);
        if (b.raw_type() != Type::Map) {
            return eval_method_general(m, f, vals.data());
        }
        MapObj* obj = map_obj(b);
        unique = unique && obj->refs == 1;
        const PropExpr* prop = m->native_props[i];
        if (prop->found_layout == obj->items.layout()) {
            p = prop->found;
        } else {
            p = obj->items.get(prop->name);
            if (p == nullptr) {
                return eval_method_general(m, f, vals.data());
            }
            prop->found_layout = obj->items.layout();
            prop->found = p;
        }
    }
    Value& recv = flat(*p);
    if (recv.raw_type() == Type::Map) {
        return eval_method_general(m, f, vals.data());
    }
    Value* argv[N + 1];
    argv[0] = &recv;
    for (std::size_t i = 0; i < N; ++i) {
        argv[i + 1] = &vals[i];
    }
    const NativeEntry* entry = method_native<N>(m, argv);
    if (entry != nullptr && (entry->calls_back || (entry->changes_receiver && !unique))) {
        return eval_method_general(m, f, vals.data());
    }
    // The receiver as a place, its variable and each property.
    ticks(static_cast<std::int64_t>(links) + 2);
    if (m->elvis && recv.raw_type() == Type::Unit) {
        throw ShortCircuit{};
    }
    if (entry == nullptr) {
        function_not_found(m->name, argv, N + 1, m->pos);
    }
    if (!entry->changes_receiver) {
        // A function that only reads its receiver reads it where it is.
        return call_native(entry, argv, N + 1, m->pos);
    }
    // What the maps on the path remember is out of date once the receiver changes
    // (each is unshared: no copy is needed). The native cannot reach them, so what
    // they remembered stays there to be brought up to date afterwards.
    bool known = m_check_data;
    for (std::size_t i = 0; i < links; ++i) {
        MapObj* c = map_obj(flat(*path[i]));
        known = known && c->sized;
        c->sized = false;
    }
    if constexpr (N == 1) {
        if (entry->builtin == &lib::array_push) {
            // One more element, in an array of the new length: when it holds
            // nothing, that is all the maps on the path gain.
            m_pos = m->pos;
            known = known && arr_obj(recv)->sized && !vals[0].is_object();
            push_in_place(recv, vals[0]);
            if (m_check_data) {
                if (known) {
                    const std::size_t count = arr_obj(recv)->items.size();
                    for (std::size_t i = 0; i < links; ++i) {
                        MapObj* c = map_obj(flat(*path[i]));
                        c->sizes.arrays += 1;
                        c->sizes.largest_array = std::max(c->sizes.largest_array, count);
                        c->sized = true;
                    }
                    check_sizes(map_obj(flat(*path[0]))->sizes);
                } else {
                    check_data(*path[0]);
                }
            }
            return {};
        }
    }
    DataSizes old_item;
    known = known && remembered_item_sizes(recv, old_item);
    Value result = call_native(entry, argv, N + 1, m->pos);
    if (m_check_data) {
        if (known) {
            learn_map_path_sizes(path, links, old_item, recv);
        }
        check_data(*path[0]);
    }
    return result;
}

template Value Interp::method_of_local<0>(const MethodExpr* m, Frame& f);
template Value Interp::method_of_local<1>(const MethodExpr* m, Frame& f);
template Value Interp::method_of_local<2>(const MethodExpr* m, Frame& f);
template Value Interp::method_of_local<3>(const MethodExpr* m, Frame& f);
template Value Interp::method_on_path<0>(const MethodExpr* m, Frame& f);
template Value Interp::method_on_path<1>(const MethodExpr* m, Frame& f);
template Value Interp::method_on_path<2>(const MethodExpr* m, Frame& f);
template Value Interp::method_on_path<3>(const MethodExpr* m, Frame& f);

void Interp::learn_map_path_sizes(Value* const* path, std::size_t links, const DataSizes& old_item, const Value& item) {
    const DataSizes now = data_sizes(item);
    // The largest array or map below can only be kept up by taking maxima: when
    // the element's shrank, the maps count themselves again.
    if (now.largest_array < old_item.largest_array || now.largest_map < old_item.largest_map) {
        return;
    }
    const auto arrays = static_cast<std::int64_t>(now.arrays) - static_cast<std::int64_t>(old_item.arrays);
    const auto maps = static_cast<std::int64_t>(now.maps) - static_cast<std::int64_t>(old_item.maps);
    const auto strings = static_cast<std::int64_t>(now.strings) - static_cast<std::int64_t>(old_item.strings);
    std::size_t largest_array = now.largest_array;
    std::size_t largest_map = now.largest_map;
    for (std::size_t k = links; k-- > 0;) {
        MapObj* c = map_obj(flat(*path[k]));
        DataSizes& s = c->sizes;
        s.arrays = static_cast<std::size_t>(static_cast<std::int64_t>(s.arrays) + arrays);
        s.maps = static_cast<std::size_t>(static_cast<std::int64_t>(s.maps) + maps);
        s.strings = static_cast<std::size_t>(static_cast<std::int64_t>(s.strings) + strings);
        s.largest_array = std::max(s.largest_array, largest_array);
        s.largest_map = std::max({s.largest_map, largest_map, c->items.size()});
        largest_array = s.largest_array;
        largest_map = s.largest_map;
        c->sized = true;
    }
}

Value Interp::eval_method_general(const MethodExpr* m, Frame& f, Value* given) {
    const std::size_t n = m->args.size();
    const Expr* r = m->receiver.get();
    Value temp;
    Value* recv = nullptr;
    // The receiver is a place when it is a variable (or this) with indexes and
    // properties: methods then change it in place.
    bool place = is_place(r);
    if (place && r->kind == Expr::K::ScopeVar && static_cast<const ScopeVarExpr*>(r)->names_function) {
        // `double.call(2)`: a function's name where no variable has it is a value.
        bool constant = false;
        place = find_var(static_cast<const ScopeVarExpr*>(r)->name, f, constant) != nullptr;
    }
    std::size_t links = 0;
    const Expr* root = place ? place_root(r, links) : nullptr;
    Buffer<const Expr*, 8> chain(links);
    Buffer<Value, 8> keys(links);
    if (place) {
        std::size_t k = links;
        for (const Expr* x = r; x != root;) {
            chain[--k] = x;
            x = x->kind == Expr::K::Index ? static_cast<const IndexExpr*>(x)->base.get()
                                          : static_cast<const PropExpr*>(x)->base.get();
        }
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (chain[i]->kind == Expr::K::Index) {
                keys[i] = eval(static_cast<const IndexExpr*>(chain[i])->index.get(), f);
            }
        }
    } else {
        temp = eval(r, f);
        recv = &temp;
    }
    ArgBuffer buffer(n + 1);
    Value* vals = buffer.values();
    for (std::size_t i = 0; i < n; ++i) {
        vals[i] = given != nullptr ? std::move(given[i]) : eval(m->args[i].get(), f);
    }
    bool constant = false;
    // Walks the path for writing; `slots` (when given) gets the place of each
    // container on it, as it is after the walk (a shared one is copied).
    auto walk_to = [&, this](PathSizes* slots) -> Value* {
        Value* p = root_ref(root, f, false);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const bool is_index = chain[i]->kind == Expr::K::Index;
            const std::string empty;
            const std::string& prop = is_index ? empty : static_cast<const PropExpr*>(chain[i])->name;
            if (is_index && flat(*p).raw_type() == Type::String) {
                return nullptr;
            }
            if (slots != nullptr) {
                slots[i].slot = p;
            }
            p = step_ref(p, keys[i], is_index, prop, false, chain[i]->pos);
        }
        return p;
    };
    auto walk = [&]() -> Value* { return walk_to(nullptr); };
    if (place) {
        tick();
        constant = is_constant_root(root);
        if (root->kind == Expr::K::ScopeVar) {
            bool scope_constant = false;
            (void)find_var(static_cast<const ScopeVarExpr*>(root)->name, f, scope_constant);
            constant = scope_constant;
        }
        if (chain.size() == 0) {
            recv = root_ref(root, f, false);
        } else if (Value* found = read_path(root, chain.data(), keys.data(), chain.size(), f)) {
            // Reading a path changes no container (a shared one is not copied);
            // only a call that changes its receiver or runs script code walks
            // it for writing.
            recv = found;
        } else {
            temp = eval(r, f);
            recv = &temp;
        }
        if (constant) {
            temp = flat(*recv);
            recv = &temp;
        }
    }
    if (m->elvis && flat(*recv).raw_type() == Type::Unit) {
        throw ShortCircuit{};
    }
    if (m->special != Special::None) {
        return eval_method_special(m, f, recv, vals, n);
    }
    const bool path = place && chain.size() != 0 && !constant;
    // A map's property holding a function pointer is a method of that map.
    if (flat(*recv).raw_type() == Type::Map) {
        const Value* prop = map_obj(flat(*recv))->items.get(m->name);
        if (prop != nullptr && flat(*prop).raw_type() == Type::FnPtr) {
            const Value fp = flat(*prop);
            if (path) {
                Value* place_ref = walk();
                // The copy read for the lookup would make the call copy the element.
                temp.reset();
                TakenOut taken(place_ref, walk);
                return call_fnptr(fn_obj(fp), vals, n, taken.get(), m->pos);
            }
            return call_fnptr(fn_obj(fp), vals, n, recv, m->pos);
        }
    }
    const FnDef* chosen = m->script;
    for (const FnDef* def : m->typed) {
        if (def->this_type == type_name_of(*recv)) {
            chosen = def;
            break;
        }
    }
    if (const FnDef* def = chosen) {
        if (path) {
            Value* p = walk();
            if (p != nullptr) {
                temp.reset();
                TakenOut taken(p, walk);
                return call_script(def, vals, n, taken.get(), false, m->pos);
            }
        }
        return call_script(def, vals, n, recv, false, m->pos);
    }
    Value** argv = buffer.pointers();
    argv[0] = &flat(*recv);
    for (std::size_t i = 0; i < n; ++i) {
        argv[i + 1] = &vals[i];
    }
    const NativeEntry* entry = find_native(m->name, argv, n + 1, &m->cache);
    if (entry == nullptr) {
        function_not_found(m->name, argv, n + 1, m->pos);
    }
    // A constant is not changed by a method: one that would change it fails
    // (functions that only read it work on it).
    if (entry->changes_receiver && (constant || r->kind == Expr::K::Namespace)) {
        raise_at(ErrorKind::Assignment, "Cannot call " + m->name + " on a constant: it changes its receiver", m->pos);
    }
    // A function that only reads its receiver reads it where it is.
    if (path && (entry->changes_receiver || entry->calls_back)) {
        // What the containers of the path knew of their sizes before the walk
        // forgets it, and what the receiver knew.
        Buffer<PathSizes, 8> sizes(m_check_data ? chain.size() : 0);
        std::optional<DataSizes> old_item;
        if (m_check_data && !entry->calls_back) {
            Value* q = root_ref(root, f, false);
            for (std::size_t i = 0; i < chain.size() && q != nullptr; ++i) {
                sizes[i] = remembered_sizes(q);
                const Value& b = flat(*q);
                const Value& key = flat(keys[i]);
                Value* next = nullptr;
                if (chain[i]->kind == Expr::K::Prop && b.raw_type() == Type::Map) {
                    next = map_obj(b)->items.get(static_cast<const PropExpr*>(chain[i])->name);
                } else if (chain[i]->kind == Expr::K::Index && b.raw_type() == Type::Array &&
                           key.raw_type() == Type::Int) {
                    auto& items = arr_obj(b)->items;
                    const auto count = static_cast<std::int64_t>(items.size());
                    const std::int64_t idx = key.raw_int() < 0 ? key.raw_int() + count : key.raw_int();
                    next = idx >= 0 && idx < count ? &items[static_cast<std::size_t>(idx)] : nullptr;
                } else if (chain[i]->kind == Expr::K::Index && b.raw_type() == Type::Map &&
                           key.raw_type() == Type::String) {
                    next = map_obj(b)->items.get(str_view(key));
                }
                q = next;
            }
            DataSizes item;
            if (q != nullptr && remembered_item_sizes(flat(*q), item)) {
                old_item = item;
            }
        }
        Value* p = walk_to(old_item ? sizes.data() : nullptr);
        if (p != nullptr) {
            // The copy read to choose the function still holds the element: let it
            // go, or the call would copy the whole element before changing it.
            temp.reset();
            if (entry->calls_back) {
                TakenOut taken(p, walk);
                argv[0] = taken.get();
                return call_native(entry, argv, n + 1, m->pos);
            }
            argv[0] = &flat(*p);
            Value result = call_native(entry, argv, n + 1, m->pos);
            if (m_check_data) {
                if (old_item) {
                    update_path_sizes(sizes.data(), chain.size(), *old_item, flat(*p));
                }
                check_data(*root_ref(root, f, false));
            }
            return result;
        }
    }
    Value result = call_native(entry, argv, n + 1, m->pos);
    if (m_check_data && place && !constant && chain.size() == 0) {
        check_data(*recv);
    }
    return result;
}

// The element a path of indexes and properties reaches, read where it is and
// counted as the nodes it passes; null when the path is anything else than map
// properties and array or map indexes that exist (the path is then evaluated
// as an expression, which gives the value or the error).
Value* Interp::read_path(const Expr* root, const Expr* const* chain, const Value* keys, std::size_t links, Frame& f) {
    Value* p = nullptr;
    switch (root->kind) {
    case Expr::K::Local:
        p = &flat(f.slots[static_cast<const LocalExpr*>(root)->slot]);
        break;
    case Expr::K::This:
        if (f.this_ptr == nullptr) {
            return nullptr;
        }
        p = &flat(*f.this_ptr);
        break;
    case Expr::K::ScopeVar: {
        bool constant = false;
        Value* v = scope_var(static_cast<const ScopeVarExpr*>(root), f, constant);
        if (v == nullptr) {
            return nullptr;
        }
        p = &flat(*v);
        break;
    }
    default:
        return nullptr;
    }
    for (std::size_t i = 0; i < links; ++i) {
        Value& b = flat(*p);
        const Value& key = flat(keys[i]);
        Value* next = nullptr;
        if (chain[i]->kind == Expr::K::Prop) {
            if (b.raw_type() == Type::Map) {
                next = map_obj(b)->items.get(static_cast<const PropExpr*>(chain[i])->name);
            }
        } else if (b.raw_type() == Type::Array && key.raw_type() == Type::Int) {
            auto& items = arr_obj(b)->items;
            const auto count = static_cast<std::int64_t>(items.size());
            const std::int64_t idx = key.raw_int() < 0 ? key.raw_int() + count : key.raw_int();
            if (idx >= 0 && idx < count) {
                next = &items[static_cast<std::size_t>(idx)];
            }
        } else if (b.raw_type() == Type::Map && key.raw_type() == Type::String) {
            next = map_obj(b)->items.get(str_view(key));
        }
        if (next == nullptr) {
            return nullptr;
        }
        p = next;
    }
    // The root and every link, as evaluating the path counts them.
    for (std::size_t i = 0; i <= links; ++i) {
        tick();
    }
    return p;
}

Value Interp::eval_method_special(const MethodExpr* m, Frame& f, Value* receiver, Value* args, std::size_t count) {
    Value& recv = flat(*receiver);
    switch (m->special) {
    case Special::Call:
        if (recv.raw_type() == Type::FnPtr) {
            const Value fp = recv;
            return call_fnptr(fn_obj(fp), args, count, nullptr, m->pos);
        }
        if (count >= 1 && flat(args[0]).raw_type() == Type::FnPtr) {
            // x.call(f, ...) binds `this` to x.
            const Value fp = flat(args[0]);
            check_data_race(m, f, fn_obj(fp));
            return call_fnptr(fn_obj(fp), args + 1, count - 1, receiver, m->pos);
        }
        break;
    case Special::Curry:
        if (recv.raw_type() == Type::FnPtr) {
            auto* curried = new FnObj(*fn_obj(recv));
            curried->refs = 1;
            for (std::size_t i = 0; i < count; ++i) {
                curried->curried.push_back(std::move(args[i]));
            }
            Value result = Value::adopt(Type::FnPtr, curried);
            charge_fn(curried);
            return result;
        }
        break;
    case Special::TypeOf:
        if (count == 0) {
            return make_string(std::string(type_name_of(recv)));
        }
        break;
    case Special::IsShared:
        if (count == 0) {
            const Expr* r = m->receiver.get();
            if (r->kind == Expr::K::Local || r->kind == Expr::K::Captured) {
                return Value(f.slots[static_cast<const LocalExpr*>(r)->slot].raw_type() == Type::Shared);
            }
            return Value(false);
        }
        break;
    case Special::Print:
        if (count == 0) {
            print(recv.to_string());
            return {};
        }
        break;
    case Special::Debug:
        if (count == 0) {
            debug(recv.to_debug());
            return {};
        }
        break;
    default:
        break;
    }
    std::vector<Value*> argv{&recv};
    for (std::size_t i = 0; i < count; ++i) {
        argv.push_back(&args[i]);
    }
    function_not_found(m->name, argv.data(), argv.size(), m->pos);
}

}  // namespace rhai::detail

namespace rhai::native {

void charge_work(std::size_t bytes) {
    if (detail::t_host_caller != nullptr) {
        detail::t_host_caller->charge_bytes(bytes);
    }
}

void reserve_string(std::size_t bytes) {
    if (detail::t_host_caller != nullptr) {
        detail::t_host_caller->check_string_size(bytes);
        detail::ensure_room(bytes);
    }
}

}  // namespace rhai::native
