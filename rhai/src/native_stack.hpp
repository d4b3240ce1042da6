// How much native stack the calling thread has left. The evaluator and the parser
// recurse once per level of a script's tree, and a script can nest without end
// (groups of chains, calls, eval in eval), so both stop with "Stack overflow"
// while a reserve is left, whatever the thread and the build's frame sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rhai::detail {

struct StackBounds {
    // Below this address a script's recursion stops: the stack's end plus the
    // reserve that natives, error reports and unwinding need after the last check.
    std::uintptr_t floor = 0;
    // The usable size above the reserve.
    std::size_t usable = 0;
};

// The calling thread's bounds, read once per thread.
[[nodiscard]] const StackBounds& thread_stack() noexcept;

// True when the caller's frame lies below the floor.
[[gnu::always_inline]] inline bool stack_exhausted(std::uintptr_t floor) noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// Sanitizers make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t k_frame_scale = 4;
#else
inline constexpr std::size_t k_frame_scale = 1;
#endif

// Room left below the last check for natives (sorting, regular expressions,
// formatting), throwing and unwinding.
inline constexpr std::size_t k_stack_reserve = 256 * 1024 * k_frame_scale;

// Nesting levels of the evaluator's one budget on a thread with that usable
// stack: each level (an expression node, a block, a call, an eval) is given
// k_level_bytes, more than the evaluator's path from one level to the next
// takes; where frames are larger still, the floor stops the run instead.
inline constexpr std::size_t k_level_bytes = 2048 * k_frame_scale;
[[nodiscard]] constexpr std::uint32_t nesting_budget(std::size_t usable) noexcept {
    const std::size_t levels = usable / k_level_bytes;
    return levels > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(levels);
}

}  // namespace rhai::detail
