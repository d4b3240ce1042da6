// uTP stream halves and the connector's uTP arm.
#include "stream_connect/utp_halves.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::stream_connect {

namespace asio = boost::asio;
using vectored_traits::IoResult;

namespace {

constexpr std::size_t max_utp_scatter = 8;

IoResult io_result(const boost::system::error_code& ec, std::size_t n) {
    if (ec == asio::error::eof) {
        return std::size_t{0};
    }
    if (ec) {
        return std::unexpected(std::error_code(ec));
    }
    return n;
}

class UtpReader final : public vectored_traits::AsyncReadVectored {
public:
    explicit UtpReader(swarmkeep_utp::UtpReadHalf half) : m_half(std::move(half)) {}

    asio::awaitable<IoResult> read_some(std::span<std::byte> buffer) override {
        if (buffer.empty()) {
            co_return std::size_t{0};
        }
        auto [ec, n] = co_await m_half.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        co_return io_result(ec, n);
    }

    asio::awaitable<IoResult> read_vectored(std::span<const std::span<std::byte>> buffers) override {
        std::array<asio::mutable_buffer, max_utp_scatter> parts;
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
            co_await m_half.async_read_some(std::span(parts.data(), count), asio::as_tuple(asio::use_awaitable));
        co_return io_result(ec, n);
    }

private:
    swarmkeep_utp::UtpReadHalf m_half;
};

class UtpWriter final : public AsyncByteWriter {
public:
    explicit UtpWriter(swarmkeep_utp::UtpWriteHalf half) : m_half(std::move(half)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
        std::span<const std::byte> buffer) override {
        auto [ec, n] = co_await m_half.async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(std::error_code(ec));
        }
        co_return n;
    }

    // Written bytes are in the socket's send buffer already; it sends them on its own.
    asio::awaitable<std::expected<void, std::error_code>> flush() override {
        co_return std::expected<void, std::error_code>{};
    }

    asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
        m_half.shutdown_send();
        co_return std::expected<void, std::error_code>{};
    }

private:
    swarmkeep_utp::UtpWriteHalf m_half;
};

class UtpDialer final : public UtpSocket {
public:
    explicit UtpDialer(std::shared_ptr<swarmkeep_utp::UtpSocket> socket) : m_socket(std::move(socket)) {}

    asio::awaitable<base::Result<vectored_traits::VectoredHalves>> connect(SocketAddr peer) override {
        auto stream = co_await m_socket->connect(peer);
        if (!stream) {
            co_return std::unexpected(std::move(stream).error());
        }
        co_return split_utp(std::move(*stream));
    }

private:
    std::shared_ptr<swarmkeep_utp::UtpSocket> m_socket;
};

}  // namespace

vectored_traits::VectoredHalves split_utp(swarmkeep_utp::UtpStream stream) {
    auto [reader, writer] = std::move(stream).split();
    return {std::make_unique<UtpReader>(std::move(reader)), std::make_unique<UtpWriter>(std::move(writer))};
}

std::shared_ptr<UtpSocket> utp_dialer(std::shared_ptr<swarmkeep_utp::UtpSocket> socket) {
    return std::make_shared<UtpDialer>(std::move(socket));
}

}  // namespace swarmkeep::stream_connect
