// Standard library: arrays. Functions that take a function take a function
// pointer or a function's name; predicates that accept two parameters also get
// the item's position.
#include <algorithm>
#include <cmath>

#include "stdlib.hpp"

namespace rhai::detail {

using namespace lib;

// The size limit is tested against the length after the push, before anything is changed. The item
// is copied out of its argument first, so that pushing an array into itself inserts the array as
// it was before the call.
Value lib::array_push(Interp& in, Value** a) {
    if (in.checks_data()) {
        in.check_array_size(arr_arg(a, 0).size() + 1);
    }
    Value item = *a[1];
    push_item(*a[0], std::move(item));
    return {};
}

namespace {

// Registers one function twice, under its plain name and under that name with get$ in front, so
// both forms give the same answer. The first call has to copy params, because the second one moves
// them away.
void def_prop(NativeTable& t, const std::string& name, std::vector<ParamKind> params, BuiltinFn fn) {
    def(t, name, params, fn);
    def(t, "get$" + name, std::move(params), fn);
}

// The length is signed so that it can be added to a negative position and compared with it. With
// an unsigned length, -1 would turn into a huge number before the range tests.
std::int64_t size_of(Value** a) { return static_cast<std::int64_t>(arr_arg(a, 0).size()); }
Array& items_mut(Value** a) { return array_mut(*a[0]); }

Value arr_len(Interp&, Value** a) { return Value(size_of(a)); }
Value arr_is_empty(Interp&, Value** a) { return Value(arr_arg(a, 0).empty()); }

// A negative position counts from the end: with 5 items, -1 becomes 4 and is found, while -6
// becomes -1 and is out of range. Out of range is no error here; the caller gets a default Value.
// Adding n cannot overflow, because it is added to negative numbers only.
Value arr_get(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += n;
    }
    return pos < 0 || pos >= n ? Value() : arr_arg(a, 0)[static_cast<std::size_t>(pos)];
}

// Follows the position rule of arr_get, but a position outside the array makes the call do
// nothing. The array is not fetched for writing in that case.
Value arr_set(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += n;
    }
    if (pos >= 0 && pos < n) {
        items_mut(a)[static_cast<std::size_t>(pos)] = *a[2];
    }
    return {};
}

// The limit is checked against the combined length before any item is added, so two arrays that
// are each within the limit can still be refused together.
Value arr_append(Interp& in, Value** a) {
    if (in.checks_data()) {
        in.check_array_size(arr_arg(a, 0).size() + arr_arg(a, 1).size());
    }
    append_items(*a[0], *a[1]);
    return {};
}

Value arr_insert(Interp& in, Value** a) {
    if (in.checks_data()) {
        in.check_array_size(arr_arg(a, 0).size() + 1);
    }
    // The position has to end up between 0 and the size, both included, since it is added to
    // begin(). A position equal to the size inserts at the end.
    const std::int64_t pos = start_of(int_arg(a, 1), size_of(a));
    // Copied before the array is opened for writing, so nothing done to the array from here on can
    // alter what gets inserted.
    Value item = *a[2];
    Array& items = items_mut(a);
    items.insert(items.begin() + pos, std::move(item));
    return {};
}

Value arr_pop(Interp&, Value** a) {
    // This test must come first, because back() on an empty vector is undefined. An empty array
    // gives a default Value and stays as it is.
    if (arr_arg(a, 0).empty()) {
        return {};
    }
    Array& items = items_mut(a);
    Value v = std::move(items.back());
    items.pop_back();
    return v;
}

Value arr_shift(Interp&, Value** a) {
    if (arr_arg(a, 0).empty()) {
        return {};
    }
    Array& items = items_mut(a);
    Value v = std::move(items.front());
    // Erasing the front moves all the remaining items down by one, so the cost grows with the
    // length, unlike arr_pop, which works at the end.
    items.erase(items.begin());
    return v;
}

