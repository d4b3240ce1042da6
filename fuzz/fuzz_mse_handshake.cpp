// The responder side of message stream encryption fed whatever an initiator
// might send: it must end with a stream or an error, never crash, read no more
// than the protocol's bounds allow, and a stream it gives back must read to its end.
//
// The responder's private key is pinned, so the seed corpus can hold complete,
// valid encrypted handshakes (made against that key) whose later fields the
// fuzzer then bends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bittorrent/mse.hpp"

namespace asio = boost::asio;
namespace mse = bittorrent::mse;

namespace {

// Hands out the input in small, varying pieces, then the end of the stream.
class InputReader final : public swarmkeep::AsyncByteReader {
public:
    // `consumed` outlives the reader (the handshake drops the reader on failure).
    InputReader(const std::uint8_t* data, std::size_t size, std::size_t& consumed)
        : m_data(data), m_size(size), m_pos(consumed) {}
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override {
        const std::size_t chunk = 1 + (m_pos * 7919) % 61;
        const std::size_t n = std::min({buffer.size(), m_size - m_pos, chunk});
        if (n > 0) {
            std::memcpy(buffer.data(), m_data + m_pos, n);
        }
        m_pos += n;
        co_return n;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t& m_pos;
};

class SinkWriter final : public swarmkeep::AsyncByteWriter {
public:
    asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(std::span<const std::byte> b) override {
        written += b.size();
        co_return b.size();
    }
    asio::awaitable<std::expected<void, std::error_code>> flush() override {
        co_return std::expected<void, std::error_code>{};
    }
    asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
        co_return std::expected<void, std::error_code>{};
    }
    std::size_t written = 0;
};

std::optional<mse::KeyPair> responder_key() {
    std::array<std::byte, 20> x{};
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<std::byte>(0xA5 ^ (i * 37));
    }
    auto pair = mse::keypair_from_private(x);
    return pair ? std::optional<mse::KeyPair>(*pair) : std::nullopt;
}

swarmkeep::InfoHash20 torrent(std::uint8_t fill) {
    swarmkeep::InfoHash20 h;
    h.fill(std::byte{fill});
    return h;
}

// Largest handshake: 96 key bytes, 512 + 20 searched for req1, 20, 8, 4,
// 2 + 512 PadC, 2 + 1024 IA.
constexpr std::size_t max_handshake = 96 + 532 + 20 + 8 + 4 + 514 + 1026;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::optional<mse::KeyPair> key = responder_key();
    if (!key || size < 1) {
        return 0;
    }
    const bool require = (data[0] & 1) != 0;
    ++data;
    --size;

    asio::io_context io;
    std::size_t consumed = 0;
    swarmkeep::StreamHalves stream{std::make_unique<InputReader>(data, size, consumed), std::make_unique<SinkWriter>()};
    std::vector<swarmkeep::InfoHash20> hashes{torrent(1), torrent(2)};
    bool done = false;
    auto run = [&]() -> asio::awaitable<void> {
        auto result = co_await mse::incoming_handshake(std::move(stream), std::move(hashes), require, *key);
        if (consumed > max_handshake) {
            std::abort();  // read past what the protocol allows before a stream exists
        }
        if (result) {
            std::array<std::byte, 333> buf;
            for (;;) {
                auto n = co_await result->reader->read_some(buf);
                if (!n || *n == 0) {
                    break;
                }
            }
            (void)co_await result->writer->write_some(buf);
            (void)co_await result->writer->flush();
        }
        done = true;
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    if (!done) {
        std::abort();
    }
    return 0;
}
