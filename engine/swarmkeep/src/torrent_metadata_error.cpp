// Messages and debug forms of metainfo validation errors.
#include "torrent_metadata_error.hpp"

#include <array>

#include <fmt/core.h>

#include "swarmkeep/base/overloaded.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep {

namespace {

using E = TorrentMetadataError;

constexpr std::array<std::string_view, std::variant_size_v<E::Variant>> k_names{
    "BadTorrentMultiFileEmpty",
    "BadTorrentFileNoName",
    "BadTorrentBothSingleAndMultiFile",
    "BadTorrentPathTraversal",
    "BadTorrentSeparatorInName",
    "BadTorrentZeroLength",
    "InvalidPieceIndex",
    "BadTorrentNoFiles",
    "BadTorrentDuplicateFilenames",
    "BadTorrentEmptyFilename",
    "V2MissingFileTree",
    "V2FileTreeRootIsFile",
    "V2FileTreeDotComponent",
    "V2MissingMetaVersion",
    "V2UnsupportedMetaVersion",
    "V2MissingPieceLayers",
    "V2MissingPieceLayersEntry",
    "V2PieceLayersWrongSize",
    "V2PieceLayerCountMismatch",
    "V2PieceLayersRootMismatch",
    "V2SmallFileShouldNotHavePieceLayers",
    "V2SmallFileMissingPiecesRoot",
    "V2ZeroLengthFileHasPiecesRoot",
    "V2InvalidPieceLength",
    "V2InvalidTorrent",
    "V2HybridFileListMismatch",
};

}  // namespace

std::string_view TorrentMetadataError::name() const noexcept { return k_names[m_value.index()]; }

std::string TorrentMetadataError::message() const {
    return std::visit(
        swarmkeep::Overloaded{
            [](const E::BadTorrentMultiFileEmpty&) -> std::string {
                return "expected multi-file torrent to have at least one file";
            },
            [](const E::BadTorrentFileNoName&) -> std::string { return "torrent has a file with no name"; },
            [](const E::BadTorrentBothSingleAndMultiFile&) -> std::string {
                return "torrent can't be both in single and multi-file mode";
            },
            [](const E::BadTorrentPathTraversal&) -> std::string {
                return "path traversal detected, \"..\" in filename";
            },
            [](const E::BadTorrentSeparatorInName&) -> std::string { return "suspicious separator in filename"; },
            [](const E::BadTorrentZeroLength&) -> std::string { return "torrent with 0 length is useless"; },
            [](const E::InvalidPieceIndex& e) { return fmt::format("invalid piece index {}", e.index); },
            [](const E::BadTorrentNoFiles&) -> std::string { return "no files in torrent"; },
            [](const E::BadTorrentDuplicateFilenames&) -> std::string { return "duplicate filenames in torrent"; },
            [](const E::BadTorrentEmptyFilename&) -> std::string { return "empty filename in torrent"; },
            [](const E::V2MissingFileTree&) -> std::string { return "v2 torrent missing file_tree"; },
            [](const E::V2FileTreeRootIsFile&) -> std::string {
                return "v2 torrent file_tree root must be a directory, not a file";
            },
            [](const E::V2FileTreeDotComponent&) -> std::string { return "v2 file_tree has \".\" path component"; },
            [](const E::V2MissingMetaVersion&) -> std::string { return "v2 torrent missing meta_version"; },
            [](const E::V2UnsupportedMetaVersion& e) { return fmt::format("unsupported meta_version: {}", e.version); },
            [](const E::V2MissingPieceLayers&) -> std::string { return "v2 torrent missing piece_layers"; },
            [](const E::V2MissingPieceLayersEntry& e) {
                return fmt::format("v2 piece_layers missing entry for file: {}", e.file);
            },
            [](const E::V2PieceLayersWrongSize& e) {
                return fmt::format("v2 piece_layers entry has wrong size: expected {}, got {}", e.expected, e.actual);
            },
            [](const E::V2PieceLayerCountMismatch& e) {
                return fmt::format("v2 piece_layers count mismatch: expected {}, got {}", e.expected, e.actual);
            },
            [](const E::V2PieceLayersRootMismatch&) -> std::string {
                return "v2 piece_layers merkle root mismatch for file";
            },
            [](const E::V2SmallFileShouldNotHavePieceLayers&) -> std::string {
                return "v2 small file should not have piece_layers entry";
            },
            [](const E::V2SmallFileMissingPiecesRoot&) -> std::string { return "v2 small file missing pieces_root"; },
            [](const E::V2ZeroLengthFileHasPiecesRoot&) -> std::string {
                return "v2 zero-length file should not have pieces_root";
            },
            [](const E::V2InvalidPieceLength& e) {
                return fmt::format("invalid v2 piece length {}: must be power of two and >= 16384", e.length);
            },
            [](const E::V2InvalidTorrent&) -> std::string {
                return "invalid v2 torrent: has meta_version but no pieces and no file_tree";
            },
            [](const E::V2HybridFileListMismatch& e) {
                return fmt::format("v2 hybrid file list mismatch: {}", e.detail);
            },
        },
        m_value);
}

std::string TorrentMetadataError::debug() const {
    const std::string n(name());
    return std::visit(
        swarmkeep::Overloaded{
            [&](const E::InvalidPieceIndex& e) { return fmt::format("{}({})", n, e.index); },
            [&](const E::V2UnsupportedMetaVersion& e) { return fmt::format("{}({})", n, e.version); },
            [&](const E::V2InvalidPieceLength& e) { return fmt::format("{}({})", n, e.length); },
            [&](const E::V2MissingPieceLayersEntry& e) { return fmt::format("{}({})", n, base::debug_quoted(e.file)); },
            [&](const E::V2HybridFileListMismatch& e) {
                return fmt::format("{}({})", n, base::debug_quoted(e.detail));
            },
            [&](const E::V2PieceLayersWrongSize& e) {
                return fmt::format("{} {{ expected: {}, actual: {} }}", n, e.expected, e.actual);
            },
            [&](const E::V2PieceLayerCountMismatch& e) {
                return fmt::format("{} {{ expected: {}, actual: {} }}", n, e.expected, e.actual);
            },
            [&](const auto&) { return n; },
        },
        m_value);
}

}  // namespace swarmkeep
