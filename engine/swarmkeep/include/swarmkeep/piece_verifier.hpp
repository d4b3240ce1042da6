// The optional per-torrent hook that checks a piece in place of the SHA-1 entry
// of "pieces" (a BitTorrent v2 torrent run on its v1 view checks Merkle roots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace swarmkeep {

// Checks one piece: fed the piece's bytes in order (padding bytes as zeros, in
// runs of any size), then finished once. Owned by the one check that asked for it.
class PieceVerifier {
public:
    virtual ~PieceVerifier() = default;

    virtual void update(std::span<const std::byte> bytes) = 0;
    // Whether the piece is good. Called at most once; the verifier is spent after.
    [[nodiscard]] virtual bool finish() = 0;
};

// Given with a torrent. Shared read-only by concurrent piece checks of that
// torrent, so piece_verifier() must be safe to call from several threads.
class PieceVerifierSource {
public:
    virtual ~PieceVerifierSource() = default;

    [[nodiscard]] virtual std::string debug_text() const = 0;

    // A verifier for the piece, or null: the engine then compares the piece's
    // SHA-1 with its entry of "pieces".
    [[nodiscard]] virtual std::unique_ptr<PieceVerifier> piece_verifier(std::uint32_t piece_index) const = 0;
};

}  // namespace swarmkeep
