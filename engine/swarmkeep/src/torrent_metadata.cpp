// Resolving a torrent's info dictionary into the records the engine works with.
#include "swarmkeep/torrent_metadata.hpp"

#include "detail/text_decode.hpp"

namespace swarmkeep {

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::create(
    swarmkeep_bencode::ByteBuffer info_bytes, swarmkeep_bencode::ByteBuffer torrent_bytes,
    std::optional<std::string> encoding) {
    // Built in place: the parsed info keeps views into the bytes held here.
    std::shared_ptr<TorrentMetadata> meta(new TorrentMetadata());
    meta->m_info_bytes = std::move(info_bytes);
    meta->m_info_view = meta->m_info_bytes;
    meta->m_torrent_bytes = std::move(torrent_bytes);
    meta->m_encoding = std::move(encoding);
    return parse(std::move(meta));
}

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::create_within(
    swarmkeep_bencode::ByteBuffer torrent_bytes, std::size_t info_offset, std::size_t info_size,
    std::optional<std::string> encoding) {
    if (info_offset > torrent_bytes.size() || info_size > torrent_bytes.size() - info_offset) {
        return base::fail("info dictionary outside the torrent file");
    }
    std::shared_ptr<TorrentMetadata> meta(new TorrentMetadata());
    meta->m_torrent_bytes = std::move(torrent_bytes);
    meta->m_info_view = swarmkeep_bencode::ByteView(meta->m_torrent_bytes).subspan(info_offset, info_size);
    meta->m_encoding = std::move(encoding);
    return parse(std::move(meta));
}

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::parse(std::shared_ptr<TorrentMetadata> meta) {
    auto info = swarmkeep_bencode::parse_info(meta->m_info_view);
    if (!info) {
        return base::fail(std::move(info.error()));
    }
    meta->m_info = std::move(*info);
    auto lengths = Lengths::make(meta->m_info.total_length, meta->m_info.piece_length);
    if (!lengths) {
        return base::fail(std::move(lengths.error()));
    }
    meta->m_lengths = *lengths;
    auto files = file_infos(meta->m_info, meta->m_encoding);
    if (!files) {
        return base::fail(std::move(files.error()));
    }
    meta->m_files = std::move(*files);
    meta->m_hashes = swarmkeep_bencode::info_hashes(meta->m_info_view);
    return std::shared_ptr<const TorrentMetadata>(std::move(meta));
}

std::shared_ptr<const TorrentMetadata> TorrentMetadata::with_raw_info(
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> raw) const {
    // The parse points into the bytes held here, so the copy parses its own copy
    // again, laid out as these are; these bytes parsed once already, so that cannot
    // fail.
    const bool within = m_info_bytes.empty() && !m_info_view.empty();
    auto made =
        within ? create_within(m_torrent_bytes, static_cast<std::size_t>(m_info_view.data() - m_torrent_bytes.data()),
                               m_info_view.size(), m_encoding)
               : create(m_info_bytes, m_torrent_bytes, m_encoding);
    auto meta = std::const_pointer_cast<TorrentMetadata>(made.value());
    meta->m_raw_info = std::move(raw);
    meta->m_hashes = swarmkeep_bencode::info_hashes(meta->info_bytes());
    return meta;
}

std::optional<std::string> TorrentMetadata::name() const {
    if (!m_info.name) {
        return std::nullopt;
    }
    auto text = detail::decode_strict(*m_info.name, m_encoding);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

bool TorrentMetadata::has_own_folder() const {
    if (m_hashes.v2 && !m_hashes.v1) {
        return m_files.size() >= 2;
    }
    return m_info.multi_file;
}

std::optional<swarmkeep_bencode::Id20> TorrentMetadata::other_info_hash(const swarmkeep_bencode::Id20& known_as) const {
    if (!m_hashes.v1 || !m_hashes.v2) {
        return std::nullopt;
    }
    const auto truncated = *swarmkeep_bencode::Id20::from_bytes(m_hashes.v2->bytes().first(20));
    if (known_as == *m_hashes.v1) {
        return truncated;
    }
    if (known_as == truncated) {
        return *m_hashes.v1;
    }
    return std::nullopt;
}

}  // namespace swarmkeep
