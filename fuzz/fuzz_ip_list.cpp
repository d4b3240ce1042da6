// Allow and block lists come from files and servers we do not control: reading one,
// plain or gzip, never crashes, and every range it keeps is of one family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "swarmkeep/ip_ranges.hpp"

namespace {

class Bytes final : public swarmkeep::ip_ranges::ByteSource {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    swarmkeep::base::Result<std::size_t> read(std::span<std::byte> buffer) override {
        // Small reads, so that lines and gzip blocks straddle them.
        const std::size_t n = std::min({buffer.size(), m_size - m_pos, std::size_t{7}});
        std::memcpy(buffer.data(), m_data + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes source(data, size);
    auto list = swarmkeep::ip_ranges::IpRanges::read(source);
    if (list && list->len() != list->v4_len() + list->v6_len()) {
        std::abort();
    }
    return 0;
}
