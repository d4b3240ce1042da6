// The wrapper that gives a stream transform's reader vectored reads: a reader
// that serves them itself keeps them (the fast receive path depends on it), a
// plain one gets the fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "support/conn_support.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace {

namespace asio = boost::asio;
namespace vt = swarmkeep::vectored_traits;
using conn_test::Bytes;
using namespace std::chrono_literals;

// Serves "abcdef" once, spread over as many buffers as a read is given.
class Scattering final : public vt::AsyncReadVectored {
public:
    asio::awaitable<vt::IoResult> read_some(std::span<std::byte> buffer) override {
        std::span<std::byte> one[1] = {buffer};
        co_return co_await read_vectored(one);
    }
    asio::awaitable<vt::IoResult> read_vectored(std::span<const std::span<std::byte>> buffers) override {
        std::size_t placed = 0;
        for (const auto& b : buffers) {
            const std::size_t n = std::min(b.size(), m_data.size() - placed);
            if (n > 0) {
                std::memcpy(b.data(), m_data.data() + placed, n);
            }
            placed += n;
        }
        m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(placed));
        co_return placed;
    }
    bool reads_scattered() const noexcept override { return true; }
    std::optional<std::size_t> ready_bytes() override { return m_data.size(); }

private:
    Bytes m_data = conn_test::bytes_of("abcdef");
};

// The same bytes through the plain interface only.
class Plain final : public swarmkeep::AsyncByteReader {
public:
    asio::awaitable<vt::IoResult> read_some(std::span<std::byte> buffer) override {
        co_return co_await m_inner.read_some(buffer);
    }

private:
    Scattering m_inner;
};

// Reads into an empty buffer and two of two bytes; what each of the two got.
std::pair<Bytes, Bytes> read_into_three(asio::io_context& io, vt::AsyncReadVectored& reader) {
    Bytes a(2);
    Bytes b(2);
    auto task = [&]() -> asio::awaitable<vt::IoResult> {
        std::span<std::byte> parts[3] = {std::span<std::byte>(), a, b};
        co_return co_await reader.read_vectored(parts);
    };
    auto r = conn_test::run_to_end(io, task(), 5s);
    EXPECT_TRUE(r.ended);
    return {a, b};
}

TEST(WithFallback, AReaderWithVectoredReadsKeepsThem) {
    asio::io_context io;
    auto* own = new Scattering;
    auto reader = vt::with_fallback(swarmkeep::BoxedReader(own));
    EXPECT_EQ(reader.get(), own);
    EXPECT_TRUE(reader->reads_scattered());
    EXPECT_EQ(reader->ready_bytes(), 6u);
    const auto [a, b] = read_into_three(io, *reader);
    EXPECT_EQ(a, conn_test::bytes_of("ab"));
    EXPECT_EQ(b, conn_test::bytes_of("cd"));
}

TEST(WithFallback, APlainReaderFillsTheFirstNonEmptyBufferOnly) {
    asio::io_context io;
    auto reader = vt::with_fallback(std::make_unique<Plain>());
    EXPECT_FALSE(reader->reads_scattered());
    EXPECT_EQ(reader->ready_bytes(), std::nullopt);
    const auto [a, b] = read_into_three(io, *reader);
    EXPECT_EQ(a, conn_test::bytes_of("ab"));
    EXPECT_EQ(b, Bytes(2));
}

}  // namespace
