// The vectored-read fallback and the wrapper for plain readers.
#include "swarmkeep/vectored_traits.hpp"

#include <utility>

namespace swarmkeep::vectored_traits {

namespace asio = boost::asio;

namespace {

class FallbackReader final : public AsyncReadVectored {
public:
    explicit FallbackReader(BoxedReader inner) : m_inner(std::move(inner)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override {
        return m_inner->read_some(buffer);
    }

private:
    BoxedReader m_inner;
};

}  // namespace

asio::awaitable<IoResult> AsyncReadVectored::read_vectored(std::span<const std::span<std::byte>> buffers) {
    return read_vectored_fallback(*this, buffers);
}

asio::awaitable<IoResult> read_vectored_fallback(AsyncByteReader& reader,
                                                 std::span<const std::span<std::byte>> buffers) {
    for (const auto& buffer : buffers) {
        if (!buffer.empty()) {
            co_return co_await reader.read_some(buffer);
        }
    }
    co_return std::size_t{0};
}

BoxedVectoredReader with_fallback(BoxedReader reader) {
    if (dynamic_cast<AsyncReadVectored*>(reader.get()) != nullptr) {
        return BoxedVectoredReader(static_cast<AsyncReadVectored*>(reader.release()));
    }
    return std::make_unique<FallbackReader>(std::move(reader));
}

}  // namespace swarmkeep::vectored_traits
