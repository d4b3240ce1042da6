// SHA-1 and SHA-256 through OpenSSL 3: one-shot digests and incremental hashers
// for data fed in pieces. OpenSSL stays out of this header.
#pragma once

#include <memory>

#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep_bencode {

[[nodiscard]] Id20 sha1(ByteView data);
[[nodiscard]] Id32 sha256(ByteView data);

// An incremental digest. update() any number of times, then finish() once;
// finish() leaves the hasher ready for a new message. Not thread-safe; one per
// user. A moved-from hasher may only be destroyed or assigned to.
template <class Digest>
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(ByteView data);
    [[nodiscard]] Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
};

using Sha1 = Hasher<Id20>;
using Sha256 = Hasher<Id32>;

extern template class Hasher<Id20>;
extern template class Hasher<Id32>;

}  // namespace swarmkeep_bencode