// Shared by the extract forms; they differ only in how they build the span. The span must satisfy
// 0 <= begin <= end <= size, as no further check is made before the iterators are formed. The
// items are copied and the source array stays unchanged.
Value extract_span(Value** a, Span sp) {
    const Array& items = arr_arg(a, 0);
    return make_array(Array(items.begin() + sp.begin, items.begin() + sp.end));
}
Value arr_extract(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    // The whole length is passed as the number of items wanted, which means "all the rest";
    // span_of has to cut it at the end of the array.
    return extract_span(a, span_of(int_arg(a, 1), n, n));
}
Value arr_extract_len(Interp&, Value** a) { return extract_span(a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a))); }
Value arr_extract_range(Interp&, Value** a) { return extract_span(a, span_of_range(*range_obj(*a[1]), size_of(a))); }

Value arr_remove(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += n;
    }
    // The position has already been counted from the end if it was negative, so this one test
    // covers both sides. A miss returns a default Value and removes nothing.
    if (pos < 0 || pos >= n) {
        return {};
    }
    Array& items = items_mut(a);
    // The item is moved out before erase closes the gap; afterwards the same index belongs to the
    // next item.
    Value v = std::move(items[static_cast<std::size_t>(pos)]);
    items.erase(items.begin() + pos);
    return v;
}

Value arr_reverse(Interp&, Value** a) {
    Array& items = items_mut(a);
    std::reverse(items.begin(), items.end());
    return {};
}

Value arr_pad(Interp& in, Value** a) {
    const std::int64_t target = int_arg(a, 1);
    // Padding never shortens an array. This early return also keeps negative targets out: past it,
    // target is greater than a size that is at least 0, so the casts to size_t below cannot wrap.
    if (target <= size_of(a)) {
        return {};
    }
    if (in.checks_data()) {
        in.check_array_size(static_cast<std::size_t>(target));
    }
    // The limit above looks at the final length, whereas the charge covers just the growth:
    // padding 3 items to 10 charges 7 * 16 = 112.
    in.charge_bytes((static_cast<std::size_t>(target) - static_cast<std::size_t>(size_of(a))) * 16);
    const Value item = *a[2];
    items_mut(a).resize(static_cast<std::size_t>(target), item);
    return {};
}

// The slot gets a new empty array instead of having its items erased, so the old array need not be
// opened for writing just to be emptied.
Value arr_clear(Interp&, Value** a) {
    *a[0] = make_array({});
    return {};
}

Value arr_truncate(Interp&, Value** a) {
    // A negative length counts as 0 and so empties the array. A length at or above the size falls
    // through the test below, as resize would otherwise add items.
    const std::int64_t keep = std::max<std::int64_t>(int_arg(a, 1), 0);
    if (keep < size_of(a)) {
        items_mut(a).resize(static_cast<std::size_t>(keep));
    }
    return {};
}

// The counterpart of arr_truncate: it keeps the last items instead of the first. With 5 items and
// keep = 2, the first 5 - 2 = 3 are erased.
Value arr_chop(Interp&, Value** a) {
    const std::int64_t keep = std::max<std::int64_t>(int_arg(a, 1), 0);
    const std::int64_t n = size_of(a);
    if (keep < n) {
        Array& items = items_mut(a);
        items.erase(items.begin(), items.begin() + (n - keep));
    }
    return {};
}

Value arr_split(Interp&, Value** a) {
    const std::int64_t pos = start_of(int_arg(a, 1), size_of(a));
    Array& items = items_mut(a);
    // The tail is moved, not copied, so the items from pos on are left empty-handed until the
    // resize below drops them. For [1, 2, 3, 4, 5] and pos = 2 the array keeps [1, 2] and [3, 4,
    // 5] is returned. A pos equal to the size returns an empty array.
    Array tail(std::make_move_iterator(items.begin() + pos), std::make_move_iterator(items.end()));
    items.resize(static_cast<std::size_t>(pos));
    return make_array(std::move(tail));
}

