// The evaluator: expressions, variables and the places an assignment reaches.
#include "interp.hpp"
#include "stdlib.hpp"
#include "utf8.hpp"

namespace rhai::detail {

namespace {

// Only indexes from -count to -1 wrap: with 3 elements, -1 becomes 2, while -4 becomes -1 and 5
// stays 5. The result is not clamped, so callers must still test it against 0 and count.
std::int64_t normalize_index(std::int64_t idx, std::int64_t count) { return idx < 0 ? idx + count : idx; }

// Callers pass the index as the script gave it, not the normalized one, so a failed -4 on 3
// elements is reported as -4 rather than -1.
[[noreturn]] void array_bounds(const Interp& in, std::int64_t idx, std::size_t count, Pos pos) {
    std::string text = "Array index " + std::to_string(idx) + " out of bounds: ";
    text += count == 0   ? std::string("array is empty")
            : count == 1 ? std::string("only 1 element in array")
                         : "only " + std::to_string(count) + " elements in array";
    in.raise_at(ErrorKind::IndexOutOfBounds, text, pos);
}

[[noreturn]] void string_bounds(const Interp& in, std::int64_t idx, std::int64_t count, Pos pos) {
    std::string text = "String index " + std::to_string(idx) + " out of bounds: ";
    text += count == 0   ? std::string("string is empty")
            : count == 1 ? std::string("only 1 character in string")
                         : "only " + std::to_string(count) + " characters in string";
    in.raise_at(ErrorKind::IndexOutOfBounds, text, pos);
}

std::string kind_text(const Value& v) { return std::string(type_name_of(v)); }

[[noreturn]] void blob_bounds(const Interp& in, std::int64_t idx, std::size_t count, Pos pos) {
    std::string text = "BLOB index " + std::to_string(idx) + " out of bounds: ";
    text += count == 0   ? std::string("BLOB is empty")
            : count == 1 ? std::string("only 1 byte in BLOB")
                         : "only " + std::to_string(count) + " bytes in BLOB";
    in.raise_at(ErrorKind::IndexOutOfBounds, text, pos);
}

[[noreturn]] void bit_bounds(const Interp& in, std::int64_t idx, Pos pos) {
    in.raise_at(ErrorKind::IndexOutOfBounds,
                "Bit-field index " + std::to_string(idx) + " out of bounds: only 64 bits in the bit-field", pos);
}

}  // namespace

// Dispatches on the node kind, and kinds without a case here give a default Value. Variables are
// passed through flat, so one that a closure has captured yields the content of its shared cell
// and not the cell.
Value Interp::eval_other(const Expr* e, Frame& f) {
    switch (e->kind) {
    case Expr::K::ScopeVar: {
        const auto* v = static_cast<const ScopeVarExpr*>(e);
        bool constant = false;
        if (const Value* var = scope_var(v, f, constant)) {
            return flat(*var);
        }
        // A variable takes precedence over a function of the same name; the name becomes a
        // function pointer only when the lookup above found no variable.
        if (v->names_function) {
            return make_fn(v->name);
        }
        // The lookup has already failed here, so scope_ref fails in the same way and raises
        // VariableNotFound; the call serves to report the error.
        return flat(*scope_ref(v, f, false));
    }
    case Expr::K::This:
        if (f.this_ptr == nullptr) {
            raise_at(ErrorKind::UnboundThis, "'this' is not bound", e->pos);
        }
        return flat(*f.this_ptr);
    case Expr::K::Global:
        return eval_global(static_cast<const GlobalExpr*>(e));
    case Expr::K::Unary:
        return eval_unary(static_cast<const UnaryExpr*>(e), f);
    case Expr::K::Index:
        return eval_index(static_cast<const IndexExpr*>(e), f);
    case Expr::K::Prop:
        return eval_prop(static_cast<const PropExpr*>(e), f);
    case Expr::K::Method:
        return eval_method(static_cast<const MethodExpr*>(e), f);
    case Expr::K::Array:
        return eval_array(static_cast<const ArrayExpr*>(e), f);
    case Expr::K::Map:
        return eval_map(static_cast<const MapExpr*>(e), f);
    case Expr::K::Interp:
        return eval_interp(static_cast<const InterpExpr*>(e), f);
    case Expr::K::Closure:
        return make_closure(static_cast<const ClosureExpr*>(e), f);
    case Expr::K::Stmt:
        return eval_stmt_expr(static_cast<const StmtExpr*>(e), f);
    case Expr::K::Range:
        return eval_open_range(static_cast<const RangeExpr*>(e), f);
    case Expr::K::Namespace:
        return eval_namespace(static_cast<const NamespaceExpr*>(e));
    case Expr::K::Captured:
        return *captured_ref(static_cast<const LocalExpr*>(e), f);
    case Expr::K::Chain:
        // Not a node of its own: the operation was counted for nothing.
        ++m_budget;
        // An elvis step on a unit base throws ShortCircuit from eval_index or eval_prop. Catching
        // it at the chain skips all later steps: in `a?.b.c` with `a` unit, neither `.b` nor `.c`
        // is read and the whole chain gives a default Value.
        try {
            return eval(static_cast<const ChainExpr*>(e)->inner.get(), f);
        } catch (const ShortCircuit&) {
            return {};
        }
    default:
        return {};
    }
}

Value Interp::eval_open_range(const RangeExpr* e, Frame& f) {
    // Bounds must be exactly Int, with no conversion from Float. The error is worded as a missing
    // range operator for the type that was found.
    auto bound = [&](const ExprPtr& x) -> std::int64_t {
        const Value v = eval(x.get(), f);
        if (v.raw_type() != Type::Int) {
            raise_at(ErrorKind::FunctionNotFound,
                     std::string("Function not found: ") + (e->inclusive ? "..=" : "..") + " (" + kind_text(v) + ")",
                     e->pos);
        }
        return v.raw_int();
    };
    auto* r = new RangeObj;
    // The Value takes over the new object before the bounds are evaluated, because either bound
    // can throw and the object must then be released.
    Value result = Value::adopt(Type::Range, r);
    r->inclusive = e->inclusive;
    // The flags tell a bound left out from one written with the same extreme value: `5..` stores
    // start 5, end INT64_MAX and open_end true.
    r->open_start = !e->start;
    r->open_end = !e->end;
    r->start = e->start ? bound(e->start) : INT64_MIN;
    r->end = e->end ? bound(e->end) : INT64_MAX;
    return result;
}

Value Interp::eval_stmt_expr(const StmtExpr* e, Frame& f) {
    Value out;
    const Flow flow = exec(e->stmt.get(), f, &out);
    // An expression can only hand back a Value, so a flow other than Normal, raised by a statement
    // inside it, has to leave through an exception that carries the flow outward.
    if (flow != Flow::Normal) {
        throw ControlTransfer{flow};
    }
    return out;
}

// --- variables ---------------------------------------------------------------------

Value* Interp::find_var(std::string_view name, Frame& f, bool& constant) {
    // Searches from the innermost frame outward and returns a pointer to the live variable, or
    // null if there is none. `constant` is written only on a hit, so callers must initialize it. A
    // frame with a site hands the search on to its parent, and a frame without one ends it.
    for (Frame* fr = &f; fr != nullptr; fr = fr->parent) {
        if (fr->dynamic) {
            // Going backwards finds the newest entry first, so a later declaration shadows an
            // earlier one of the same name.
            for (auto it = fr->dynamic->rbegin(); it != fr->dynamic->rend(); ++it) {
                if (it->name == name) {
                    constant = it->constant;
                    return &it->value;
                }
            }
        }
        if (fr->site != nullptr) {
            const auto& visible = fr->site->visible;
            for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
                if (it->name == name) {
                    constant = it->constant;
                    // The visible entries of a site number the slots of the parent frame, not of
                    // this one, so a frame with a site must have a parent.
                    return &fr->parent->slots[it->slot];
                }
            }
            // Not found among the site's names: the parent is searched next, including its dynamic
            // variables.
            continue;
        }
        // The engine-wide scope is tried last, and only if the frame that ends the walk is allowed
        // to see it.
        if (fr->sees_scope) {
            if (Scope::Entry* entry = m_scope.find(name)) {
                constant = entry->constant;
                return &entry->value;
            }
        }
        return nullptr;
    }
    return nullptr;
}

