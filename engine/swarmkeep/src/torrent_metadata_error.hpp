// Why a torrent's metainfo failed validation. Its messages reach the user when a
// torrent is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace swarmkeep {

class TorrentMetadataError {
public:
    struct BadTorrentMultiFileEmpty {};
    struct BadTorrentFileNoName {};
    struct BadTorrentBothSingleAndMultiFile {};
    struct BadTorrentPathTraversal {};
    struct BadTorrentSeparatorInName {};
    struct BadTorrentZeroLength {};
    struct InvalidPieceIndex {
        std::uint32_t index;
    };
    struct BadTorrentNoFiles {};
    struct BadTorrentDuplicateFilenames {};
    struct BadTorrentEmptyFilename {};
    struct V2MissingFileTree {};
    struct V2FileTreeRootIsFile {};
    struct V2FileTreeDotComponent {};
    struct V2MissingMetaVersion {};
    struct V2UnsupportedMetaVersion {
        std::uint32_t version;
    };
    struct V2MissingPieceLayers {};
    struct V2MissingPieceLayersEntry {
        std::string file;
    };
    struct V2PieceLayersWrongSize {
        std::uint64_t expected;
        std::uint64_t actual;
    };
    struct V2PieceLayerCountMismatch {
        std::uint64_t expected;
        std::uint64_t actual;
    };
    struct V2PieceLayersRootMismatch {};
    struct V2SmallFileShouldNotHavePieceLayers {};
    struct V2SmallFileMissingPiecesRoot {};
    struct V2ZeroLengthFileHasPiecesRoot {};
    struct V2InvalidPieceLength {
        std::uint32_t length;
    };
    struct V2InvalidTorrent {};
    struct V2HybridFileListMismatch {
        std::string detail;
    };

    // In declaration order.
    using Variant =
        std::variant<BadTorrentMultiFileEmpty, BadTorrentFileNoName, BadTorrentBothSingleAndMultiFile,
                     BadTorrentPathTraversal, BadTorrentSeparatorInName, BadTorrentZeroLength, InvalidPieceIndex,
                     BadTorrentNoFiles, BadTorrentDuplicateFilenames, BadTorrentEmptyFilename, V2MissingFileTree,
                     V2FileTreeRootIsFile, V2FileTreeDotComponent, V2MissingMetaVersion, V2UnsupportedMetaVersion,
                     V2MissingPieceLayers, V2MissingPieceLayersEntry, V2PieceLayersWrongSize, V2PieceLayerCountMismatch,
                     V2PieceLayersRootMismatch, V2SmallFileShouldNotHavePieceLayers, V2SmallFileMissingPiecesRoot,
                     V2ZeroLengthFileHasPiecesRoot, V2InvalidPieceLength, V2InvalidTorrent, V2HybridFileListMismatch>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> TorrentMetadataError(T&& value)
        : m_value(std::forward<T>(value)) {}  // NOLINT: implicit like an enum value

    [[nodiscard]] const Variant& value() const noexcept { return m_value; }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&m_value);
    }

    // The one-line message ("invalid piece index 7").
    [[nodiscard]] std::string message() const;
    // The variant name and its payload: "V2PieceLayersWrongSize { expected: 64, actual: 32 }".
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] std::string_view name() const noexcept;

private:
    Variant m_value;
};

}  // namespace swarmkeep
