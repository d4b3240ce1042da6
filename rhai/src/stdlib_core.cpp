// Standard library: conversions to text, function pointers and ranges.
#include <cmath>

#include "stdlib.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

Value to_string(Interp&, Value** a) { return make_string(a[0]->to_string()); }
Value to_debug(Interp&, Value** a) { return make_string(a[0]->to_debug()); }

Value fn_name(Interp&, Value** a) { return make_string(fn_obj(*a[0])->name); }
Value fn_is_anonymous(Interp&, Value** a) { return Value(fn_obj(*a[0])->anonymous); }

Value range_start(Interp&, Value** a) { return Value(range_obj(*a[0])->start); }
Value range_end(Interp&, Value** a) { return Value(range_obj(*a[0])->end); }
Value range_inclusive(Interp&, Value** a) { return Value(range_obj(*a[0])->inclusive); }
Value range_exclusive(Interp&, Value** a) { return Value(!range_obj(*a[0])->inclusive); }
Value range_is_empty(Interp&, Value** a) {
    const RangeObj* r = range_obj(*a[0]);
    return Value(r->inclusive ? r->start > r->end : r->start >= r->end);
}
Value range_contains(Interp&, Value** a) {
    const RangeObj* r = range_obj(*a[0]);
    const std::int64_t x = int_arg(a, 1);
    return Value(x >= r->start && (r->inclusive ? x <= r->end : x < r->end));
}

Value range2(Interp&, Value** a) { return make_range(int_arg(a, 0), int_arg(a, 1), false); }

Value range3(Interp& in, Value** a) {
    if (int_arg(a, 2) == 0) {
        in.raise(ErrorKind::Runtime, "The step of a range cannot be zero");
    }
    auto* it = new IterObj;
    it->kind = IterObj::Kind::StepInt;
    it->from = int_arg(a, 0);
    it->to = int_arg(a, 1);
    it->step = int_arg(a, 2);
    return Value::adopt(Type::Iterator, it);
}

Value range_float(Interp& in, Value** a) {
    const double step = float_arg(a, 2);
    if (step == 0 || !std::isfinite(step)) {
        in.raise(ErrorKind::Runtime, "The step of a range must be a finite number other than zero");
    }
    auto* it = new IterObj;
    it->kind = IterObj::Kind::StepFloat;
    it->ffrom = float_arg(a, 0);
    it->fto = float_arg(a, 1);
    it->fstep = step;
    return Value::adopt(Type::Iterator, it);
}

}  // namespace

void register_core(NativeTable& t) {
    def(t, "to_string", {ANY}, to_string);
    def(t, "to_debug", {ANY}, to_debug);
    for (const char* name : {"name", "get$name"}) {
        def(t, name, {FNP}, fn_name);
    }
    for (const char* name : {"is_anonymous", "get$is_anonymous"}) {
        def(t, name, {FNP}, fn_is_anonymous);
    }
    for (const char* name : {"start", "get$start"}) {
        def(t, name, {RNG}, range_start);
    }
    for (const char* name : {"end", "get$end"}) {
        def(t, name, {RNG}, range_end);
    }
    for (const char* name : {"is_inclusive", "get$is_inclusive"}) {
        def(t, name, {RNG}, range_inclusive);
    }
    for (const char* name : {"is_exclusive", "get$is_exclusive"}) {
        def(t, name, {RNG}, range_exclusive);
    }
    for (const char* name : {"is_empty", "get$is_empty"}) {
        def(t, name, {RNG}, range_is_empty);
    }
    def(t, "contains", {RNG, INT}, range_contains);
    def(t, "range", {INT, INT}, range2);
    def(t, "range", {INT, INT, INT}, range3);
    def(t, "range", {FLT, FLT, FLT}, range_float);
}

}  // namespace rhai::detail