// Resolves a name that may have a known slot. With one, only dynamic variables of this very frame
// can shadow it, outer frames are not searched, and the result is never null. Without one, the
// full search of find_var decides.
Value* Interp::scope_var(const ScopeVarExpr* v, Frame& f, bool& constant) {
    if (!v->has_local) {
        return find_var(v->name, f, constant);
    }
    if (f.dynamic) {
        for (auto it = f.dynamic->rbegin(); it != f.dynamic->rend(); ++it) {
            if (it->name == v->name) {
                constant = it->constant;
                return &it->value;
            }
        }
    }
    constant = v->local_constant;
    return &f.slots[v->local_slot];
}

// Turns a failed lookup into an error, so the result is never null. An unknown name reports
// VariableNotFound even for a write, as the constant test needs a variable first. The pointer may
// lead to a shared cell, so callers apply flat.
Value* Interp::scope_ref(const ScopeVarExpr* v, Frame& f, bool for_write) {
    bool constant = false;
    if (Value* var = scope_var(v, f, constant)) {
        if (for_write && constant) {
            raise_at(ErrorKind::Assignment, "Cannot modify constant: " + v->name, v->pos);
        }
        return var;
    }
    raise_at(ErrorKind::VariableNotFound, "Variable not found: " + v->name, v->pos);
}