// Removes [begin, end) and returns the removed items.
Value drain_span(Value** a, Span sp) {
    Array& items = items_mut(a);
    // The items have to be moved out before the erase, which closes the gap over them. For [10,
    // 20, 30, 40] and the span 1 to 3, [20, 30] is returned and [10, 40] stays.
    Array removed(std::make_move_iterator(items.begin() + sp.begin), std::make_move_iterator(items.begin() + sp.end));
    items.erase(items.begin() + sp.begin, items.begin() + sp.end);
    return make_array(std::move(removed));
}
Value arr_drain_len(Interp&, Value** a) { return drain_span(a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a))); }
Value arr_drain_range(Interp&, Value** a) { return drain_span(a, span_of_range(*range_obj(*a[1]), size_of(a))); }

// Keeps [begin, end) and returns the rest.
Value retain_span(Value** a, Span sp) {
    // Works in two passes over the same vector: the loop moves out the items outside the span,
    // then kept takes those inside it, so no item is moved twice. With [10, 20, 30, 40] and the
    // span 1 to 3, removed gets [10, 40] and kept gets [20, 30]. An empty span returns the whole
    // content and leaves an empty array.
    Array& items = items_mut(a);
    Array removed;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(items.size()); ++i) {
        if (i < sp.begin || i >= sp.end) {
            removed.push_back(std::move(items[static_cast<std::size_t>(i)]));
        }
    }
    Array kept(std::make_move_iterator(items.begin() + sp.begin), std::make_move_iterator(items.begin() + sp.end));
    items = std::move(kept);
    return make_array(std::move(removed));
}
Value arr_retain_len(Interp&, Value** a) { return retain_span(a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a))); }
Value arr_retain_range(Interp&, Value** a) { return retain_span(a, span_of_range(*range_obj(*a[1]), size_of(a))); }

// Replaces the span with the items of another array; the two lengths may differ. An empty span
// makes it a plain insertion, and an empty replacement makes it a plain removal whose items are
// not returned.
Value splice_span(Interp& in, Value** a, Span sp, const Array& with) {
    if (in.checks_data()) {
        // Computes the length after the replacement: 5 items, 2 replaced by 4, give 5 - 2 + 4 = 7.
        // Subtracting first cannot go below zero, since the span lies inside the array.
        in.check_array_size(arr_arg(a, 0).size() - static_cast<std::size_t>(sp.end - sp.begin) + with.size());
    }
    // The replacement may be the very array being changed. Without this copy the erase below would
    // alter it, and a vector cannot insert a range of its own elements.
    const Array insert = with;
    Array& items = items_mut(a);
    items.erase(items.begin() + sp.begin, items.begin() + sp.end);
    items.insert(items.begin() + sp.begin, insert.begin(), insert.end());
    return {};
}
Value arr_splice(Interp& in, Value** a) {
    return splice_span(in, a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a)), arr_arg(a, 3));
}
Value arr_splice_range(Interp& in, Value** a) {
    return splice_span(in, a, span_of_range(*range_obj(*a[1]), size_of(a)), arr_arg(a, 2));
}

// Calls a predicate or mapper for an item: with `this` bound to the item when
// the function takes no parameter, else with the item, and its position when it
// takes two.
Value call_item(Interp& in, const Value& fn, int arity, const Value& item, std::size_t index) {
    if (arity == 0) {
        // A copy is bound to `this`, so a function that assigns to `this` does not change the
        // array; arr_for_each is the one meant for changes in place.
        Value self = item;
        return in.call_value(fn, nullptr, 0, &self);
    }
    Value args[2] = {item, Value(static_cast<std::int64_t>(index))};
    // An arity other than 0 or 2 gets just the item, so a function with an unsuitable parameter
    // count reaches call_value with one argument.
    return in.call_value(fn, args, arity == 2 ? 2 : 1);
}

Value arr_filter(Interp& in, Value** a) {
    // The loop reads through source and fn, Values of their own, instead of the argument slots, so
    // the items reference does not hang on *a[0] while script code runs. The other functions here
    // that take a callback and read items by reference do the same.
    const Value source = *a[0];
    const Value fn = *a[1];
    // Asked once, ahead of the loop, since the arity of the function decides how call_item passes
    // the item in all rounds.
    const int arity = in.callable_arity(fn);
    Array out;
    const Array& items = arr_obj(source)->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (truth(in, call_item(in, fn, arity, items[i], i))) {
            out.push_back(items[i]);
        }
    }
    return make_array(std::move(out));
}

