// Cycle collection for captured variables. Reference counting frees everything
// except cycles, and a cycle needs a cell (a captured variable), since every
// other value is copied on write. So the collector starts from the live cells:
// it walks what they reach, counts for each object the references found inside
// that walk, and treats an object with more references than that as held from
// outside (a variable, the scope, the host). What such objects reach stays; the
// cells that are left are emptied, which lets reference counting free the rest.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "objects.hpp"

namespace rhai::detail {

namespace {

bool is_container(Type t) { return t == Type::Array || t == Type::Map || t == Type::FnPtr || t == Type::Shared; }

template <class F>
void each_child(Object* o, Type t, F f) {
    auto visit = [&](const Value& v) {
        if (is_container(v.raw_type())) {
            f(v.object(), v.raw_type());
        }
    };
    switch (t) {
    case Type::Array:
        for (const Value& v : static_cast<ArrObj*>(o)->items) {
            visit(v);
        }
        break;
    case Type::Map:
        static_cast<MapObj*>(o)->items.each([&](const std::string&, const Value& v) { visit(v); });
        break;
    case Type::FnPtr:
        for (const Value& v : static_cast<FnObj*>(o)->curried) {
            visit(v);
        }
        break;
    case Type::Shared:
        visit(static_cast<SharedObj*>(o)->value);
        break;
    default:
        break;
    }
}

struct Info {
    Type type;
    std::uint32_t inside = 0;  // references from objects of the walk
    bool held = false;
};

}  // namespace

SharedObj::SharedObj(std::shared_ptr<CellList> owner) : list(std::move(owner)) {
    next = list->head;
    if (next != nullptr) {
        next->prev = this;
    }
    list->head = this;
}

SharedObj::~SharedObj() {
    if (prev != nullptr) {
        prev->next = next;
    } else {
        list->head = next;
    }
    if (next != nullptr) {
        next->prev = prev;
    }
}

void collect_cycles(CellList& list) {
    if (list.head == nullptr) {
        return;
    }
    std::unordered_map<Object*, Info> seen;
    std::vector<Object*> pending;
    for (SharedObj* c = list.head; c != nullptr; c = c->next) {
        if (seen.emplace(c, Info{Type::Shared}).second) {
            pending.push_back(c);
        }
    }
    // Everything the cells reach, with the references found on the way.
    while (!pending.empty()) {
        Object* o = pending.back();
        pending.pop_back();
        each_child(o, seen.at(o).type, [&](Object* child, Type t) {
            auto [it, added] = seen.emplace(child, Info{t});
            ++it->second.inside;
            if (added) {
                pending.push_back(child);
            }
        });
    }
    // Held from outside, and what those reach.
    for (auto& [o, info] : seen) {
        if (o->refs > info.inside) {
            info.held = true;
            pending.push_back(o);
        }
    }
    while (!pending.empty()) {
        Object* o = pending.back();
        pending.pop_back();
        each_child(o, seen.at(o).type, [&](Object* child, Type) {
            Info& info = seen.at(child);
            if (!info.held) {
                info.held = true;
                pending.push_back(child);
            }
        });
    }
    // The rest only holds itself: empty its cells.
    std::vector<Value> garbage;
    for (auto& [o, info] : seen) {
        if (!info.held && info.type == Type::Shared) {
            garbage.push_back(std::move(static_cast<SharedObj*>(o)->value));
        }
    }
    garbage.clear();
}

void release_values(std::vector<Value>& values) {
    // The cell lists that these values reach.
    std::vector<std::shared_ptr<CellList>> lists;
    std::unordered_map<Object*, bool> seen;
    std::vector<std::pair<Object*, Type>> pending;
    for (const Value& v : values) {
        if (is_container(v.raw_type()) && seen.emplace(v.object(), true).second) {
            pending.emplace_back(v.object(), v.raw_type());
        }
    }
    while (!pending.empty()) {
        const auto [o, t] = pending.back();
        pending.pop_back();
        if (t == Type::Shared) {
            const auto& list = static_cast<SharedObj*>(o)->list;
            if (std::find(lists.begin(), lists.end(), list) == lists.end()) {
                lists.push_back(list);
            }
        }
        each_child(o, t, [&](Object* child, Type ct) {
            if (seen.emplace(child, true).second) {
                pending.emplace_back(child, ct);
            }
        });
    }
    values.clear();
    for (const auto& list : lists) {
        collect_cycles(*list);
    }
}

}  // namespace rhai::detail
