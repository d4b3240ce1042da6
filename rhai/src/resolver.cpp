// Slot numbering and closure captures for the parser.
#include "resolver.hpp"

#include <algorithm>
#include <cassert>

namespace rhai::detail {

void Resolver::begin_function(bool closure) {
    Context ctx;
    ctx.closure = closure;
    m_stack.push_back(std::move(ctx));
}

Resolver::FunctionInfo Resolver::end_function() {
    Context& ctx = m_stack.back();
    FunctionInfo info;
    info.capture_count = static_cast<std::uint32_t>(ctx.captures.size());
    info.slot_count = ctx.max_slot + info.capture_count;
    // Captured variables take the first slots; everything else moves up.
    for (const Fixup& f : ctx.fixups) {
        if (!f.capture) {
            *f.field += info.capture_count;
        }
    }
    info.captures = std::move(ctx.captures);
    m_stack.pop_back();
    return info;
}

Resolver::Mark Resolver::begin_block() const noexcept {
    const Context& ctx = m_stack.back();
    return {ctx.locals.size(), ctx.next_slot};
}

std::pair<std::uint32_t, std::uint32_t> Resolver::end_block(const Mark& mark) {
    Context& ctx = m_stack.back();
    const std::uint32_t end = ctx.next_slot;
    ctx.locals.resize(mark.locals);
    ctx.next_slot = mark.slot;
    return {mark.slot, end};
}

Resolver::Ref Resolver::declare(const std::string& name, bool constant, std::int32_t value) {
    Context& ctx = m_stack.back();
    const std::uint32_t slot = ctx.next_slot++;
    ctx.max_slot = std::max(ctx.max_slot, ctx.next_slot);
    ctx.locals.push_back({name, slot, constant, value});
    Ref ref;
    ref.kind = Ref::Kind::Local;
    ref.index = slot;
    ref.constant = constant;
    return ref;
}

Resolver::Ref Resolver::lookup_in(std::size_t ctx_index, const std::string& name) {
    Context& ctx = m_stack[ctx_index];
    for (auto it = ctx.locals.rbegin(); it != ctx.locals.rend(); ++it) {
        if (it->name == name) {
            return {Ref::Kind::Local, it->slot,
                    it->constant,     false,
                    it->value,        static_cast<std::size_t>(ctx.locals.rend() - it) - 1};
        }
    }
    if (!ctx.closure) {
        return {};
    }
    for (std::size_t k = 0; k < ctx.captures.size(); ++k) {
        if (ctx.captures[k].name == name) {
            return {Ref::Kind::Capture, static_cast<std::uint32_t>(k), ctx.captures[k].outer.constant,
                    ctx.captures[k].maybe_missing};
        }
    }
    Capture cap;
    cap.name = name;
    if (ctx_index > 0) {
        cap.outer = lookup_in(ctx_index - 1, name);
    }
    cap.dynamic = cap.outer.kind == Ref::Kind::Free;
    cap.maybe_missing = cap.dynamic || cap.outer.maybe_missing;
    ctx.captures.push_back(std::move(cap));
    return {Ref::Kind::Capture, static_cast<std::uint32_t>(ctx.captures.size() - 1), ctx.captures.back().outer.constant,
            ctx.captures.back().maybe_missing};
}

Resolver::Ref Resolver::lookup(const std::string& name) { return lookup_in(m_stack.size() - 1, name); }

void Resolver::bind(std::uint32_t& field, const Ref& ref) {
    assert(ref.kind != Ref::Kind::Free);
    field = ref.index;
    Context& ctx = m_stack.back();
    if (ctx.closure) {
        ctx.fixups.push_back({&field, ref.kind == Ref::Kind::Capture});
    }
}

std::uint32_t Resolver::scope_size() const {
    const Context& ctx = m_stack.back();
    std::vector<const std::string*> names;
    for (const Capture& c : ctx.captures) {
        names.push_back(&c.name);
    }
    for (const Local& l : ctx.locals) {
        names.push_back(&l.name);
    }
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    const auto end =
        std::unique(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a == *b; });
    return static_cast<std::uint32_t>(end - names.begin());
}

std::vector<Resolver::Visible> Resolver::visible() const {
    std::vector<Visible> out;
    const Context& ctx = m_stack.back();
    for (std::size_t k = 0; k < ctx.captures.size(); ++k) {
        out.push_back({ctx.captures[k].name,
                       {Ref::Kind::Capture, static_cast<std::uint32_t>(k), ctx.captures[k].outer.constant}});
    }
    for (const Local& l : ctx.locals) {
        out.push_back({l.name, {Ref::Kind::Local, l.slot, l.constant}});
    }
    return out;
}

}  // namespace rhai::detail