Value arr_map(Interp& in, Value** a) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    Array out;
    const Array& items = arr_obj(source)->items;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.push_back(call_item(in, fn, arity, items[i], i));
    }
    return make_array(std::move(out));
}

// Stops at the first accepted item, so the function may not run for the later ones. An empty array
// gives false, while arr_all gives true for it.
Value arr_some(Interp& in, Value** a) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    const Array& items = arr_obj(source)->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (truth(in, call_item(in, fn, arity, items[i], i))) {
            return Value(true);
        }
    }
    return Value(false);
}

Value arr_all(Interp& in, Value** a) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    const Array& items = arr_obj(source)->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!truth(in, call_item(in, fn, arity, items[i], i))) {
            return Value(false);
        }
    }
    return Value(true);
}

// The opposite of arr_some, with the same early stop; an empty array gives true. Reading the raw
// bool is valid because arr_some returns nothing but booleans.
Value arr_none(Interp& in, Value** a) { return Value(!arr_some(in, a).raw_bool()); }

// The accumulator takes (sum), with `this` bound to the item, or (sum, item) or
// (sum, item, position).
Value reduce_impl(Interp& in, Value** a, Value acc, bool reverse) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    const Array& items = arr_obj(source)->items;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // Going backwards changes the order of the visits, not the numbering: with 3 items, k = 0
        // visits i = 2, and the function is told position 2.
        const std::size_t i = reverse ? items.size() - 1 - k : k;
        if (arity == 1) {
            Value self = items[i];
            // The sum is moved into the call and replaced by its result, so a large accumulator is
            // not duplicated in each round. acc must not be read between these two statements.
            Value args[1] = {std::move(acc)};
            acc = in.call_value(fn, args, 1, &self);
            continue;
        }
        Value args[3] = {std::move(acc), items[i], Value(static_cast<std::int64_t>(i))};
        acc = in.call_value(fn, args, arity == 3 ? 3 : 2);
    }
    // For an empty array this is the starting value, untouched. The forms without an initial value
    // start from a default Value, not from the first item, so the function is called for the first
    // item too.
    return acc;
}
Value arr_reduce(Interp& in, Value** a) { return reduce_impl(in, a, Value(), false); }
Value arr_reduce_init(Interp& in, Value** a) { return reduce_impl(in, a, *a[2], false); }
Value arr_reduce_rev(Interp& in, Value** a) { return reduce_impl(in, a, Value(), true); }
Value arr_reduce_rev_init(Interp& in, Value** a) { return reduce_impl(in, a, *a[2], true); }

Value arr_contains(Interp& in, Value** a) {
    const Value source = *a[0];
    return Value(in.contains(source, *a[1], Pos{}));
}

Value index_of_value(Interp& in, Value** a, std::int64_t start) {
    const Value source = *a[0];
    const Array& items = arr_obj(source)->items;
    // When start_of yields the size, the loop does not run and the answer is -1, as for an empty
    // array. The index returned counts from the front of the array, not from the starting point.
    for (auto i = start_of(start, static_cast<std::int64_t>(items.size())); i < static_cast<std::int64_t>(items.size());
         ++i) {
        if (in.equals(items[static_cast<std::size_t>(i)], *a[1], Pos{})) {
            return Value(i);
        }
    }
    return Value(std::int64_t{-1});
}
// The predicate form of index_of_value, with the same start rule and the same -1 for no match. It
// is reached directly for function pointers, and through names_predicate for strings.
Value index_of_fn(Interp& in, Value** a, std::int64_t start) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    const Array& items = arr_obj(source)->items;
    for (auto i = start_of(start, static_cast<std::int64_t>(items.size())); i < static_cast<std::int64_t>(items.size());
         ++i) {
        if (truth(in, call_item(in, fn, arity, items[static_cast<std::size_t>(i)], static_cast<std::size_t>(i)))) {
            return Value(i);
        }
    }
    return Value(std::int64_t{-1});
}
Value arr_index_of_fn(Interp& in, Value** a) { return index_of_fn(in, a, 0); }
Value arr_index_of_fn_from(Interp& in, Value** a) { return index_of_fn(in, a, int_arg(a, 2)); }