Value* Interp::captured_ref(const LocalExpr* e, Frame& f) const {
    Value& slot = f.slots[e->slot];
    // make_closure marks the cell of a name that did not exist when the closure was made. The mark
    // sits on the cell itself, so it has to be tested before flat looks through to the content.
    if (slot.raw_type() == Type::Shared && shared_obj(slot)->missing) {
        raise_at(ErrorKind::VariableNotFound, "Variable not found: " + e->name, e->pos);
    }
    return &flat(slot);
}

// Finds the variable at which an assignment or in-place change starts, as a pointer to its storage
// with any shared cell already looked through. With for_write set, constants are refused here,
// before anything is modified. step_ref goes on from such a place into elements and properties.
Value* Interp::root_ref(const Expr* e, Frame& f, bool for_write) {
    switch (e->kind) {
    case Expr::K::Captured:
        if (for_write && static_cast<const LocalExpr*>(e)->constant) {
            raise_at(ErrorKind::Assignment, "Cannot modify constant: " + static_cast<const LocalExpr*>(e)->name,
                     e->pos);
        }
        return captured_ref(static_cast<const LocalExpr*>(e), f);
    case Expr::K::Local: {
        const auto* local = static_cast<const LocalExpr*>(e);
        if (for_write && local->constant) {
            raise_at(ErrorKind::Assignment, "Cannot modify constant: " + local->name, e->pos);
        }
        return &flat(f.slots[local->slot]);
    }
    case Expr::K::ScopeVar:
        return &flat(*scope_ref(static_cast<const ScopeVarExpr*>(e), f, for_write));
    case Expr::K::This:
        if (f.this_ptr == nullptr) {
            raise_at(ErrorKind::UnboundThis, "'this' is not bound", e->pos);
        }
        return &flat(*f.this_ptr);
    case Expr::K::Namespace: {
        const auto* n = static_cast<const NamespaceExpr*>(e);
        (void)eval_namespace(n);
        // The name was evaluated just above and its value dropped, so an error raised by that
        // lookup comes ahead of this one. Names in a namespace are never assignable.
        raise_at(ErrorKind::Assignment, "Cannot modify constant: " + n->modules.front() + "::" + n->name, e->pos);
    }
    default:
        raise_at(ErrorKind::Assignment, "Cannot assign to this expression", e->pos);
    }
}

