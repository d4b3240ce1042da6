// The type-erased asynchronous operations behind the stream templates: buffer
// sequences are flattened into spans and handlers into any_completion_handler,
// so that the protocol and its Asio driver stay out of the headers.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_utp::detail {

// Buffers past this many in one call are not used (a read or write may always
// transfer less than asked).
inline constexpr std::size_t max_buffers = 16;

template <class Byte>
struct Buffers {
    std::array<std::span<Byte>, max_buffers> items{};
    std::size_t count = 0;

    [[nodiscard]] std::size_t total() const noexcept {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            n += items[i].size();
        }
        return n;
    }
};
using MutableBuffers = Buffers<std::byte>;
using ConstBuffers = Buffers<const std::byte>;

template <class Sequence>
MutableBuffers collect_mutable(const Sequence& sequence) {
    MutableBuffers out;
    for (auto it = boost::asio::buffer_sequence_begin(sequence);
         it != boost::asio::buffer_sequence_end(sequence) && out.count < max_buffers; ++it) {
        const boost::asio::mutable_buffer b(*it);
        if (b.size() > 0) {
            out.items[out.count++] = std::span<std::byte>(static_cast<std::byte*>(b.data()), b.size());
        }
    }
    return out;
}

template <class Sequence>
ConstBuffers collect_const(const Sequence& sequence) {
    ConstBuffers out;
    for (auto it = boost::asio::buffer_sequence_begin(sequence);
         it != boost::asio::buffer_sequence_end(sequence) && out.count < max_buffers; ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() > 0) {
            out.items[out.count++] = std::span<const std::byte>(static_cast<const std::byte*>(b.data()), b.size());
        }
    }
    return out;
}

// A type-erased completion handler. (Boost 1.81's any_completion_handler recurses
// without end when move-assigned, so this small one is ours.)
// Completing posts to the I/O executor and from there dispatches the handler to
// its associated executor, so a handler never runs inside the socket's strand.
template <class... Args>
class Completion {
public:
    Completion() = default;
    template <class Handler>
    explicit Completion(Handler&& handler)
        : m_impl(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    [[nodiscard]] boost::asio::cancellation_slot cancellation_slot() const { return m_impl->slot(); }

    void complete(const boost::asio::any_io_executor& io, Args... args) && {
        auto impl = std::move(m_impl);
        impl->complete(io, std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual boost::asio::cancellation_slot slot() const = 0;
        virtual void complete(const boost::asio::any_io_executor& io, Args... args) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler&& h) : handler(std::move(h)) {}
        explicit Impl(const Handler& h) : handler(h) {}
        boost::asio::cancellation_slot slot() const override {
            return boost::asio::get_associated_cancellation_slot(handler, boost::asio::cancellation_slot());
        }
        void complete(const boost::asio::any_io_executor& io, Args... args) override {
            auto ex = boost::asio::get_associated_executor(handler, io);
            boost::asio::post(io, [ex, h = std::move(handler), a = std::tuple<Args...>(std::move(args)...)]() mutable {
                boost::asio::dispatch(ex, [h = std::move(h), a = std::move(a)]() mutable {
                    std::apply([&](Args&... v) { std::move(h)(std::move(v)...); }, a);
                });
            });
        }
        Handler handler;
    };
    std::unique_ptr<Base> m_impl;
};

using IoHandler = Completion<boost::system::error_code, std::size_t>;

// One connection as the application holds it; releasing the last reference
// closes the connection in order.
struct StreamHandle;

void start_read(const std::shared_ptr<StreamHandle>& stream, MutableBuffers buffers, IoHandler handler);
void start_write(const std::shared_ptr<StreamHandle>& stream, ConstBuffers buffers, IoHandler handler);
void shutdown_write(const std::shared_ptr<StreamHandle>& stream);
void close_read(const std::shared_ptr<StreamHandle>& stream);
[[nodiscard]] boost::asio::any_io_executor stream_executor(const std::shared_ptr<StreamHandle>& stream);
[[nodiscard]] swarmkeep_dualstack_sockets::SocketAddr stream_remote(const std::shared_ptr<StreamHandle>& stream);

}  // namespace swarmkeep_utp::detail