// A string names the predicate when the script has a function of that name that
// can take an item (and its position); otherwise it is a value searched for.
bool names_predicate(Interp& in, const Value& needle) {
    if (flat(needle).raw_type() != Type::String) {
        return false;
    }
    const std::string_view name = str_view(flat(needle));
    // Looks for one and then for two parameters, the shapes call_item can serve with the item as
    // an argument. A function of that name without parameters does not count, so the string is
    // then searched for as a value.
    return in.program().find(name, 1) != nullptr || in.program().find(name, 2) != nullptr;
}
Value arr_index_of(Interp& in, Value** a) {
    return names_predicate(in, *a[1]) ? index_of_fn(in, a, 0) : index_of_value(in, a, 0);
}
Value arr_index_of_from(Interp& in, Value** a) {
    return names_predicate(in, *a[1]) ? index_of_fn(in, a, int_arg(a, 2)) : index_of_value(in, a, int_arg(a, 2));
}

// find: the first item the predicate accepts; find_map: the first result of the
// function that is not ().
Value find_impl(Interp& in, Value** a, std::int64_t start, bool map) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    const Array& items = arr_obj(source)->items;
    for (auto i = start_of(start, static_cast<std::int64_t>(items.size())); i < static_cast<std::int64_t>(items.size());
         ++i) {
        const Value& item = items[static_cast<std::size_t>(i)];
        const Value r = call_item(in, fn, arity, item, static_cast<std::size_t>(i));
        if (map) {
            // In map mode a unit result means "go on", whatever the item was. The first other
            // result is returned itself, not the item that led to it.
            if (flat(r).raw_type() != Type::Unit) {
                return flat(r);
            }
        } else if (truth(in, r)) {
            return item;
        }
    }
    // Reached when nothing matched. A plain find that accepts a unit item gives the same answer,
    // so a caller who must tell the two apart needs index_of.
    return {};
}
Value arr_find(Interp& in, Value** a) { return find_impl(in, a, 0, false); }
Value arr_find_from(Interp& in, Value** a) { return find_impl(in, a, int_arg(a, 2), false); }
Value arr_find_map(Interp& in, Value** a) { return find_impl(in, a, 0, true); }
Value arr_find_map_from(Interp& in, Value** a) { return find_impl(in, a, int_arg(a, 2), true); }

// Each item bound to `this` in turn, changed in place, with its position as the
// argument when the function takes one.
Value arr_for_each(Interp& in, Value** a) {
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    // The size is read again in each round because the function may change the array. Items it
    // appends are visited as well, and a shortened array ends the loop early.
    for (std::size_t i = 0; i < arr_arg(a, 0).size(); ++i) {
        // The item leaves the array for the call (which may change the array
        // itself) and goes back where it was, if that place still exists.
        Value item = std::move(array_mut(*a[0])[i]);
        Value index(static_cast<std::int64_t>(i));
        // The item goes back in a destructor so that it also returns when the call throws;
        // otherwise a hole would stay in the array. put_back is declared after item, hence
        // destroyed before it, and so the reference it holds is still valid.
        struct PutBack {
            Value** a;
            std::size_t i;
            Value& item;
            ~PutBack() {
                // The slot may hold something else after the call, or a shorter array. Both are
                // tested before writing, and the array is fetched anew, as an earlier reference
                // could be out of date.
                if (a[0]->raw_type() == Type::Array && i < arr_obj(*a[0])->items.size()) {
                    array_mut(*a[0])[i] = std::move(item);
                }
            }
        } put_back{a, i, item};
        (void)in.call_value(fn, &index, arity == 1 ? 1 : 0, &item);
    }
    return {};
}