// Moves from one place to a place inside it, by key when is_index is set and by `prop` otherwise.
// The result points into the container's own storage, so it must be used before the container
// changes again.
Value* Interp::step_ref(Value* base, const Value& key_raw, bool is_index, const std::string& prop, bool create,
                        Pos pos) {
    Value& b = flat(*base);
    const Value& key = flat(key_raw);
    if (is_index && b.raw_type() == Type::Array) {
        if (key.raw_type() != Type::Int) {
            raise_at(ErrorKind::TypeMismatch, "Array index must be an integer, not " + kind_text(key), pos);
        }
        const auto count = static_cast<std::int64_t>(arr_obj(b)->items.size());
        const std::int64_t idx = normalize_index(key.raw_int(), count);
        if (idx < 0 || idx >= count) {
            array_bounds(*this, key.raw_int(), static_cast<std::size_t>(count), pos);
        }
        // array_mut is called only after type and range have been checked, so a bad index raises
        // without touching the array.
        return &array_mut(b)[static_cast<std::size_t>(idx)];
    }
    // Maps accept both forms: `m["a"]` and `m.a` reach the same entry. An array gets here only
    // through a property name, and ends in the last error below.
    if (b.raw_type() == Type::Map) {
        std::string_view name = prop;
        if (is_index) {
            if (key.raw_type() != Type::String) {
                raise_at(ErrorKind::TypeMismatch, "Object map index must be a string, not " + kind_text(key), pos);
            }
            name = str_view(key);
        }
        Map& m = map_mut(b);
        if (Value* v = m.get(name)) {
            return v;
        }
        // Without `create` a missing key is an error, unlike in eval_index and eval_prop, where
        // reading it gives a default Value.
        if (!create) {
            raise_at(ErrorKind::TypeMismatch, "Property not found: " + std::string(name), pos);
        }
        // The size is tested as if the entry were already there, so a map at its limit raises
        // before it grows.
        if (m_check_data) {
            check_map_size(m.size() + 1);
        }
        return &m[name];
    }
    if (is_index) {
        // Strings, integers and blobs can be read by index in eval_index but are refused here: a
        // character, bit or byte is not stored as a Value that could be pointed to.
        raise_at(ErrorKind::TypeMismatch, "Cannot index into a value of type " + kind_text(b), pos);
    }
    raise_at(ErrorKind::TypeMismatch, "Property not found: " + prop + " (" + kind_text(b) + ")", pos);
}

// Looks through m_globals first, newest entry first, and then through the scope.
Value Interp::eval_global(const GlobalExpr* g) {
    for (auto it = m_globals.rbegin(); it != m_globals.rend(); ++it) {
        if (it->first == g->name) {
            return it->second;
        }
    }
    const auto& entries = m_scope.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Only constants of the scope count as globals; an ordinary variable of that name is
        // passed over and the search goes on to older entries.
        if (it->constant && it->name == g->name) {
            return flat(it->value);
        }
    }
    raise_at(ErrorKind::VariableNotFound, "Variable not found: global::" + g->name, g->pos);
}

// --- operators ------------------------------------------------------------------------

Value Interp::eval_unary(const UnaryExpr* u, Frame& f) {
    const Value v = eval(u->operand.get(), f);
    switch (u->op) {
    case Unop::Neg:
        if (v.raw_type() == Type::Int) {
            // INT64_MIN has no positive counterpart in 64 bits, so negating it would be signed
            // overflow, which is undefined in C++.
            if (v.raw_int() == INT64_MIN) {
                raise_at(ErrorKind::Arithmetic, "Negation overflow: -(" + std::to_string(v.raw_int()) + ")", u->pos);
            }
            return Value(-v.raw_int());
        }
        if (v.raw_type() == Type::Float) {
            return Value(-v.raw_float());
        }
        raise_at(ErrorKind::FunctionNotFound, "Function not found: - (" + kind_text(v) + ")", u->pos);
    case Unop::Plus:
        if (v.raw_type() == Type::Int || v.raw_type() == Type::Float) {
            return v;
        }
        raise_at(ErrorKind::FunctionNotFound, "Function not found: + (" + kind_text(v) + ")", u->pos);
    case Unop::Not:
        if (v.raw_type() == Type::Bool) {
            return Value(!v.raw_bool());
        }
        raise_at(ErrorKind::FunctionNotFound, "Function not found: ! (" + kind_text(v) + ")", u->pos);
    }
    return {};
}

