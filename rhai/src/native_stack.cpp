// Reads the calling thread's stack from the thread library (the main thread's too,
// which glibc derives from its mapping and the stack limit).
#include "native_stack.hpp"

#include "rhai/engine.hpp"

#include <pthread.h>

#include <algorithm>

namespace rhai::detail {

namespace {

// When the thread library cannot tell: as much as any thread of ours has.
constexpr std::size_t k_assumed = 1024 * 1024;

StackBounds read_bounds() noexcept {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t low = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
            low = reinterpret_cast<std::uintptr_t>(addr);
        }
        pthread_attr_destroy(&attr);
    }
    if (low == 0 || low >= here) {
        low = here > k_assumed ? here - k_assumed : 0;
    }
    // The guard page and what lies between the stack's end and here count as gone.
    const std::size_t room = here - low;
    const std::size_t reserve = std::min(k_stack_reserve, room / 2);
    return {low + reserve, room - reserve};
}

}  // namespace

// Some 4000 levels: the limits' deepest script (64 call levels of functions
// nested 32 deep) fits with room to spare, and no deeper tree.
constexpr std::size_t k_script_levels = 4096;

const StackBounds& thread_stack() noexcept {
    thread_local const StackBounds bounds = read_bounds();
    return bounds;
}

}  // namespace rhai::detail

std::size_t rhai::script_thread_stack_size() noexcept {
    using namespace rhai::detail;
    return k_script_levels * k_level_bytes + k_stack_reserve;
}