// Pairs of items of two arrays, as long as the shorter one, mapped by a function
// of (first, second) or (first, second, position).
Value arr_zip(Interp& in, Value** a) {
    const Value first = *a[0];
    const Value second = *a[1];
    const Value fn = *a[2];
    const int arity = in.callable_arity(fn);
    const Array& x = arr_obj(first)->items;
    const Array& y = arr_obj(second)->items;
    Array out;
    const std::size_t n = std::min(x.size(), y.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The position is put into the argument list in any case, but the count passed below hides
        // it from functions that do not take three parameters.
        Value args[3] = {x[i], y[i], Value(static_cast<std::int64_t>(i))};
        out.push_back(in.call_value(fn, args, arity == 3 ? 3 : 2));
    }
    return make_array(std::move(out));
}

// drain(fn) removes the items the predicate accepts; retain(fn) keeps them. The
// array changes only when every call succeeded.
Value partition(Interp& in, Value** a, bool keep_accepted) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    const Array& items = arr_obj(source)->items;
    // Both lists are built from copies while source stays whole, and the slot is assigned after
    // the loop, so a throwing predicate leaves the array alone. With "greater than 2" on [1, 2,
    // 3], drain leaves [1, 2] and returns [3]; retain leaves [3] and returns [1, 2].
    Array kept;
    Array removed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool accepted = truth(in, call_item(in, fn, arity, items[i], i));
        (accepted == keep_accepted ? kept : removed).push_back(items[i]);
    }
    *a[0] = make_array(std::move(kept));
    return make_array(std::move(removed));
}
Value arr_drain_fn(Interp& in, Value** a) { return partition(in, a, false); }
Value arr_retain_fn(Interp& in, Value** a) { return partition(in, a, true); }

Value arr_dedup(Interp& in, Value** a) {
    const Value source = *a[0];
    const Array& items = arr_obj(source)->items;
    Array out;
    for (const Value& item : items) {
        // Just neighbours are compared, so [1, 1, 2, 1] becomes [1, 2, 1]. Equal items that lie
        // apart stay unless the array is sorted first.
        if (out.empty() || !in.equals(out.back(), item, Pos{})) {
            out.push_back(item);
        }
    }
    *a[0] = make_array(std::move(out));
    return {};
}

Value arr_dedup_fn(Interp& in, Value** a) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const Array& items = arr_obj(source)->items;
    Array out;
    for (const Value& item : items) {
        if (!out.empty()) {
            // The comparison is with the last item kept, not with the item just before. If the
            // function accepts pairs that differ by at most 1, [1, 2, 3] becomes [1, 3]: 2 is
            // dropped against 1, then 3 is compared with 1 and stays.
            Value args[2] = {out.back(), item};
            if (truth(in, in.call_value(fn, args, 2))) {
                continue;
            }
        }
        out.push_back(item);
    }
    *a[0] = make_array(std::move(out));
    return {};
}

// A stable merge sort whose indexes never leave the array, whatever the
// comparison answers (the standard sorts assume a consistent ordering).
template <class Less>
void merge_sort(Array& items, Less less) {
    const std::size_t n = items.size();
    Array buffer(n);
    // Each pass merges neighbouring sorted runs of width items into runs twice as long. Five items
    // need the widths 1, 2 and 4. An array of at most one item makes no pass, so the comparison is
    // never called for it.
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are cut at n, so the last run may be short or have no partner. With n =
            // 5 and width = 1, lo = 4 gives mid = hi = 5, and the single item is merely copied
            // across.
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo;
            std::size_t j = mid;
            std::size_t k = lo;
            while (i < mid && j < hi) {
                // The right item goes first only when it is strictly less; on a tie the left one
                // does, which is what keeps equal items in their order.
                buffer[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
            }
            while (i < mid) {
                buffer[k++] = items[i++];
            }
            while (j < hi) {
                buffer[k++] = items[j++];
            }
        }
        // The pass wrote its result to buffer, and the swap makes it the input of the next. That
        // is why leftover runs must be copied too: buffer has to be complete here.
        items.swap(buffer);
    }
}

