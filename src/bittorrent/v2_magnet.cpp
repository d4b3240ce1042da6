#include "bittorrent/v2_magnet.hpp"

#include <bit>
#include <cstring>

#include <fmt/core.h>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2_engine.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace bittorrent::v2 {

namespace {

using swarmkeep::base::Error;

constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::v2";

Error poisoned_error() { return error_from_display("v2 magnet state poisoned"); }

Error not_requested_error() { return error_from_display("peer sent hashes we did not request"); }

// The longest run one request asks for.
constexpr std::uint64_t max_run = 512;

Error mismatch_error() { return error_from_display("peer sent hashes that do not match the file's pieces root"); }

// Runs fn on the state under the lock. An exception that escapes fn leaves the
// state half-changed, so the state is marked poisoned before it propagates.
template <class Fn>
auto locked(std::mutex& mutex, bool& poisoned, MagnetInner& inner, Fn&& fn) -> decltype(fn(inner)) {
    std::lock_guard lock(mutex);
    if (poisoned) {
        return std::unexpected(poisoned_error());
    }
    try {
        return fn(inner);
    } catch (...) {
        poisoned = true;
        throw;
    }
}

Id32 from_wire(const V2Magnet::WireHash& h) { return Id32(h); }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The requests for one file's piece layer (none when it fits in one piece), and
// the number of hashes they cover.
struct FilePlan {
    std::vector<V2Magnet::HashRequest> requests;
    std::uint64_t layer_hashes = 0;
};

FilePlan plan_file(const Id32& root, std::uint64_t length, std::uint32_t piece_length) {
    FilePlan out;
    const std::uint64_t blocks_per_piece = piece_length / block_size;
    const std::uint64_t blocks = ceil_div(length, block_size);
    if (blocks <= blocks_per_piece) {
        return out;
    }
    const auto depth = static_cast<std::uint32_t>(std::bit_width(blocks - 1));
    const auto base = static_cast<std::uint32_t>(std::countr_zero(blocks_per_piece));
    const std::uint64_t layer = (std::uint64_t{1} << depth) / blocks_per_piece;
    const std::uint64_t run = std::min<std::uint64_t>(layer, max_run);
    out.layer_hashes = layer;
    if (layer > max_planned_hashes) {
        return out;  // the caller refuses the plan before building any request
    }
    const auto proof = depth - base - static_cast<std::uint32_t>(std::countr_zero(run));
    for (std::uint64_t index = 0; index < layer; index += run) {
        V2Magnet::HashRequest r;
        std::memcpy(r.pieces_root.data(), root.bytes().data(), 32);
        r.base_layer = base;
        r.index = static_cast<std::uint32_t>(index);
        r.length = static_cast<std::uint32_t>(run);
        r.proof_layers = proof;
        out.requests.push_back(r);
    }
    return out;
}

std::string optional_text(bool present) { return present ? "Some(..)" : "None"; }

}  // namespace

std::string V2Magnet::debug_text() const {
    std::lock_guard lock(m_mutex);
    return fmt::format(
        "V2Magnet {{ inner: MagnetInner {{ info: {}, received: {} roots, expected: {} roots, wanted: {} roots, meta: "
        "{} }}"
        "{} }}",
        optional_text(m_inner.info.has_value()), m_inner.received.size(), m_inner.expected.size(),
        m_inner.wanted.size(), optional_text(m_inner.meta.has_value()), m_poisoned ? ", poisoned: true" : "");
}

bool V2Magnet::verify_info(ByteView info, const swarmkeep::InfoHash20& info_hash) const {
    const auto digest = swarmkeep_bencode::sha256(info);
    const bool ok = std::memcmp(digest.bytes().data(), info_hash.data(), info_hash.size()) == 0;
    swarmkeep::log::debug(k_log_target, "v2 magnet: verify_info len={} ok={}", info.size(), ok);
    return ok;
}

Result<std::vector<V2Magnet::HashRequest>> V2Magnet::hash_requests(ByteView info) const {
    swarmkeep::log::debug(k_log_target, "v2 magnet: hash_requests len={}", info.size());
    auto parsed = parse_v2_info(info);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (!parsed->has_value()) {
        return std::unexpected(error_from_display("a v2 magnet resolved to a v1 info dictionary"));
    }
    V2Info v2 = std::move(**parsed);

    // The plan is made before the lock is taken; only storing it needs the lock.
    std::vector<HashRequest> requests;
    std::map<Id32, std::uint64_t> expected;
    std::map<Id32, std::uint64_t> wanted;
    std::uint64_t total = 0;
    for (const auto& file : v2.files) {
        if (!file.pieces_root) {
            continue;
        }
        auto plan = plan_file(*file.pieces_root, file.length, v2.piece_length);
        total += plan.layer_hashes;
        if (total > max_planned_hashes) {
            return std::unexpected(error_from_display(
                fmt::format("v2 magnet needs too many piece hashes ({}, at most {})", total, max_planned_hashes)));
        }
        if (plan.requests.empty()) {
            continue;
        }
        expected[*file.pieces_root] = plan.requests.size();
        wanted[*file.pieces_root] = ceil_div(file.length, v2.piece_length);
        requests.insert(requests.end(), plan.requests.begin(), plan.requests.end());
    }

    return locked(m_mutex, m_poisoned, m_inner, [&](MagnetInner& inner) -> Result<std::vector<HashRequest>> {
        for (const auto& [root, count] : expected) {
            inner.expected[root] = count;
        }
        for (const auto& [root, count] : wanted) {
            inner.wanted[root] = count;
        }
        for (const auto& r : requests) {
            inner.planned.emplace(Id32(r.pieces_root), r.base_layer, r.index, r.length);
        }
        swarmkeep::log::debug(k_log_target, "v2 magnet: planned files={} requests={}", v2.files.size(),
                              requests.size());
        inner.info = std::move(v2);
        return requests;
    });
}

