// RequestContext::blocking: a handler's blocking job on the blocking pool.
#pragma once

#include <exception>
#include <expected>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "swarmkeep/runtime/runtime.hpp"

namespace webui {

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, Response>> RequestContext::blocking(F fn) const {
    using R = std::invoke_result_t<F>;
    if (m_env.blocking_pool == nullptr) {
        co_return std::unexpected(blocking_pool_failure());
    }
    // An exception may not cross into the worker; the job counts as failed.
    auto guarded = [fn = std::move(fn)]() mutable -> std::expected<R, std::exception_ptr> {
        // A job that waited for the engine would hold the pool's thread as long as
        // the engine takes: the handler awaits such work instead.
        const swarmkeep::runtime::BlockOnForbidden no_waiting;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                return {};
            } else {
                return fn();
            }
        } catch (...) {
            return std::unexpected(std::current_exception());
        }
    };
    auto result = co_await swarmkeep::runtime::spawn_blocking(*m_env.blocking_pool, std::move(guarded));
    if (!result) {
        co_return std::unexpected(blocking_pool_failure());
    }
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, Response>{};
    } else {
        co_return std::move(*result);
    }
}

}  // namespace webui