Value arr_sort_fn(Interp& in, Value** a) {
    const Value fn = *a[1];
    // Sorted on a copy, so that a failing comparison leaves the array as it was.
    Array items = arr_obj(*a[0])->items;
    merge_sort(items, [&](const Value& x, const Value& y) {
        Value args[2] = {x, y};
        const Value r = in.call_value(fn, args, 2);
        if (flat(r).raw_type() != Type::Int) {
            in.raise(ErrorKind::TypeMismatch,
                     "A sort comparison must return an integer, not " + std::string(type_name_of(flat(r).raw_type())));
        }
        // Negative means that the first argument comes first; zero and positive numbers both count
        // as "not less", and merge_sort finds ties by asking this one question.
        return flat(r).raw_int() < 0;
    });
    *a[0] = make_array(std::move(items));
    return {};
}

// Total order within one comparable type.
bool less_same(const Value& x, const Value& y) {
    switch (x.raw_type()) {
    case Type::Int:
        return x.raw_int() < y.raw_int();
    case Type::Float: {
        const double p = x.raw_float();
        const double q = y.raw_float();
        if (std::isnan(p) || std::isnan(q)) {
            // NaN is placed after all other numbers and equal to itself. Plain < answers false for
            // any pair with NaN, which would break the consistent ordering std::sort relies on.
            return !std::isnan(p) && std::isnan(q);
        }
        return p < q;
    }
    case Type::Char:
        return x.raw_char() < y.raw_char();
    case Type::Bool:
        return !x.raw_bool() && y.raw_bool();
    case Type::String:
        // Strings compare byte by byte, without regard to language or letter case, so "Z" comes
        // before "a".
        return str_view(x) < str_view(y);
    case Type::Timestamp:
        return x.raw_int() < y.raw_int();
    default:
        return false;
    }
}

Value arr_sort(Interp& in, Value** a) {
    const Array& source = arr_arg(a, 0);
    if (source.empty()) {
        return {};
    }
    // The first item sets the type all the others must have; an array mixing Int and Float is
    // refused, not converted.
    const Type t = flat(source.front()).raw_type();
    const bool sortable = t == Type::Int || t == Type::Float || t == Type::Char || t == Type::Bool ||
                          t == Type::String || t == Type::Unit || t == Type::Timestamp;
    // The whole array is checked before the first write, so a type error leaves it as it was. A
    // type that is not sortable fails at the first item, even in an array of one.
    for (const Value& v : source) {
        if (!sortable || flat(v).raw_type() != t) {
            in.raise(ErrorKind::TypeMismatch, "sort() needs an array of values of one comparable type");
        }
    }
    Array& items = items_mut(a);
    // The comparisons below read raw values without calling flat, so each item is first replaced
    // by its flat form.
    for (Value& v : items) {
        v = Value(flat(v));
    }
    if (t == Type::Int) {
        // Integers get a comparison of their own, which spares them the switch on the type that
        // less_same makes for each pair.
        std::sort(items.begin(), items.end(), [](const Value& x, const Value& y) { return x.raw_int() < y.raw_int(); });
    } else {
        std::sort(items.begin(), items.end(), less_same);
    }
    return {};
}

// The order of sort, turned around (NaN first).
Value arr_sort_desc(Interp& in, Value** a) {
    // Does the type check as well; when it raises, the reversal below is not reached and the array
    // keeps its order.
    arr_sort(in, a);
    if (!arr_arg(a, 0).empty()) {
        Array& items = items_mut(a);
        std::reverse(items.begin(), items.end());
    }
    return {};
}

}  // namespace

