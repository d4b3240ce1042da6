// A torrent's resolved metadata: its parsed info dictionary, file records and piece
// lengths, swapped in as a whole once known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/file_info.hpp"
#include "swarmkeep/lengths.hpp"

namespace swarmkeep {

// Swapped in as a whole and never changed in place. Not copyable or movable: the
// parsed info points into the info bytes held beside it.
class TorrentMetadata {
    // Only the factories below make one (in one block with its count).
    struct Key {
        explicit Key() = default;
    };

public:
    explicit TorrentMetadata(Key /*made by the factories*/) {}
    // Parses the info dictionary and builds its file records (the first error ends
    // it). torrent_bytes may be empty (a magnet whose info came from peers).
    static base::Result<std::shared_ptr<const TorrentMetadata>> create(swarmkeep_bencode::ByteBuffer info_bytes,
                                                                       swarmkeep_bencode::ByteBuffer torrent_bytes,
                                                                       std::optional<std::string> encoding = {});
    // The same for info bytes that stand in torrent_bytes at info_offset: they are
    // kept there only, not beside them in a copy of their own (every piece hash of
    // a stored torrent would be held twice). Error: "info dictionary outside the
    // torrent file" when they do not fit.
    static base::Result<std::shared_ptr<const TorrentMetadata>> create_within(
        swarmkeep_bencode::ByteBuffer torrent_bytes, std::size_t info_offset, std::size_t info_size,
        std::optional<std::string> encoding = {});

    // The same metadata with other raw info bytes: what peers are sent and what the
    // info hashes are read from. The file layout stays the one parsed from the
    // original bytes (a v2-only torrent runs on its v1 view and sends its own info).
    [[nodiscard]] std::shared_ptr<const TorrentMetadata> with_raw_info(
        std::shared_ptr<const swarmkeep_bencode::ByteBuffer> raw) const;

    // The same metadata without its piece hashes, for a torrent that waits and reads
    // no data meanwhile: they are most of a real torrent's metadata. Files, lengths,
    // name, hashes and flags stay; info().pieces is empty and torrent_bytes() and
    // info_bytes() are empty (a reader loads the stored file). None when there is
    // too little to gain, or the info is not held within the torrent bytes.
    [[nodiscard]] std::shared_ptr<const TorrentMetadata> without_piece_hashes() const;
    // The torrent file's bytes with "pieces" emptied in such a copy, else the torrent
    // bytes: for readers of the file's other keys (its web seeds).
    [[nodiscard]] const swarmkeep_bencode::ByteBuffer& bytes_without_piece_hashes() const noexcept {
        return m_torrent_bytes;
    }
    // Whether this is such a copy: nothing may be checked against it.
    [[nodiscard]] bool piece_hashes_dropped() const noexcept { return m_pieces_dropped; }
    // For a copy without piece hashes: the whole metadata again, parsed from the
    // torrent file it came from. Error: "the stored torrent file does not match the
    // torrent" when its info dictionary is another one, and the parse's.
    [[nodiscard]] base::Result<std::shared_ptr<const TorrentMetadata>> with_piece_hashes(
        swarmkeep_bencode::ByteBuffer torrent_bytes) const;

    TorrentMetadata(const TorrentMetadata&) = delete;
    TorrentMetadata& operator=(const TorrentMetadata&) = delete;

    [[nodiscard]] const swarmkeep_bencode::TorrentMetaV1Info& info() const noexcept { return m_info; }
    [[nodiscard]] const Lengths& lengths() const noexcept { return *m_lengths; }
    [[nodiscard]] const std::vector<FileInfo>& files() const noexcept { return m_files; }
    [[nodiscard]] swarmkeep_bencode::ByteView info_bytes() const noexcept {
        if (m_pieces_dropped) {
            return {};
        }
        return m_extra && m_extra->raw_info ? swarmkeep_bencode::ByteView(*m_extra->raw_info) : m_info_view;
    }
    [[nodiscard]] const swarmkeep_bencode::ByteBuffer& torrent_bytes() const noexcept;
    // The info's name decoded strictly, when it is non-empty text.
    [[nodiscard]] std::optional<std::string> name() const;
    // Whether the torrent's files sit in a folder of its own: a "files" list keeps
    // its folder even when it holds one file, as every other client saves it; a
    // "length" keeps none. A v2-only torrent runs on a view of our own making, so
    // there the number of files decides.
    [[nodiscard]] bool has_own_folder() const;
    // The info hashes of info_bytes(), worked out once.
    [[nodiscard]] const swarmkeep_bencode::InfoHashes& info_hashes() const noexcept { return m_hashes; }
    // A hybrid torrent is known by its v1 hash and by the first 20 bytes of its v2
    // hash, and a peer may name it by either: given one, the other. None for any
    // other torrent or a hash that is not one of them.
    [[nodiscard]] std::optional<swarmkeep_bencode::Id20> other_info_hash(const swarmkeep_bencode::Id20& known_as) const;

private:
    // Parses m_info_view, set beforehand.
    static base::Result<std::shared_ptr<const TorrentMetadata>> parse(std::shared_ptr<TorrentMetadata> meta);

    // What only some torrents carry, behind one pointer: a stored torrent's info
    // stands within its torrent bytes and it mostly declares no encoding.
    struct Extra {
        // The info bytes when the torrent bytes do not hold them (a magnet's).
        swarmkeep_bencode::ByteBuffer info_bytes;
        // Other raw info bytes (see with_raw_info).
        std::shared_ptr<const swarmkeep_bencode::ByteBuffer> raw_info;
        std::optional<std::string> encoding;
    };
    [[nodiscard]] Extra& extra();
    [[nodiscard]] const swarmkeep_bencode::ByteBuffer& own_info_bytes() const noexcept;
    [[nodiscard]] const std::optional<std::string>& encoding() const noexcept;

    // What m_info was parsed from: within m_torrent_bytes, or the extra info bytes
    // when the torrent bytes do not hold them.
    swarmkeep_bencode::ByteView m_info_view;
    swarmkeep_bencode::ByteBuffer m_torrent_bytes;
    std::unique_ptr<Extra> m_extra;
    swarmkeep_bencode::TorrentMetaV1Info m_info;
    std::optional<Lengths> m_lengths;
    std::vector<FileInfo> m_files;
    swarmkeep_bencode::InfoHashes m_hashes;
    // Without piece hashes (see without_piece_hashes): m_torrent_bytes then holds the
    // torrent with an empty "pieces".
    bool m_pieces_dropped = false;
};

}  // namespace swarmkeep
