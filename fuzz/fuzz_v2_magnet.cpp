// A v2-only magnet's resolution fed what peers might send: an info dictionary,
// then hash answers. Nothing crashes; the plan stays within its bounds; an answer
// is taken only for a planned request; once the metadata is whole, the v1 view
// reads back and every piece has a verifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bittorrent/v2_magnet.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace v2 = bittorrent::v2;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Input: a 2-byte big-endian length and that many bytes of info dictionary, then
// answers, each a 48-byte request header, a 1-byte hash count and the hashes.
struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;

    bool take(std::size_t n, const std::uint8_t*& out) {
        if (size - pos < n) {
            return false;
        }
        out = data + pos;
        pos += n;
        return true;
    }
};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Cursor in{data, size};
    const std::uint8_t* p = nullptr;
    if (!in.take(2, p)) {
        return 0;
    }
    const std::size_t info_len = (std::size_t{p[0]} << 8) | p[1];
    const std::uint8_t* info_bytes = nullptr;
    if (!in.take(info_len, info_bytes)) {
        return 0;
    }
    const v2::ByteView info(reinterpret_cast<const std::byte*>(info_bytes), info_len);

    v2::V2Magnet magnet;
    auto requests = magnet.hash_requests(info);
    std::uint64_t planned_hashes = 0;
    if (requests) {
        for (const auto& r : *requests) {
            check(r.length >= 1 && r.length <= 512 && (r.length & (r.length - 1)) == 0);
            check(r.index % r.length == 0);
            planned_hashes += r.length;
        }
        check(planned_hashes <= v2::max_planned_hashes);
    }

    bool complete = false;
    const std::uint8_t* header = nullptr;
    const std::uint8_t* count = nullptr;
    while (in.take(48, header) && in.take(1, count)) {
        const std::uint8_t* hash_bytes = nullptr;
        if (!in.take(std::size_t{*count} * 32, hash_bytes)) {
            break;
        }
        swarmkeep_peer_protocol::HashRequest r;
        std::memcpy(r.pieces_root.data(), header, 32);
        r.base_layer = be32(header + 32);
        r.index = be32(header + 36);
        r.length = be32(header + 40);
        r.proof_layers = be32(header + 44);
        std::vector<v2::V2Magnet::WireHash> hashes(*count);
        if (!hashes.empty()) {
            std::memcpy(hashes.data(), hash_bytes, hashes.size() * 32);
        }
        const auto accepted = magnet.accept_hashes(r, hashes);
        if (accepted && *accepted) {
            complete = true;
        }
        if (accepted) {
            // Only a planned request's answer gets this far.
            bool planned = false;
            for (const auto& q : requests.value_or(std::vector<v2::V2Magnet::HashRequest>{})) {
                planned = planned || (q.pieces_root == r.pieces_root && q.base_layer == r.base_layer &&
                                      q.index == r.index && q.length == r.length);
            }
            check(planned);
        }
    }

    const auto view = magnet.substitute_info(info);
    if (complete) {
        check(view.has_value());
    }
    if (view) {
        const auto parsed = swarmkeep_bencode::parse_info(*view);
        check(parsed.has_value());
        for (std::uint32_t i = 0; i < parsed->piece_count(); ++i) {
            check(magnet.piece_verifier(i) != nullptr);
        }
        check(magnet.piece_verifier(parsed->piece_count()) == nullptr);
        check(*magnet.substitute_info(v2::ByteView{}) == *view);
    }
    return 0;
}