// One script name can have several entries, told apart by their parameter kinds; drain, for
// example, takes two integers, a range or a function. The trailing true appears on the entries
// whose implementation calls back into script code, so a new function of that sort should pass it
// as well.
void register_arrays(NativeTable& t) {
    def_prop(t, "len", {ARR}, arr_len);
    def_prop(t, "is_empty", {ARR}, arr_is_empty);
    def(t, "get", {ARR, INT}, arr_get);
    def(t, "set", {ARR, INT, ANY}, arr_set);
    def(t, "push", {ARR, ANY}, array_push);
    def(t, "append", {ARR, ARR}, arr_append);
    def(t, "insert", {ARR, INT, ANY}, arr_insert);
    def(t, "pop", {ARR}, arr_pop);
    def(t, "shift", {ARR}, arr_shift);
    def(t, "extract", {ARR, INT}, arr_extract);
    def(t, "extract", {ARR, INT, INT}, arr_extract_len);
    def(t, "extract", {ARR, RNG}, arr_extract_range);
    def(t, "remove", {ARR, INT}, arr_remove);
    def(t, "reverse", {ARR}, arr_reverse);
    def(t, "pad", {ARR, INT, ANY}, arr_pad);
    def(t, "clear", {ARR}, arr_clear);
    def(t, "truncate", {ARR, INT}, arr_truncate);
    def(t, "chop", {ARR, INT}, arr_chop);
    def(t, "split", {ARR, INT}, arr_split);
    def(t, "drain", {ARR, INT, INT}, arr_drain_len);
    def(t, "drain", {ARR, RNG}, arr_drain_range);
    def(t, "retain", {ARR, INT, INT}, arr_retain_len);
    def(t, "retain", {ARR, RNG}, arr_retain_range);
    def(t, "splice", {ARR, INT, INT, ARR}, arr_splice);
    def(t, "splice", {ARR, RNG, ARR}, arr_splice_range);
    def(t, "contains", {ARR, ANY}, arr_contains);
    def(t, "index_of", {ARR, ANY}, arr_index_of);
    def(t, "index_of", {ARR, ANY, INT}, arr_index_of_from);
    def(t, "dedup", {ARR}, arr_dedup);
    def(t, "sort", {ARR}, arr_sort);
    def(t, "sort_desc", {ARR}, arr_sort_desc);
    // A function pointer given to index_of is a predicate, and so is a string that
    // names a script function (see names_predicate); any other value is searched for.
    def(t, "index_of", {ARR, FNP}, arr_index_of_fn, true);
    def(t, "index_of", {ARR, FNP, INT}, arr_index_of_fn_from, true);
    // Each entry is made for a function's name and for a function pointer. index_of is left out
    // because a string given to it may also be a value to search for, which arr_index_of decides
    // at run time.
    for (const ParamKind fk : {STR, FNP}) {
        def(t, "find", {ARR, fk}, arr_find, true);
        def(t, "find", {ARR, fk, INT}, arr_find_from, true);
        def(t, "find_map", {ARR, fk}, arr_find_map, true);
        def(t, "find_map", {ARR, fk, INT}, arr_find_map_from, true);
        def(t, "for_each", {ARR, fk}, arr_for_each, true);
        def(t, "zip", {ARR, ARR, fk}, arr_zip, true);
        def(t, "filter", {ARR, fk}, arr_filter, true);
        def(t, "map", {ARR, fk}, arr_map, true);
        def(t, "some", {ARR, fk}, arr_some, true);
        def(t, "all", {ARR, fk}, arr_all, true);
        def(t, "none", {ARR, fk}, arr_none, true);
        def(t, "reduce", {ARR, fk}, arr_reduce, true);
        def(t, "reduce", {ARR, fk, ANY}, arr_reduce_init, true);
        def(t, "reduce_rev", {ARR, fk}, arr_reduce_rev, true);
        def(t, "reduce_rev", {ARR, fk, ANY}, arr_reduce_rev_init, true);
        def(t, "drain", {ARR, fk}, arr_drain_fn, true);
        def(t, "retain", {ARR, fk}, arr_retain_fn, true);
        def(t, "dedup", {ARR, fk}, arr_dedup_fn, true);
        def(t, "sort", {ARR, fk}, arr_sort_fn, true);
    }
}

}  // namespace rhai::detail
