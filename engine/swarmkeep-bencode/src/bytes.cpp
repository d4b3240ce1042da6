// Byte ordering shared by the reader's key checks and the writer's sorting.
#include "swarmkeep/bencode/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace swarmkeep_bencode {

int compare_bytes(ByteView a, ByteView b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        const int c = std::memcmp(a.data(), b.data(), common);
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace swarmkeep_bencode
