// Resolution of a magnet link that names only a BitTorrent v2 info hash. The
// engine fetches the info dictionary under the truncated v2 hash; this hook checks
// it against SHA-256, plans the BEP 52 hash requests for the files' piece layers,
// verifies every answer against its file's pieces root, and hands the engine the
// v1 view to run, whose pieces it then checks against their Merkle roots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bittorrent/v2.hpp"
#include "swarmkeep/piece_hash.hpp"
#include "swarmkeep/piece_verifier.hpp"
#include "swarmkeep/v2_metadata_hook.hpp"

namespace bittorrent::v2 {

// Most piece-layer hashes one magnet may plan to fetch (64 MiB of hashes): an
// info dictionary that claims more is refused before anything is requested, so
// that neither the plan nor the answers it admits can grow without bound.
inline constexpr std::uint64_t max_planned_hashes = std::uint64_t{1} << 21;

// The state behind a V2Magnet's lock.
struct MagnetInner {
    // What one planned request covers; answers outside the plan are refused.
    using PlanKey = std::tuple<Id32, std::uint32_t, std::uint32_t, std::uint32_t>;  // root, base, index, length

    std::optional<V2Info> info;
    std::map<Id32, std::map<std::uint32_t, std::vector<Id32>>> received;
    std::map<Id32, std::uint64_t> expected;
    std::map<Id32, std::uint64_t> wanted;
    std::set<PlanKey> planned;
    std::optional<V2Meta> meta;
};

// Shared by every metadata attempt of one torrent and by its piece checks; every
// operation is safe to call concurrently. The lock is held only for in-memory work.
class V2Magnet final : public swarmkeep::peer_info_reader::V2MetadataHook, public swarmkeep::PieceVerifierSource {
public:
    using HashRequest = swarmkeep_peer_protocol::HashRequest;
    using WireHash = swarmkeep::peer_info_reader::Hash32;

    // "V2Magnet { inner: ... }" with a summary of the state.
    [[nodiscard]] std::string debug_text() const override;

    // Whether SHA-256 of the bytes starts with the 20-byte hash the engine fetched under.
    [[nodiscard]] bool verify_info(ByteView info, const swarmkeep::InfoHash20& info_hash) const override;

    // The requests for every file longer than one piece, in file order; replaces
    // the stored dictionary and plan, keeps answers already received. Errors: the
    // dictionary's check, "a v2 magnet resolved to a v1 info dictionary", "v2
    // magnet needs too many piece hashes (<n>, at most <max>)", "v2 magnet state
    // poisoned".
    [[nodiscard]] Result<std::vector<HashRequest>> hash_requests(ByteView info) const override;

    // Checks one answer (the requested run followed by its proof) against the
    // file's pieces root in all 32 bytes and stores the run; true once every
    // planned request is answered and the metadata is built. Errors: "peer sent <c>
    // hashes, fewer than the <l> requested", "peer sent hashes that do not match the
    // file's pieces root", "peer sent hashes we did not request", the layout's
    // check, "v2 magnet state poisoned".
    [[nodiscard]] Result<bool> accept_hashes(const HashRequest& request,
                                             std::span<const WireHash> hashes) const override;

    // The bencoded v1 view of the finished metadata (built here from the bytes
    // given when nothing was planned). The same bytes on every later call.
    [[nodiscard]] Result<ByteBuffer> substitute_info(ByteView info) const override;

    // A verifier for a piece of the finished metadata; none before it is finished,
    // past the last piece, or once the state is poisoned.
    [[nodiscard]] std::unique_ptr<swarmkeep::PieceVerifier> piece_verifier(std::uint32_t piece_index) const override;

private:
    // Builds the metadata from the answers (lock held).
    [[nodiscard]] static swarmkeep::base::Status build_meta(MagnetInner& inner);

    mutable std::mutex m_mutex;
    mutable bool m_poisoned = false;
    mutable MagnetInner m_inner;
};

// The engine checks pieces through its PieceHashProvider; this lends it the
// verifiers of a v2 layout or magnet. Pieces the source has no verifier for are
// refused rather than left to the placeholder SHA-1s of a v1 view.
class VerifierHashProvider final : public swarmkeep::PieceHashProvider {
public:
    explicit VerifierHashProvider(std::shared_ptr<const swarmkeep::PieceVerifierSource> source)
        : m_source(std::move(source)) {}

    [[nodiscard]] std::unique_ptr<swarmkeep::PieceHasher> make_hasher(std::uint32_t piece) const override;

private:
    std::shared_ptr<const swarmkeep::PieceVerifierSource> m_source;
};

}  // namespace bittorrent::v2