// Cheap cases come first: simple operands go straight to arithmetic, then the operators that
// control evaluation themselves are handled, then the general case. The first test relies on the
// order of Op: And, Or, Coalesce, In and NotIn must come after Ge, or simple operands would send
// them to arithmetic.
Value Interp::eval_binary(const BinaryExpr* b, Frame& f) {
    const Expr* le = b->lhs.get();
    const Expr* re = b->rhs.get();
    // An operator on constants and variables (`n - 1`, `i < len`), the most
    // frequent expression: it evaluates nothing further, so it needs no nesting
    // level.
    if (b->op <= Op::Ge && is_simple(le) && is_simple(re)) {
        const Value& l = simple(le, f);
        return arithmetic(b, l, simple(re, f));
    }
    // Further evaluation can recurse from here on, so the guard holds a nesting level until this
    // function returns or throws.
    const Nest nest(*this, b->pos);
    switch (b->op) {
    case Op::And:
    case Op::Or: {
        const Value l = eval(b->lhs.get(), f);
        if (l.raw_type() != Type::Bool) {
            raise_at(ErrorKind::TypeMismatch,
                     std::string("Operator ") + op_text(b->op) + " needs bool operands, not " + kind_text(l), b->pos);
        }
        // One comparison settles both operators. In `false && x` the left is false and so is the
        // test for Or, so they match and false is returned without evaluating x; `true || x`
        // matches with true on both sides.
        if (l.raw_bool() == (b->op == Op::Or)) {
            return l;
        }
        const Value r = eval(b->rhs.get(), f);
        if (r.raw_type() != Type::Bool) {
            raise_at(ErrorKind::TypeMismatch,
                     std::string("Operator ") + op_text(b->op) + " needs bool operands, not " + kind_text(r), b->pos);
        }
        return r;
    }
    case Op::Coalesce: {
        Value l = eval(b->lhs.get(), f);
        // Only unit selects the right operand, which is otherwise not evaluated; false or 0 on the
        // left is kept.
        return l.raw_type() == Type::Unit ? eval(b->rhs.get(), f) : l;
    }
    case Op::In:
    case Op::NotIn: {
        const Value needle = eval(b->lhs.get(), f);
        const Value haystack = eval(b->rhs.get(), f);
        // For NotIn the comparison inverts the answer: a needle that is found gives true == false,
        // hence false.
        return Value(contains(haystack, needle, b->pos) == (b->op == Op::In));
    }
    default:
        break;
    }
    // Constants and variables are read in place, without copies. The left operand
    // may be, too, when reading the right one cannot change it.
    if (re->kind == Expr::K::Const || re->kind == Expr::K::Local) {
        if (le->kind == Expr::K::Local) {
            // Reading the slot directly bypasses eval, so the operation has to be counted here.
            tick();
            return arithmetic(b, flat(f.slots[static_cast<const LocalExpr*>(le)->slot]), simple(re, f));
        }
        // This left value is a temporary owned here, so it may be joined in place. The branch
        // above refers to the variable itself and must not take that route, or `s + "x"` would
        // change s.
        Value l = eval(le, f);
        const Value& r = simple(re, f);
        if (joins_in_place(b, l, r)) {
            return join_in_place(l, r);
        }
        return arithmetic(b, l, r);
    }
    // The right operand may run code that assigns to variables, so the left one is first taken
    // into its own Value instead of being referred to in its slot.
    Value l = eval_operand(le, f);
    const Value r = eval_operand(re, f);
    if (joins_in_place(b, l, r)) {
        return join_in_place(l, r);
    }
    return arithmetic(b, l, r);
}

// A string that was just built and that nothing else holds (`"item" + i + ","`)
// is joined where it is rather than copied into a new one; the operations, limits
// and memory count as for a new string.
Value Interp::join_in_place(Value& l, const Value& r) {
    const std::string_view y = str_view(r);
    const std::size_t size = str_view(l).size() + y.size();
    // Charge and limit check come before the change, so if either raises, the text has not been
    // altered. For "item" and "12" the charge is 6, the size of the whole result, though only 2
    // bytes are appended.
    charge_bytes(size);
    if (m_check_data) {
        check_string_size(size);
    }
    std::string& text = string_mut(l);
    reserve_more(str_obj(l), y.size());
    text += y;
    // `l` is a reference parameter, so without the move the return would copy it. Callers must not
    // use their left value afterwards.
    return std::move(l);
}