Result<bool> V2Magnet::accept_hashes(const HashRequest& request, std::span<const WireHash> hashes) const {
    const std::uint32_t length = request.length;
    if (hashes.size() < length) {
        return std::unexpected(
            error_from_display(fmt::format("peer sent {} hashes, fewer than the {} requested", hashes.size(), length)));
    }
    if (!std::has_single_bit(length) || request.index % length != 0) {
        return std::unexpected(mismatch_error());
    }
    const Id32 root(request.pieces_root);
    // No plan asks for more than 512 hashes at once: a longer run is refused
    // before any of it is copied or hashed.
    if (length > max_run) {
        return std::unexpected(not_requested_error());
    }

    // The proof is checked before the lock is taken.
    std::vector<Id32> run;
    run.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        run.push_back(from_wire(hashes[i]));
    }
    Id32 node = torrent_create::merkle_root(run);
    std::uint64_t pos = request.index / length;
    for (std::size_t i = length; i < hashes.size(); ++i) {
        const Id32 proof = from_wire(hashes[i]);
        node = (pos % 2 == 0) ? node_hash(node, proof) : node_hash(proof, node);
        pos /= 2;
    }
    if (node != root) {
        return std::unexpected(mismatch_error());
    }

    return locked(m_mutex, m_poisoned, m_inner, [&](MagnetInner& inner) -> Result<bool> {
        // Only answers to requests of the plan are kept: anything else would let a
        // peer fill our memory with hashes we never asked for.
        if (!inner.planned.contains({root, request.base_layer, request.index, length})) {
            return std::unexpected(not_requested_error());
        }
        inner.received[root][request.index] = std::move(run);
        for (const auto& [r, count] : inner.expected) {
            const auto got = inner.received.find(r);
            if (got == inner.received.end() || got->second.size() != count) {
                return false;
            }
        }
        auto built = build_meta(inner);
        if (!built) {
            return std::unexpected(std::move(built.error()));
        }
        return true;
    });
}

Result<ByteBuffer> V2Magnet::substitute_info(ByteView info) const {
    swarmkeep::log::debug(k_log_target, "v2 magnet: substitute_info");
    return locked(m_mutex, m_poisoned, m_inner, [&](MagnetInner& inner) -> Result<ByteBuffer> {
        if (!inner.meta) {
            if (!inner.info) {
                auto parsed = parse_v2_info(info);
                if (!parsed) {
                    return std::unexpected(std::move(parsed.error()));
                }
                if (parsed->has_value()) {
                    inner.info = std::move(**parsed);
                }
            }
            auto built = build_meta(inner);
            if (!built) {
                return std::unexpected(std::move(built.error()));
            }
        }
        auto bytes = v1_info(*inner.meta).encode();
        if (!bytes) {
            return std::unexpected(error_from_display("bug: the v1 view cannot be encoded"));
        }
        // The engine reads the view as any other info dictionary: one it would
        // refuse (a torrent of empty files holds no data) is refused here.
        if (auto readable = swarmkeep_bencode::parse_info(*bytes); !readable) {
            return std::unexpected(std::move(readable.error()));
        }
        // Stored with the torrent, so that a restart finds what checks its pieces.
        return view_with_original(*bytes, *inner.meta);
    });
}

std::unique_ptr<swarmkeep::PieceVerifier> V2Magnet::piece_verifier(std::uint32_t piece_index) const {
    std::lock_guard lock(m_mutex);
    if (m_poisoned || !m_inner.meta || piece_index >= m_inner.meta->layout.pieces.size()) {
        return nullptr;
    }
    return std::make_unique<V2PieceVerifier>(m_inner.meta->layout.pieces[piece_index]);
}

namespace {

class VerifierHasher final : public swarmkeep::PieceHasher {
public:
    explicit VerifierHasher(std::unique_ptr<swarmkeep::PieceVerifier> verifier) : m_verifier(std::move(verifier)) {}
    void update(ByteView bytes) override {
        if (m_verifier) {
            m_verifier->update(bytes);
        }
    }
    bool finish_and_verify() override { return m_verifier && m_verifier->finish(); }

private:
    std::unique_ptr<swarmkeep::PieceVerifier> m_verifier;
};

}  // namespace

std::unique_ptr<swarmkeep::PieceHasher> VerifierHashProvider::make_hasher(std::uint32_t piece) const {
    return std::make_unique<VerifierHasher>(m_source ? m_source->piece_verifier(piece) : nullptr);
}

swarmkeep::base::Status V2Magnet::build_meta(MagnetInner& inner) {
    if (!inner.info) {
        return std::unexpected(error_from_display("bug: no info dict"));
    }
    PieceLayers layers;
    for (const auto& [root, runs] : inner.received) {
        auto& layer = layers[root];
        for (const auto& [index, run] : runs) {
            layer.insert(layer.end(), run.begin(), run.end());
        }
        if (const auto w = inner.wanted.find(root); w != inner.wanted.end() && layer.size() > w->second) {
            layer.resize(w->second);
        }
    }
    auto meta = build_layout(*inner.info, layers);
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    inner.meta = std::move(*meta);
    return {};
}

}  // namespace bittorrent::v2
