#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bittorrent::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class SocketReader final : public swarmkeep::AsyncByteReader {
public:
    explicit SocketReader(std::shared_ptr<tcp::socket> s) : m_socket(std::move(s)) {}
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override {
        if (buffer.empty()) {
            co_return 0;
        }
        auto [ec, n] = co_await m_socket->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            co_return 0;
        }
        if (ec) {
            co_return std::unexpected(std::error_code(ec));
        }
        co_return n;
    }

private:
    std::shared_ptr<tcp::socket> m_socket;
};

class SocketWriter final : public swarmkeep::AsyncByteWriter {
public:
    explicit SocketWriter(std::shared_ptr<tcp::socket> s) : m_socket(std::move(s)) {}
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

std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

swarmkeep::StreamHalves socket_halves(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return {std::make_unique<SocketReader>(shared), std::make_unique<SocketWriter>(shared)};
}

void run_bounded(asio::io_context& io, std::chrono::seconds bound) {
    io.restart();
    io.run_for(bound);
    if (!io.stopped()) {
        ADD_FAILURE() << "the exchange did not finish within " << bound.count() << " s";
        io.stop();
    }
}

asio::awaitable<bool> read_all(swarmkeep::AsyncByteReader& reader, std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto n = co_await reader.read_some(buffer);
        if (!n || *n == 0) {
            co_return false;
        }
        buffer = buffer.subspan(*n);
    }
    co_return true;
}

asio::awaitable<bool> write_all(swarmkeep::AsyncByteWriter& writer, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto n = co_await writer.write_some(bytes);
        if (!n || *n == 0) {
            co_return false;
        }
        bytes = bytes.subspan(*n);
    }
    co_return true;
}

}  // namespace bittorrent::testing
