// TCP socket halves over one shared socket.
#include "stream_connect/tcp_halves.hpp"

#include <array>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::stream_connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vectored_traits::IoResult;

namespace {

// A ring's two free regions, or the places of a run of blocks read ahead with
// their headers.
constexpr std::size_t max_scatter = 40;

class TcpReader final : public vectored_traits::AsyncReadVectored {
public:
    explicit TcpReader(std::shared_ptr<tcp::socket> socket) : m_socket(std::move(socket)) {}
    ~TcpReader() override {
        boost::system::error_code ignored;
        m_socket->shutdown(tcp::socket::shutdown_receive, ignored);
    }

    asio::awaitable<IoResult> read_some(std::span<std::byte> buffer) override {
        if (buffer.empty()) {
            co_return std::size_t{0};
        }
        auto [ec, n] = co_await m_socket->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                          asio::as_tuple(asio::use_awaitable));
        co_return result(ec, n);
    }

    asio::awaitable<IoResult> read_vectored(std::span<const std::span<std::byte>> buffers) override {
        std::array<asio::mutable_buffer, max_scatter> parts;
        std::size_t count = 0;
        for (const auto& b : buffers) {
            if (!b.empty() && count < parts.size()) {
                parts[count++] = asio::buffer(b.data(), b.size());
            }
        }
        if (count == 0) {
            co_return std::size_t{0};
        }
        auto [ec, n] =
            co_await m_socket->async_read_some(std::span(parts.data(), count), asio::as_tuple(asio::use_awaitable));
        co_return result(ec, n);
    }

    bool reads_scattered() const noexcept override { return true; }

    std::optional<std::size_t> ready_bytes() override {
        boost::system::error_code ec;
        const std::size_t n = m_socket->available(ec);
        if (ec) {
            return std::nullopt;
        }
        return n;
    }

private:
    static IoResult result(const boost::system::error_code& ec, std::size_t n) {
        if (ec == asio::error::eof) {
            return std::size_t{0};
        }
        if (ec) {
            return std::unexpected(std::error_code(ec));
        }
        return n;
    }

    std::shared_ptr<tcp::socket> m_socket;
};

class TcpWriter final : public AsyncByteWriter {
public:
    explicit TcpWriter(std::shared_ptr<tcp::socket> socket) : m_socket(std::move(socket)) {}
    ~TcpWriter() override {
        boost::system::error_code ignored;
        m_socket->shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
        std::span<const std::byte> buffer) override {
        auto [ec, n] = co_await m_socket->async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(std::error_code(ec));
        }
        co_return n;
    }

    asio::awaitable<std::expected<void, std::error_code>> flush() override {
        co_return std::expected<void, std::error_code>{};
    }

    asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
        boost::system::error_code ec;
        m_socket->shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            co_return std::unexpected(std::error_code(ec));
        }
        co_return std::expected<void, std::error_code>{};
    }

private:
    std::shared_ptr<tcp::socket> m_socket;
};

}  // namespace

vectored_traits::VectoredHalves split_tcp(tcp::socket socket) {
    // Small writes (haves, requests) must not wait for the next segment.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return {std::make_unique<TcpReader>(shared), std::make_unique<TcpWriter>(shared)};
}

}  // namespace swarmkeep::stream_connect
