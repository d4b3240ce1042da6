// A uTP connection as the engine uses it: a byte stream with the shape of an
// Asio stream socket (async_read_some / async_write_some with any completion
// token, get_executor), so that asio::async_read, asio::async_write and the
// engine's reader and writer loops serve TCP, SOCKS5 and uTP alike.
//
// Reads complete with what has arrived (at least one byte), with asio::error::eof
// once the peer's FIN and everything before it were read, or with the error that
// ended the connection (connection_reset, timed_out, connection_aborted). Writes
// complete once the bytes are in the send buffer (at least one byte; they wait
// while it is full), with shut_down after shutdown_send. One read and one write
// may be outstanding at a time; both respond to per-operation cancellation with
// operation_aborted. Operations may be started from any thread; handlers run on
// their associated executor.
//
// Dropping the stream (or both halves) closes the connection in order: queued
// data is still sent, then a FIN. Dropping only the write half sends the FIN;
// dropping only the read half discards whatever arrives from then on.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/utp/detail/ops.hpp"

namespace swarmkeep_utp {

class UtpReadHalf;
class UtpWriteHalf;

namespace detail {

template <class Sequence, class Token>
auto async_read_some(const std::shared_ptr<StreamHandle>& stream, const Sequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<StreamHandle>& s, const Sequence& b) {
            start_read(s, collect_mutable(b), IoHandler(std::move(handler)));
        },
        token, stream, buffers);
}

template <class Sequence, class Token>
auto async_write_some(const std::shared_ptr<StreamHandle>& stream, const Sequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<StreamHandle>& s, const Sequence& b) {
            start_write(s, collect_const(b), IoHandler(std::move(handler)));
        },
        token, stream, buffers);
}

}  // namespace detail

class UtpStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // An empty stream; every operation on it fails with bad_descriptor.
    UtpStream() = default;
    explicit UtpStream(std::shared_ptr<detail::StreamHandle> handle) noexcept : m_handle(std::move(handle)) {}

    [[nodiscard]] executor_type get_executor() const { return detail::stream_executor(m_handle); }
    [[nodiscard]] bool is_open() const noexcept { return m_handle != nullptr; }
    // The peer's address as the socket reports it.
    [[nodiscard]] swarmkeep_dualstack_sockets::SocketAddr remote_endpoint() const {
        return detail::stream_remote(m_handle);
    }

    template <class MutableBufferSequence, class Token = boost::asio::default_completion_token_t<executor_type>>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
        return detail::async_read_some(m_handle, buffers, std::forward<Token>(token));
    }

    template <class ConstBufferSequence, class Token = boost::asio::default_completion_token_t<executor_type>>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
        return detail::async_write_some(m_handle, buffers, std::forward<Token>(token));
    }

    // Sends a FIN after the queued data; later writes fail with shut_down.
    void shutdown_send() { detail::shutdown_write(m_handle); }
    // Lets go of the connection (it closes in order); the stream becomes empty.
    void close() noexcept { m_handle.reset(); }

    // The read half and the write half, usable from different tasks at once.
    [[nodiscard]] std::pair<UtpReadHalf, UtpWriteHalf> split() &&;

private:
    std::shared_ptr<detail::StreamHandle> m_handle;
};

class UtpReadHalf {
public:
    using executor_type = boost::asio::any_io_executor;

    UtpReadHalf() = default;
    explicit UtpReadHalf(std::shared_ptr<detail::StreamHandle> handle) noexcept : m_handle(std::move(handle)) {}
    UtpReadHalf(UtpReadHalf&&) noexcept = default;
    UtpReadHalf& operator=(UtpReadHalf&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::move(other.m_handle);
        }
        return *this;
    }
    ~UtpReadHalf() { reset(); }

    [[nodiscard]] executor_type get_executor() const { return detail::stream_executor(m_handle); }
    [[nodiscard]] swarmkeep_dualstack_sockets::SocketAddr remote_endpoint() const {
        return detail::stream_remote(m_handle);
    }

    template <class MutableBufferSequence, class Token = boost::asio::default_completion_token_t<executor_type>>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
        return detail::async_read_some(m_handle, buffers, std::forward<Token>(token));
    }

private:
    void reset() noexcept {
        if (m_handle) {
            detail::close_read(m_handle);
            m_handle.reset();
        }
    }
    std::shared_ptr<detail::StreamHandle> m_handle;
};

class UtpWriteHalf {
public:
    using executor_type = boost::asio::any_io_executor;

    UtpWriteHalf() = default;
    explicit UtpWriteHalf(std::shared_ptr<detail::StreamHandle> handle) noexcept : m_handle(std::move(handle)) {}
    UtpWriteHalf(UtpWriteHalf&&) noexcept = default;
    UtpWriteHalf& operator=(UtpWriteHalf&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::move(other.m_handle);
        }
        return *this;
    }
    ~UtpWriteHalf() { reset(); }

    [[nodiscard]] executor_type get_executor() const { return detail::stream_executor(m_handle); }
    [[nodiscard]] swarmkeep_dualstack_sockets::SocketAddr remote_endpoint() const {
        return detail::stream_remote(m_handle);
    }

    template <class ConstBufferSequence, class Token = boost::asio::default_completion_token_t<executor_type>>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
        return detail::async_write_some(m_handle, buffers, std::forward<Token>(token));
    }

    // Sends the FIN now (dropping the half does the same).
    void shutdown_send() { detail::shutdown_write(m_handle); }

private:
    void reset() noexcept {
        if (m_handle) {
            detail::shutdown_write(m_handle);
            m_handle.reset();
        }
    }
    std::shared_ptr<detail::StreamHandle> m_handle;
};

inline std::pair<UtpReadHalf, UtpWriteHalf> UtpStream::split() && {
    auto handle = std::move(m_handle);
    return {UtpReadHalf(handle), UtpWriteHalf(handle)};
}

}  // namespace swarmkeep_utp