// --- indexes and properties ---------------------------------------------------------

Value Interp::eval_index(const IndexExpr* x, Frame& f) {
    // Keeps a computed base alive, since `base` points either to this or to a variable's slot.
    Value holder;
    const Value* base = nullptr;
    // A variable is read in place rather than copied.
    if (x->base->kind == Expr::K::Local) {
        tick();
        base = &flat(f.slots[static_cast<const LocalExpr*>(x->base.get())->slot]);
    } else {
        holder = eval(x->base.get(), f);
        base = &holder;
    }
    // Tested before the index expression runs, so `a?[f()]` does not call f when `a` is unit.
    if (x->elvis && base->raw_type() == Type::Unit) {
        throw ShortCircuit{};
    }
    const Value key = eval(x->index.get(), f);
    switch (base->raw_type()) {
    case Type::Array: {
        if (key.raw_type() != Type::Int) {
            raise_at(ErrorKind::TypeMismatch, "Array index must be an integer, not " + kind_text(key), x->pos);
        }
        const Array& a = arr_obj(*base)->items;
        const auto count = static_cast<std::int64_t>(a.size());
        const std::int64_t idx = normalize_index(key.raw_int(), count);
        if (idx < 0 || idx >= count) {
            array_bounds(*this, key.raw_int(), a.size(), x->pos);
        }
        return flat(a[static_cast<std::size_t>(idx)]);
    }
    case Type::Map: {
        if (key.raw_type() != Type::String) {
            raise_at(ErrorKind::TypeMismatch, "Object map index must be a string, not " + kind_text(key), x->pos);
        }
        const Value* v = map_obj(*base)->items.get(str_view(key));
        // A missing key is not an error when reading.
        return v == nullptr ? Value() : flat(*v);
    }
    case Type::String: {
        if (key.raw_type() == Type::Range) {
            // A range of characters, its negative bounds counted from the end.
            const std::string_view text = str_view(*base);
            // The span counts characters, while the text is cut by bytes. For a span of 1 to 3 in
            // "héllo", `from` is 1, the next two characters take 3 bytes, `to` is 4, and the
            // result is "él".
            const lib::Span sp = lib::index_span_of_range(*range_obj(key), char_count(*base));
            const std::size_t from = byte_offset(text, static_cast<std::size_t>(sp.begin));
            // Measuring from `from` onwards avoids walking over the skipped characters a second
            // time.
            const std::size_t to = from + byte_offset(text.substr(from), static_cast<std::size_t>(sp.end - sp.begin));
            return make_string(std::string(text.substr(from, to - from)));
        }
        if (key.raw_type() != Type::Int) {
            raise_at(ErrorKind::TypeMismatch, "String index must be an integer, not " + kind_text(key), x->pos);
        }
        // Counted in characters, not bytes: "hé" has 2, so -1 becomes character 1, whose decoding
        // starts at byte offset 1.
        const std::int64_t count = char_count(*base);
        const std::int64_t idx = normalize_index(key.raw_int(), count);
        if (idx < 0 || idx >= count) {
            string_bounds(*this, key.raw_int(), count, x->pos);
        }
        const std::string_view text = str_view(*base);
        std::size_t off = byte_offset(text, static_cast<std::size_t>(idx));
        return Value::from_char(decode_utf8(text, off));
    }
    case Type::Int:
        return bit_field(base->raw_int(), key, x->pos);
    case Type::Blob: {
        if (key.raw_type() != Type::Int) {
            raise_at(ErrorKind::TypeMismatch, "BLOB index must be an integer, not " + kind_text(key), x->pos);
        }
        const auto& bytes = blob_obj(*base)->bytes;
        const auto count = static_cast<std::int64_t>(bytes.size());
        const std::int64_t idx = normalize_index(key.raw_int(), count);
        if (idx < 0 || idx >= count) {
            blob_bounds(*this, key.raw_int(), bytes.size(), x->pos);
        }
        return Value(static_cast<std::int64_t>(bytes[static_cast<std::size_t>(idx)]));
    }
    default:
        raise_at(ErrorKind::TypeMismatch, "Cannot index into a value of type " + kind_text(*base), x->pos);
    }
}

// Reads bits of an integer: a range key gives an integer, a single index gives a bool. On failure,
// `bad` carries the offending index of the range into the error.
Value Interp::bit_field(std::int64_t x, const Value& key, Pos pos) const {
    if (key.raw_type() == Type::Range) {
        lib::Span sp;
        std::int64_t bad = 0;
        if (!lib::bit_span(*range_obj(key), sp, bad)) {
            bit_bounds(*this, bad, pos);
        }
        return Value(lib::get_bit_span(x, sp));
    }
    if (key.raw_type() != Type::Int) {
        raise_at(ErrorKind::TypeMismatch, "Bit-field index must be an integer or a range, not " + kind_text(key), pos);
    }
    std::int64_t bit = 0;
    if (!lib::bit_number(key.raw_int(), bit)) {
        bit_bounds(*this, key.raw_int(), pos);
    }
    // The shift is done unsigned so that the sign bit is treated like the others. With x = 5, bit
    // 2 gives 5 >> 2 = 1, true, and bit 1 gives 2, whose lowest bit is 0, false.
    return Value(((static_cast<std::uint64_t>(x) >> bit) & 1U) != 0);
}

// The counterpart of bit_field for writing. It returns the new integer and stores nothing, so the
// caller has to write the result back. The value must match the key: an integer for a range, a
// bool for a single bit.
std::int64_t Interp::set_bit_field(std::int64_t x, const Value& key, const Value& value, Pos pos) const {
    if (key.raw_type() == Type::Range) {
        if (value.raw_type() != Type::Int) {
            raise_at(ErrorKind::TypeMismatch, "A range of bits can only be set to an integer", pos);
        }
        lib::Span sp;
        std::int64_t bad = 0;
        if (!lib::bit_span(*range_obj(key), sp, bad)) {
            bit_bounds(*this, bad, pos);
        }
        return lib::set_bit_span(x, sp, value.raw_int());
    }
    if (key.raw_type() != Type::Int) {
        raise_at(ErrorKind::TypeMismatch, "Bit-field index must be an integer or a range, not " + kind_text(key), pos);
    }
    if (value.raw_type() != Type::Bool) {
        raise_at(ErrorKind::TypeMismatch, "A bit can only be set to a bool", pos);
    }
    std::int64_t bit = 0;
    if (!lib::bit_number(key.raw_int(), bit)) {
        bit_bounds(*this, key.raw_int(), pos);
    }
    // With x = 5, setting bit 1 uses mask 2 and gives 7; clearing bit 0 uses mask 1 and gives 4.
    const std::uint64_t mask = std::uint64_t{1} << bit;
    const auto u = static_cast<std::uint64_t>(x);
    return static_cast<std::int64_t>(value.raw_bool() ? u | mask : u & ~mask);
}

// For a map, a property is simply a key, so getters are never consulted and a missing name gives a
// default Value. Any other type needs a native getter, and having none is an error.
Value Interp::eval_prop(const PropExpr* p, Frame& f) {
    Value holder;
    Value* base = nullptr;
    if (p->base->kind == Expr::K::Local) {
        tick();
        base = &flat(f.slots[static_cast<const LocalExpr*>(p->base.get())->slot]);
    } else {
        holder = eval(p->base.get(), f);
        base = &holder;
    }
    if (base->raw_type() == Type::Map) {
        // as_const selects the const lookup, so reading a property does not ask for write access
        // to the map.
        const Value* v = std::as_const(map_obj(*base)->items).get(p->name, p->read_hint);
        return v == nullptr ? Value() : flat(*v);
    }
    if (p->elvis && base->raw_type() == Type::Unit) {
        throw ShortCircuit{};
    }
    // Properties of other values are getter functions ("get$len").
    Value* argv[1] = {base};
    // The getter gets a pointer to the variable itself when the base is a local, not to a copy.
    // The cache belongs to this expression node, so each place in the script keeps its own.
    const NativeEntry* entry = find_native(p->getter, argv, 1, &p->cache);
    if (entry == nullptr) {
        raise_at(ErrorKind::FunctionNotFound, "Property not found: " + p->name + " (" + kind_text(*base) + ")", p->pos);
    }
    return call_native(entry, argv, 1, p->pos);
}

// --- literals ---------------------------------------------------------------------------

Value Interp::eval_interp(const InterpExpr* e, Frame& f) {
    std::string out;
    for (const ExprPtr& part : e->parts) {
        append_display(out, eval(part.get(), f));
        // Checked after each part, so a string that has grown too long stops before the remaining
        // parts are evaluated.
        if (m_check_data) {
            check_string_size(out.size());
        }
    }
    return make_string(std::move(out));
}

Value Interp::eval_array(const ArrayExpr* e, Frame& f) {
    Array items;
    items.reserve(e->items.size());
    for (const ExprPtr& item : e->items) {
        items.push_back(eval(item.get(), f));
    }
    Value v = make_array(std::move(items));
    // The limits are tested on the finished array, after all items have been evaluated in the
    // order written.
    if (m_check_data) {
        check_data(v);
    }
    return v;
}

// Builds a map literal in one of two ways, depending on whether its entries fit the fixed buffer
// of Map::k_small values. Either way the values are evaluated in the order written, and an empty
// literal takes the first way.
Value Interp::eval_map(const MapExpr* e, Frame& f) {
    const std::size_t n = e->items.size();
    if (n <= Map::k_small) {
        // Values in the order written, then the map in one block.
        Value values[Map::k_small];
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = eval(e->items[i].second.get(), f);
        }
        // Allocated only once all values exist, so an expression that throws leaves no half-filled
        // map behind. The Value then takes over the object before charge_object runs.
        auto* obj = new MapObj;
        Value v = Value::adopt(Type::Map, obj);
        // This path does not go through make_map, so it charges the object itself, and only when
        // t_memory is set.
        if (t_memory != nullptr) {
            charge_object(obj, sizeof(MapObj));
        }
        obj->items.assign_distinct(e->keys.data(), values, e->order, n);
        if (m_check_data) {
            check_data(v);
        }
        return v;
    }
    Map items;
    for (const auto& [key, item] : e->items) {
        // If a key occurs twice, the later value replaces the earlier one.
        items.insert_or_assign(key, eval(item.get(), f));
    }
    Value v = make_map(std::move(items));
    if (m_check_data) {
        check_data(v);
    }
    return v;
}

// Builds a function pointer whose curried list holds one shared cell per captured variable, in the
// order of the captures.
Value Interp::make_closure(const ClosureExpr* c, Frame& f) {
    auto* fn = new FnObj;
    Value result = Value::adopt(Type::FnPtr, fn);
    fn->name = c->def->name;
    fn->def = c->def;
    // The node refers to the program weakly; the lock gives the closure an owning reference, so
    // the program lives at least as long as the closure.
    fn->program = c->program.lock();
    fn->anonymous = true;
    fn->curried.reserve(c->captures.size());
    for (const CaptureSource& src : c->captures) {
        Value* var = nullptr;
        if (!src.dynamic) {
            var = &f.slots[src.slot];
        } else {
            bool constant = false;
            // The constant flag is not needed here and is dropped.
            var = find_var(src.name, f, constant);
        }
        if (var == nullptr) {
            // Nothing of that name exists where the closure is made: reading or
            // setting it in the closure finds no variable.
            Value cell = make_shared_cell(Value(), m_engine.cells);
            shared_obj(cell)->missing = true;
            // The placeholder keeps positions aligned: if the second of three captures is missing,
            // the list still has 3 entries and the third stays third.
            fn->curried.push_back(std::move(cell));
            continue;
        }
        // The variable becomes shared: it and the closure hold the same cell.
        if (var->raw_type() != Type::Shared) {
            *var = make_shared_cell(std::move(*var), m_engine.cells);
        }
        // The cell itself is copied, not its content, so an assignment on either side is seen by
        // the other. A variable that was already shared keeps its cell, and so several closures
        // over it work on the same value.
        fn->curried.push_back(*var);
    }
    // Charged last, when the curried list is complete.
    charge_fn(fn);
    return result;
}

}  // namespace rhai::detail
